// Python classes Parameter and the four gradient result classes. The result classes are
// read-only views on their native containers; no class here has a Python constructor.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/Variational/Parameter.h"
#include "Core/Variational/TesselResult.h"
#include "Docstring.h"
#include "Tessel/Bindings.h"

namespace py = pybind11;

namespace Arvane3 {

using TesselResult::ResGradients;
using TesselResult::ResGradientsAndExpectation;
using TesselResult::ResN;

namespace {

// Docstring shared by the two "at" overloads that take a list of per-dimension indices, on
// ResGradients and on ResGradientsAndExpectation. It lives in a function-local static, so it is
// built once, on first call, and both classes get the same text.
const std::string &doc_at_multi_index() {
    // method_doc gives a leading line break, then each line followed by a line break, then 12
    // blanks. The empty line therefore leaves a blank line between the brief and the details:
    // "\n@brief Get a gradient value\n\n@details ...".
    static const std::string doc = method_doc({
        "@brief Get a gradient value",
        "",
        "@details If a mutable parameter is placeholder-ed using tsl.Param([idx_dim0, idx_dim1, ..., "
        "idx_dimn]), the corresponding gradient value can be obtained using at([idx_dim0, idx_dim1, "
        "..., idx_dimn]).",
        "@param idx_s It should be input like [idx_dim0, idx_dim1, ..., idx_dimn]",
        "@return A gradient value",
    });
    // A reference to the static is returned, so the string outlives every registration that reads
    // its c_str().
    return doc;
}

// Docstring shared by the "at" overloads that take one flat position i into the parameter values
// passed in. It is built once, in the same way as doc_at_multi_index.
const std::string &doc_at_flat_index() {
    static const std::string doc = method_doc({
        "@brief Get a gradient value",
        "",
        "@details If an array [val_0, val_1, ..., val_n] is passed as the parameter values to generate "
        "a quantum circuit, the gradient value corresponding to the parameter value val_i can be "
        "obtained using at(i).",
        "@param idx_s It's i",
        "@return A gradient value",
    });
    return doc;
}

// Docstring shared by the gradients() methods of ResGradients and ResGradientsAndExpectation,
// since both return the whole gradient list in parameter-value order.
const std::string &doc_gradients() {
    static const std::string doc = method_doc({
        "@brief Get all gradient values",
        "",
        "@details If an array [val_0, val_1, ..., val_n] is passed as the parameter values to generate "
        "the quantum circuit, the corresponding gradient values will be returned in the form "
        "[gradient_0, gradient_1, ..., gradient_n], where the gradient value gradient_i corresponds "
        "to the parameter value val_i.",
        "@return Returns a list where each element is a gradient value.",
    });
    return doc;
}

} // namespace

// Only size() is exposed, and there is no py::init. A Parameter object therefore reaches Python
// only when some bound C++ function returns one.
void bind_parameter(py::module_ &module) {
    py::class_<Parameter>(module, "Parameter").def("size", &Parameter::size);
}

// The two "at" overloads are tried in registration order. A list or tuple of ints loads into the
// vector and takes the multi-index form. A single int is not a sequence, so the vector caster
// refuses it and the flat-index form runs instead. A negative int fits neither std::uint64_t nor
// the vector's elements, so it raises TypeError.
void bind_res_gradients(py::module_ &module) {
    py::class_<ResGradients>(
        module, "ResGradients",
        "A class dedicated to managing gradient values. A variational quantum circuit ansatz uses a set "
        "of parameters to generate a quantum circuit, which yields an expectation value under a given "
        "Hamiltonian. These gradient values correspond to this set of parameter values, the ansatz, "
        "and the Hamiltonian.")
        .def(
            "at", [](const ResGradients &self, const std::vector<std::uint64_t> &idx_s) { return self.at(idx_s); },
            py::arg("idx_s"), doc_at_multi_index().c_str())
        .def(
            "at", [](const ResGradients &self, std::uint64_t idx) { return self.at(idx); }, py::arg("idx"),
            doc_at_flat_index().c_str())
        .def("gradients", &ResGradients::gradients, doc_gradients().c_str())
        .def("__str__", [](const ResGradients &self) { return self.to_string(true); })
        .def("__len__", &ResGradients::size,
             method_doc({"@brief If an array [val_0, val_1, ..., val_n] is passed in as parameter values "
                         "to generate a quantum circuit, the size of this array will be returned, and "
                         "this size is equal to the number of gradient values."})
                 .c_str());
}

// at(idx) returns a ResGradients by value. pybind11 converts it only if ResGradients is registered
// by the time the call returns, so bind_res_gradients must run before at() is first called, not
// necessarily before this function.
void bind_resn_gradients(py::module_ &module) {
    using ResNGradients = ResN<ResGradients>;
    // Unlike the single-result classes, __str__ binds to_string directly with no argument.
    py::class_<ResNGradients>(
        module, "ResNGradients",
        "A class dedicated to managing gradient values. A variational quantum circuit ansatz uses N "
        "groups of parameters to generate N quantum circuits, which yield N expectation values under a "
        "single Hamiltonian. These gradient values consist of N groups, corresponding to the N groups "
        "of parameter values, the ansatz, and the Hamiltonian.")
        .def("__str__", &ResNGradients::to_string)
        .def("__len__", &ResNGradients::size,
             method_doc({"@brief return the total of gradient groups, which equal N"}).c_str())
        .def("at", &ResNGradients::at, py::arg("idx"),
             method_doc({"@brief Pass in N sets of parameters to generate N quantum circuits and their "
                         "corresponding N sets of gradient values. The at(idx) method is used to "
                         "retrieve all gradient values corresponding to the idx-th set of parameters, "
                         "with the result returned as a ResGradients object."})
                 .c_str())
        .def("data", &ResNGradients::data,
             method_doc({"@brief The internal data storing gradient values is returned as a combination "
                         "of built-in types. It returns a list where each element is a list that stores "
                         "a set of gradients. This set of gradients corresponds to a specific set of "
                         "parameters."})
                 .c_str());
}

// With stl.h included, data() comes back as a Python tuple: the expectation value first, then the
// list of gradient values. The at overloads are resolved exactly as on ResGradients: a sequence
// gives a multi-index, a single int gives a flat position.
void bind_res_gradients_and_expectation(py::module_ &module) {
    py::class_<ResGradientsAndExpectation>(
        module, "ResGradientsAndExpectation",
        "A class dedicated to managing gradient values and expectation values. A variational quantum "
        "circuit ansatz uses a set of parameters to generate a quantum circuit, which yields an "
        "expectation value under a Hamiltonian. These gradient values and expectation values "
        "correspond to this set of parameter values, the ansatz, and the Hamiltonian.")
        .def("__str__", [](const ResGradientsAndExpectation &self) { return self.to_string(true); })
        .def("data", &ResGradientsAndExpectation::data,
             method_doc({"@brief Get internal data",
                         "@details All gradient values and the expectation value are returned as a "
                         "combination of fundamental data types. The first element of the tuple "
                         "corresponds to the expectation value, and the second element is a list "
                         "containing all the gradient values."})
                 .c_str())
        .def("expectation_val", &ResGradientsAndExpectation::expectation_val,
             method_doc({"@brief expectation value", "@return Returns a expectation value."}).c_str())
        .def(
            "gradients", [](const ResGradientsAndExpectation &self) { return self.gradients(); },
            doc_gradients().c_str())
        .def(
            "at",
            [](const ResGradientsAndExpectation &self, const std::vector<std::uint64_t> &idx_s) {
                // Each entry of idx_s indexes one dimension, e.g. [1, 0] for a placeholder made as
                // Param([1, 0]). Whether an index is out of range is decided by the native at, not
                // by this binding.
                return self.at(idx_s);
            },
            py::arg("idx_s"), doc_at_multi_index().c_str())
        .def(
            "at", [](const ResGradientsAndExpectation &self, std::uint64_t idx) { return self.at(idx); },
            py::arg("idx"), doc_at_flat_index().c_str());
}

// Registered under the Python name ResNResGradientsAndExpectation, which differs from the local
// alias. Its at(idx) returns a ResGradientsAndExpectation, so that class must also be registered
// before the first call.
void bind_resn_res_gradients_and_expectation(py::module_ &module) {
    using ResNGradientsAndExpectation = ResN<ResGradientsAndExpectation>;
    // The at() docstring ends in 13 blanks instead of method_doc's default 12. __len__ and data
    // keep the default.
    py::class_<ResNGradientsAndExpectation>(
        module, "ResNResGradientsAndExpectation",
        "A class dedicated to managing gradient values and expectation values. A variational quantum "
        "circuit ansatz uses N groups of parameters to generate N quantum circuits. These N quantum "
        "circuits yield N expectation values under a single Hamiltonian. There are a total of N groups "
        "of gradient values and N expectation values, corresponding to these N groups of parameter "
        "values, the ansatz, and the Hamiltonian.")
        .def("at", &ResNGradientsAndExpectation::at, py::arg("idx"),
             method_doc({"@brief Pass in N sets of parameters to generate N quantum circuits and their "
                         "corresponding N sets of gradient values. The at(idx) method is used to "
                         "retrieve all gradient values corresponding to the idx-th set of parameters, "
                         "with the result returned as a ResGradientsAndExpectation object."},
                        13)
                 .c_str())
        .def("__str__", &ResNGradientsAndExpectation::to_string)
        .def("__len__", &ResNGradientsAndExpectation::size,
             method_doc({"@brief return the total of gradient and expectation groups, which equal N"}).c_str())
        .def("data", &ResNGradientsAndExpectation::data,
             method_doc({"@brief The internal data storing gradient values is returned as a combination "
                         "of built-in types. A list is returned, where each element of the list is a "
                         "tuple. The first element of the tuple corresponds to a gradient value, and "
                         "the second element is a list that stores a set of gradients. This tuple "
                         "corresponds to a set of parameters."})
                 .c_str());
}

} // namespace Arvane3
