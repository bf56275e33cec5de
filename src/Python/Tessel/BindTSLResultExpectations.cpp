// The expectation methods of TSLResult: expectations of Hamiltonians and Pauli operators for
// every circuit of a result (the list forms, whose values expval_at reads back) or for one
// circuit chosen by its multi-index, with or without shots and a noise model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Docstring.h"
#include "Tessel/ReleasedCall.h"
#include "Tessel/TSLResultExpectations.h"

namespace py = pybind11;

namespace Arvane3 {

namespace {

using Idx = std::vector<std::uint64_t>;

// kModelLine is added only to the full forms' docstrings, together with a shots line. kThreadsLine
// is added to every form, next to its backend line.
const char *const kModelLine =
    "@param model The noise model to apply during the simulation. Default is an empty (ideal) NoiseModel.";
const char *const kThreadsLine =
    "@param used_threads The number of threads to use for parallel computation. Default is 4.";
// The Hamiltonian texts have no blank after "default," where the Pauli-operator texts have one.
const char *const kBackendLineHamiltonian =
    "@param backend Specifies the backend for computation (\"CPU\" by default,but you can select \"GPU\").";
const char *const kBackendLinePauli =
    "@param backend Specifies the backend for computation (\"CPU\" by default, but you can select \"GPU\").";

/// The docstring of an expectation form: `head`, then for the full forms (`full`) the lines on
/// shots and the noise model, then the thread and backend lines and `tail`.
std::string expval_doc(std::vector<const char *> head, bool full, const char *shots_line, const char *backend_line,
                       std::initializer_list<const char *> tail) {
    // head is taken by value, so these inserts change a local list and never the caller's braced
    // list. The short forms skip the shots and model lines because they take neither argument.
    if (full) head.insert(head.end(), {shots_line, kModelLine});
    // The empty entry after the backend line separates the parameter lines from the @return tail.
    // For example, expval_list_doc(false, false) gives the Pauli head, then the threads line,
    // kBackendLinePauli, the empty entry and the return line.
    head.insert(head.end(), {kThreadsLine, backend_line, ""});
    head.insert(head.end(), tail);
    // The returned std::string is a temporary at each .def below. It lives until the end of that
    // full expression, so the c_str() handed to .def points at live text throughout that call.
    return method_doc(head);
}

// `hamiltonian` picks the Hamiltonian or Pauli-operator head, return text and backend line. `full`
// decides whether the shots and model lines are added. The four combinations document the four
// list overloads registered below.
std::string expval_list_doc(bool hamiltonian, bool full) {
    const char *shots = "@param shots The number of measurements to perform. Default is 1.";
    if (hamiltonian)
        return expval_doc({"@brief Calculates the expectation value of a given Hamiltonian.", "",
                           "@details This function evaluates the expectation value of a Hamiltonian on a quantum "
                           "state.",
                           "The expectation value is computed based on the specified number of shots and can",
                           "optionally incorporate a noise model to simulate real-world conditions.", "",
                           "@param Ham The Hamiltonian for which the expectation value is to be computed."},
                          full, shots, kBackendLineHamiltonian,
                          {"@return A reference to a vector of doubles containing the expectation values",
                           "of the Hamiltonian terms."});
    return expval_doc({"@brief Calculates the expectation value of a given Pauli operator.", "",
                       "@details This function evaluates the expectation value of a Pauli operator on a quantum "
                       "state.",
                       "The result is returned as a vector of doubles, where each element corresponds to the",
                       "expectation value for a specific measurement basis or configuration.", "",
                       "@param pauli_operator The Pauli operator for which the expectation value is to be "
                       "computed."},
                      full, shots, kBackendLinePauli,
                      {"@return A reference to a vector of doubles containing the expectation values."});
}

std::string expval_index_doc(bool hamiltonian, bool full) {
    // This shots line differs from the list forms' line only by "for each term". Apart from their
    // head and return lines, the index forms document the same arguments as the list forms.
    const char *shots = "@param shots The number of measurements to perform for each term. Default is 1.";
    if (hamiltonian)
        return expval_doc({"@brief Calculates the expectation value of specific terms in a Hamiltonian.", "",
                           "@details This function computes the expectation value for a subset of terms in a given "
                           "Hamiltonian,",
                           "as specified by the indices provided. The computation can optionally include a noise "
                           "model",
                           "and is performed based on the number of shots specified.", "",
                           "@param Ham The Hamiltonian containing the terms of interest.",
                           "@param idx_s A vector of indices specifying which terms of the Hamiltonian to "
                           "evaluate."},
                          full, shots, kBackendLineHamiltonian,
                          {"@return A double representing the combined expectation value of the specified "
                           "Hamiltonian terms."});
    return expval_doc({"@brief Calculates the expectation value of specific terms in a Pauli operator.", "",
                       "@details This function evaluates the expectation value for a subset of terms in a given "
                       "Pauli operator,",
                       "as specified by the indices provided. The computation can optionally include a noise model",
                       "and is based on the number of shots specified.", "",
                       "@param pauli_operator The Pauli operator containing the terms of interest.",
                       "@param idx_s A vector of indices specifying which terms of the Pauli operator to evaluate."},
                      full, shots, kBackendLinePauli,
                      {"@return A double representing the combined expectation value of the specified Pauli "
                       "operator terms."});
}

/// A list form writes the result's stored values: it holds the result's mutex, and runs without
/// the interpreter lock. Noise models are copied before the lock is released, as another thread
/// may change the caller's model meanwhile.
template <class Operation>
std::vector<double> list_form(const TesselResultOld &self, Operation &&operation) {
    // The mutex is taken while the interpreter lock is still held, and it stays held through
    // without_gil until the operation returns. expval_at and the other list forms on this result
    // take the same mutex, so they wait until the stored values are written.
    const CallLock lock(self.call_mutex());
    return without_gil(operation);
}

} // namespace

// The result gets nine definitions under three names, and pybind11 tries the overloads of a name
// in the order registered. For example, expval_hamiltonian(h, [0, 1]) fails the full list form (no
// shots or model) and the short list form ([0, 1] is not an integer). It then fails the full index
// form and lands on the short index form with used_threads 4. By contrast, expval_hamiltonian(h,
// 100) binds to the short list form with used_threads 100, not shots 100.
void bind_tsl_result_expectations(py::class_<TesselResultOld> &result) {
    using R = TesselResultOld;
    result
        .def(
            "expval_at",
            [](const R &self, const Idx &idxs) {
                // The result mutex is held only for the read, so expval_at never sees values that
                // a list form is still writing. The interpreter lock stays held for this call.
                const CallLock lock(self.call_mutex());
                return self.expval_at(idxs);
            },
            py::arg("idxs"),
            method_doc({"@brief Calculates the expectation value of a QCircuit object at a specified index.",
                        "@param idxs the specified index",
                        "@return the expectation value of a QCircuit object at a specified index."})
                .c_str())
        .def(
            "expval_hamiltonian",
            [](R &self, const Hamiltonian &hamiltonian, std::uint64_t shots, const NoiseModel &model,
               std::uint64_t used_threads, const std::string &backend) {
                // The init-capture copies the model when the lambda is built, before list_form
                // releases the interpreter lock. The native call therefore reads this private
                // NoiseModel rather than the Python-owned one, while hamiltonian and the other
                // arguments are still captured by reference.
                return list_form(self, [&, model = NoiseModel(model)] {
                    return self.expval_hamiltonian(hamiltonian, shots, model, used_threads, backend);
                });
            },
            py::arg("hamiltonian"), py::arg("shots"), py::arg("model"), py::arg("used_threads") = 4,
            py::arg("backend") = "CPU", expval_list_doc(true, true).c_str())
        .def(
            "expval_hamiltonian",
            [](R &self, const Hamiltonian &hamiltonian, std::uint64_t used_threads, const std::string &backend) {
                // The short form fixes shots at 1 and passes a default-constructed NoiseModel.
                // That model is made inside the lambda, so it needs no copy before the interpreter
                // lock is dropped.
                return list_form(
                    self, [&] { return self.expval_hamiltonian(hamiltonian, 1, NoiseModel(), used_threads, backend); });
            },
            py::arg("hamiltonian"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
            expval_list_doc(true, false).c_str())
        .def(
            "expval_pauli_operator",
            [](R &self, const PauliOperator &pauli_operator, std::uint64_t shots, const NoiseModel &model,
               std::uint64_t used_threads, const std::string &backend) {
                // This follows the same order as the Hamiltonian list form: copy the model, lock
                // the result mutex, release the interpreter lock, then compute.
                return list_form(self, [&, model = NoiseModel(model)] {
                    return self.expval_pauli_operator(pauli_operator, shots, model, used_threads, backend);
                });
            },
            py::arg("pauli_operator"), py::arg("shots"), py::arg("model"), py::arg("used_threads") = 4,
            py::arg("backend") = "CPU", expval_list_doc(false, true).c_str())
        .def(
            "expval_pauli_operator",
            [](R &self, const PauliOperator &pauli_operator, std::uint64_t used_threads, const std::string &backend) {
                // The Pauli short form likewise fixes shots at 1 and passes an empty noise model.
                return list_form(self, [&] {
                    return self.expval_pauli_operator(pauli_operator, 1, NoiseModel(), used_threads, backend);
                });
            },
            py::arg("pauli_operator"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
            expval_list_doc(false, false).c_str())
        .def(
            "expval_hamiltonian",
            [](R &self, const Hamiltonian &hamiltonian, const Idx &idx_s, std::uint64_t shots,
               const NoiseModel &model, std::uint64_t used_threads, const std::string &backend) {
                // The index forms do not go through list_form. They release the interpreter lock
                // but take no result mutex, and idx_s goes to the native overload unchanged; the
                // model is still copied before the release.
                return without_gil([&, model = NoiseModel(model)] {
                    return self.expval_hamiltonian(hamiltonian, idx_s, shots, model, used_threads, backend);
                });
            },
            py::arg("hamiltonian"), py::arg("idx_s"), py::arg("shots"), py::arg("model"),
            py::arg("used_threads") = 4, py::arg("backend") = "CPU", expval_index_doc(true, true).c_str())
        .def(
            "expval_hamiltonian",
            [](R &self, const Hamiltonian &hamiltonian, const Idx &idx_s, std::uint64_t used_threads,
               const std::string &backend) {
                // A Python list reaches this overload as idx_s only because the short list form
                // refused it as used_threads.
                return without_gil([&] {
                    return self.expval_hamiltonian(hamiltonian, idx_s, 1, NoiseModel(), used_threads, backend);
                });
            },
            py::arg("hamiltonian"), py::arg("idx_s"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
            expval_index_doc(true, false).c_str())
        .def(
            "expval_pauli_operator",
            [](R &self, const PauliOperator &pauli_operator, const Idx &idx_s, std::uint64_t shots,
               const NoiseModel &model, std::uint64_t used_threads, const std::string &backend) {
                // In the full Pauli index form, the model copy is made before the interpreter lock
                // is released, as in the other full forms.
                return without_gil([&, model = NoiseModel(model)] {
                    return self.expval_pauli_operator(pauli_operator, idx_s, shots, model, used_threads, backend);
                });
            },
            py::arg("pauli_operator"), py::arg("idx_s"), py::arg("shots"), py::arg("model"),
            py::arg("used_threads") = 4, py::arg("backend") = "CPU", expval_index_doc(false, true).c_str())
        .def(
            "expval_pauli_operator",
            [](R &self, const PauliOperator &pauli_operator, const Idx &idx_s, std::uint64_t used_threads,
               const std::string &backend) {
                // This last expval_pauli_operator overload is reached by calls such as
                // expval_pauli_operator(op, [2, 0]), with shots 1 and no noise.
                return without_gil([&] {
                    return self.expval_pauli_operator(pauli_operator, idx_s, 1, NoiseModel(), used_threads, backend);
                });
            },
            py::arg("pauli_operator"), py::arg("idx_s"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
            expval_index_doc(false, false).c_str());
}

} // namespace Arvane3
