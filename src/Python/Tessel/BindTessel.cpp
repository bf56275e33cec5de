// Python class Tessel: one native VariationalQuantumCircuit. Each method converts its
// arguments, makes the boundary checks and calls one native operation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Docstring.h"
#include "Tessel/Bindings.h"
#include "Tessel/ParamsArray.h"
#include "Tessel/ReleasedCall.h"
#include "Tessel/TesselGradients.h"

namespace py = pybind11;

namespace Arvane3 {

using TSLParamSystem::ParamExpression;

namespace {

/// The index checks of the index forms of Param.
void check_param_indices(const VariationalQuantumCircuit &tsl, const std::vector<std::uint64_t> &idxs) {
    // An empty idxs is refused first. For a parameter with no dims, an empty idxs would otherwise
    // pass both the size check and the loop.
    if (idxs.empty()) throw std::runtime_error("Error. Tessel.Param : idxs shouldn't be without data.");
    // dims is read once. Both callers hold the parameter mutex, so these are the dims that
    // self.Param sees afterwards.
    const std::vector<std::uint64_t> dims = tsl.get_Param_dims();
    if (idxs.size() != dims.size())
        throw std::runtime_error("Error. Tessel.Param : the dims of idxs should be same with the parameter.");
    // Each index must be strictly below its dim. Example: with dims {2, 3} and idxs {1, 3},
    // position 0 passes, but position 1 has 3 >= 3 and throws with "1" in both places of the
    // message.
    for (std::size_t i = 0; i < idxs.size(); ++i) {
        if (idxs[i] >= dims[i]) {
            const std::string n = std::to_string(i);
            throw std::runtime_error("Error. Tessel.Param : the " + n + "th idx out of the range of the parameter's " +
                                     n + "th dim .Please check.");
        }
    }
}

// These are docstring pieces shared by the two index forms of Param; the label-only form reuses
// kLabelLine and kParamReturn.
const char *const kParamBrief = "@brief Retrieves the multi-dimensional array indices and associates a label with "
                                "the corresponding parameter.";
const char *const kParamDetails =
    "@details This method takes a vector of indices (`idxs`) specifying a position in a multi-dimensional "
    "array, along with a label string (`element_label`) to identify the parameter at that position.It "
    "returns the provided indices and internally associates the label with the corresponding parameter.";
const char *const kIdxsLine = "@param idxs a vector of indices specifying a position in a multi-dimensional array";
const char *const kLabelLine = "@param emement_label a label string to identify the parameter ";
const char *const kParamReturn = "@return th position in the multi-dimensional array";

} // namespace

// Methods bound through a lambda take the call mutex of self.parameter() around the native call.
// The get_Param_dims and mutable_parameter_total bindings instead call the native methods
// directly, without it.
void bind_tessel(py::class_<VariationalQuantumCircuit> &tsl) {
    using VQC = VariationalQuantumCircuit;
    tsl
        .def(py::init<bool>(), py::arg("pre_split") = true,
             method_doc({"@brief Constructs a new instance of the VariationalQuantumCircuit class.", "",
                         "@details This constructor initializes a new empty instance of the "
                         "VariationalQuantumCircuit class, ready for further configuration and use."})
                 .c_str())
        .def(
            "__lshift__",
            [](VQC &self, const QGate &qgate) -> VQC & {
                // The lock spans the insertion, and the returned VQC& lets Python chain
                // insertions. pybind11 tries the three __lshift__ overloads in order, picking by
                // the right operand's type.
                const CallLock lock(self.parameter()->call_mutex());
                return self << qgate;
            },
            py::arg("qgate"),
            method_doc({"@brief Inserts a quantum gate into the variational quantum circuit.",
                        "@details This operator overload allows for the insertion of quantum gates into the "
                        "variational quantum circuit using the stream insertion operator (`<<`). The quantum ",
                        "@param qgate the quantum gate will be inserted to the variational quantum circuit,the "
                        "qgate is with fixed params or without pparams gate to be inserted is specified as the "
                        "parameter `qgate`."})
                .c_str())
        .def(
            "__lshift__",
            [](VQC &self, const QCircuit &qcircuit) -> VQC & {
                const CallLock lock(self.parameter()->call_mutex());
                return self << qcircuit;
            },
            py::arg("qcircuit"),
            method_doc({"@brief Inserts a quantum circuit into the variational quantum circuit.",
                        "@details This operator overload allows for the insertion of a complete quantum circuit "
                        "into the variational quantum circuit using the stream insertion operator (`<<`). The "
                        "quantum circuit to be inserted is specified as the parameter `qcircuit`",
                        "@param qcircuit the quantum qcircuit will be inserted to the variational quantum "
                        "circuit,its gates are with fixed params or without params gate to be inserted."})
                .c_str())
        .def(
            "__lshift__",
            [](VQC &self, VariationalQuantumGate &vqgate) -> VQC & {
                // Unlike the QGate and QCircuit forms, vqgate is taken by non-const reference, so
                // the native operator<< receives the Python-owned gate object.
                const CallLock lock(self.parameter()->call_mutex());
                return self << vqgate;
            },
            py::arg("vqgate"),
            method_doc({"@brief Inserts a variational quantum gate into the variational quantum circuit.",
                        "@details This operator overload allows for the insertion of a variational quantum gate "
                        "into the variational quantum circuit using the stream insertion operator (`<<`). The "
                        "variational quantum gate to be inserted is specified as the parameter `vqgate`.",
                        "@param vqgate a variational quantum gate object"})
                .c_str())
        .def(
            "__call__",
            [](VQC &self, const ParamsArgument &params) {
                // params are converted into a row-major buffer before the lock is taken. The
                // conversion therefore runs with the interpreter lock held and the mutex free, and
                // values owns the data that the native call reads.
                const RowMajorParams values(params);
                const CallLock lock(self.parameter()->call_mutex());
                // The native call runs with the mutex held and the interpreter lock released.
                // values outlives it because the lambda captures by reference within this scope.
                return without_gil([&] { return self(values.data(), values.shape()); });
            },
            py::arg("params"),
            method_doc({"@brief Applies parameter values to the variational quantum circuit and evaluates it.",
                        "@details This method applies the provided parameter values (`data`) to the variational "
                        "quantum circuit, considering the specified dimension sizes (`dim_size_s`). operator "
                        "(`<<`). The variational quantum gate to be inserted is specified as the parameter "
                        "`vqgate`.It then evaluates the circuit and returns the result as a `TesselResult` "
                        "object.",
                        "@param params a numpy.ndarray object with all params to generate QCircuit objects"})
                .c_str())
        .def(
            "append",
            [](VQC &self, const VQC &sub_tsl,
               const std::vector<std::pair<ParamExpression, ParamExpression>> &placeholder_map) -> VQC & {
                // CallLockPair is given both circuits' parameter mutexes, so sub_tsl's parameter
                // cannot be changed by another caller while self.append reads it.
                const CallLockPair lock(self.parameter()->call_mutex(), sub_tsl.parameter()->call_mutex());
                return self.append(sub_tsl, placeholder_map);
            },
            py::arg("sub_tsl"), py::arg("placeholder_map"),
            method_doc({"@brief Appends a sub-Tessel to the current Tessel with a placeholder map.", "",
                        "@details This method appends the given sub_tsl to the current Tessel instance. The "
                        "placeholder_map",
                        "is used to map parameters in the sub_tsl to the parameters in the current Tessel.", "",
                        "Add all quantum gates in a Tessel object subtsl to a Tessel object self. The addition "
                        "process only re-maps and sets the placeholder.",
                        "If the variable parameter of a quantum gate is in the form of an expression, during "
                        "the addition process, it still retains its expression form, but the placeholder that "
                        "constitutes the expression changes from a placeholder of subtsl to a placeholder of "
                        "self. When self updates the value of the placeholder, subtsl is not affected.",
                        "", "@param self The current Tessel instance.",
                        "@param sub_tsl The sub-Tessel to be appended.",
                        "@param placeholder_map A list of tuples where each tuple contains two ParamExpression "
                        "objects.",
                        "                    The first element is the parameter from the sub_tsl, and the second",
                        "                    element is the corresponding parameter in the current Tessel.",
                        "@return The current Tessel instance with the sub_tsl appended."})
                .c_str())
        ;
    // This adds the gradient methods from BindTesselGradients.cpp between the two definition
    // chains. No other method here uses their names, so this position does not affect overload
    // resolution.
    bind_tessel_gradients(tsl);
    tsl
        .def(
            "display_ansatz",
            [](const VQC &self) {
                // display_ansatz holds the mutex so the circuit cannot be changed by another
                // caller while it is read.
                const CallLock lock(self.parameter()->call_mutex());
                return self.display_ansatz();
            },
            method_doc({"@brief Displays the structure of the ansatz (variational quantum circuit).",
                        "@details This method prints or otherwise displays the structure and components of the "
                        "variational quantum circuit (ansatz) to the user."})
                .c_str())
        .def("get_Param_dims", &VQC::get_Param_dims,
             method_doc({"@brief Retrieves the dimension information of the `Param` object.",
                         "@return returns a vector of size_t values representing the dimension sizes associated "
                         "with the `Param` object."})
                 .c_str())
        .def(
            "set_Param",
            [](VQC &self, const std::vector<std::uint64_t> &dim_size_s, const std::vector<std::string> &dim_label_s) {
                // A call with a single list cannot bind to this form, which also needs
                // dim_label_s, so it reaches the next overload.
                const CallLock lock(self.parameter()->call_mutex());
                self.set_Param(dim_size_s, dim_label_s);
            },
            py::arg("dim_size_s"), py::arg("dim_label_s"),
            method_doc({"@brief Sets the dimension sizes and labels for the `Param` object.",
                        "@details This method allows the user to specify both the dimension sizes and "
                        "corresponding labels for the `Param` object.",
                        "@param dim_size_s a vector with dim's sizes", "@param dim_label_s a vector with dim's labels"})
                .c_str())
        .def(
            "set_Param",
            [](VQC &self, const std::vector<std::uint64_t> &dim_size_s) {
                const CallLock lock(self.parameter()->call_mutex());
                self.set_Param(dim_size_s);
            },
            py::arg("dim_size_s"),
            method_doc({"@brief Sets the dimension sizes for the `Param` object.",
                        "@details This method allows the user to specify the dimension sizes for the `Param` "
                        "object using a vector of size_t values.",
                        "@param dim_size_s a vector with dim's sizes"})
                .c_str())
        .def(
            "Param",
            [](VQC &self, const std::vector<std::uint64_t> &idxs, const std::string &emement_label) {
                // The mutex is held over both the checks and the native call, so the dims that
                // check_param_indices tests are the dims Param uses.
                const CallLock lock(self.parameter()->call_mutex());
                // Index errors are raised before the label check, so a call with a bad index and
                // an empty label reports the index.
                check_param_indices(self, idxs);
                // An empty label is refused here, before the native Param receives it.
                if (emement_label.empty())
                    throw std::runtime_error(
                        "Error. Tessel.Param : Can't set '' as label to a data element in the parameter");
                return self.Param(idxs, emement_label);
            },
            py::arg("idxs"), py::arg("emement_label"),
            method_doc({kParamBrief, kParamDetails, kIdxsLine, kLabelLine, kParamReturn}).c_str())
        .def(
            "Param",
            [](VQC &self, const std::vector<std::uint64_t> &idxs) {
                // The index-only form takes the same lock and runs the same index checks, without
                // a label.
                const CallLock lock(self.parameter()->call_mutex());
                check_param_indices(self, idxs);
                return self.Param(idxs);
            },
            py::arg("idxs"), method_doc({kParamBrief, kParamDetails, kIdxsLine, kParamReturn}).c_str())
        .def(
            "Param",
            [](VQC &self, const std::string &emement_label) {
                // A single str lands here because pybind11's list conversion refuses str, so
                // neither index form accepts it.
                const CallLock lock(self.parameter()->call_mutex());
                // Any std::exception from the native lookup is replaced by the same "not found"
                // message naming the label; the native message is dropped.
                try {
                    return self.Param(emement_label);
                } catch (const std::exception &) {
                    throw std::runtime_error("Error. Tessel.Param : not found a data with label '" + emement_label +
                                             "' in the parameter");
                }
            },
            py::arg("emement_label"),
            method_doc({"@brief Retrieves the multidimensional array index for a variable parameter with a "
                        "specified label.",
                        "@details This method takes a label string for a variable parameter and returns the "
                        "corresponding multidimensional array index.",
                        kLabelLine, kParamReturn})
                .c_str())
        .def("mutable_parameter_total", &VQC::mutable_parameter_total,
             method_doc({"@brief Get the total number of mutable parameters.",
                         "@details This function returns the total number of parameters used.",
                         "@return The total number of mutable parameters."})
                 .c_str());
}

} // namespace Arvane3
