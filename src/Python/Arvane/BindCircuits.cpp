// Python class QCircuit: an ordered list of gates and nested circuits, held as a value.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "Arvane/Bindings.h"
#include "Core/QuantumCircuit/QCircuit.h"

namespace py = pybind11;

namespace Arvane3 {

// Registers the Python QCircuit class over the core QCircuit; __lshift__ edits the circuit it is
// called on, while control works on a copy.
void bind_circuits(py::module_ &module) {
    // __copy__ and __deepcopy__ return plain C++ copies of the value. __len__ counts the expanded
    // list from gate_operations(false), so a nested circuit of three gates adds three to the
    // length, not one.
    py::class_<QCircuit>(module, "QCircuit", "An ordered list of gates and nested circuits, held as a value.")
        .def(py::init<>())
        .def(
            "__lshift__", [](QCircuit &self, const QGate &gate) -> QCircuit & { return self << gate; },
            py::arg("gate"), "Appends a copy of the gate; returns this circuit.")
        .def(
            "__lshift__", [](QCircuit &self, const QCircuit &circuit) -> QCircuit & { return self << circuit; },
            py::arg("circuit"), "Appends a copy of the circuit as one nested circuit; returns this circuit.")
        .def("dagger", &QCircuit::dagger, "A copy of the circuit that applies its inverse.")
        .def(
            "control",
            [](const QCircuit &self, const std::vector<std::uint64_t> &qubits) {
                // Copying first means the Python circuit that control is called on keeps its own
                // controls; control_in_place changes only this copy, which is then returned by
                // value.
                QCircuit copy(self);
                copy.control_in_place(qubits);
                return copy;
            },
            py::arg("qubits"), "A copy of the circuit controlled by `qubits`.")
        .def(
            "gate_operations", [](const QCircuit &self) { return self.gate_operations(false); },
            "The circuit's gates in application order, with its controls and dagger applied and nested "
            "circuits expanded.")
        .def("qubits", &QCircuit::qubits, "The circuit's control qubits followed by the qubits its gates use.")
        .def(
            "__len__", [](const QCircuit &self) { return self.gate_operations(false).size(); },
            "The number of gates of gate_operations().")
        .def("__copy__", [](const QCircuit &self) { return QCircuit(self); })
        .def(
            "__deepcopy__", [](const QCircuit &self, py::dict) { return QCircuit(self); }, py::arg("memo"));
}

} // namespace Arvane3
