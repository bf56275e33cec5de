// The gradient methods of Tessel: adjoint gradients (and expectations) of a Hamiltonian for one
// parameter set or for several sets given one after another in one array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Docstring.h"
#include "Tessel/ParamsArray.h"
#include "Tessel/ReleasedCall.h"
#include "Tessel/TesselGradients.h"

namespace py = pybind11;

namespace Arvane3 {

namespace {

using VQC = VariationalQuantumCircuit;

/// Refuses a `params` array whose number of values is not `groups` × the circuit's parameter
/// size (a product beyond 64 bits matches no array), or whose shape does not lay them out as
/// `groups` parameter sets, naming both shapes. Called with the circuit's lock held.
void check_gradient_params(const VariationalQuantumCircuit &tsl, const RowMajorParams &params,
                           std::uint64_t groups, const char *method) {
    // dims feeds only the error text and the layout test; the count test uses
    // mutable_parameter_total.
    const std::vector<std::uint64_t> dims = tsl.get_Param_dims();
    const std::uint64_t total = tsl.mutable_parameter_total();
    const std::vector<std::uint64_t> shape = params.shape();
    std::uint64_t expected = 0;
    // __builtin_mul_overflow sets `overflow` when groups × total does not fit in 64 bits, and the
    // expected-shape text is then left out. Example: groups 3 and total 4 give expected 12, so a
    // 10-value array fails the next test, with "expected shape" in its message.
    const bool overflow = __builtin_mul_overflow(groups, total, &expected);
    const std::string shapes = " Got params of shape " + shape_text(shape) + " for a parameter of dims " +
                               dims_text(dims) + (overflow ? "." : "; expected shape " +
                                                  expected_params_shapes(dims, total, groups) + ".");
    // The count is tested before the layout, so a wrong number of values gets the "total of
    // params" message even if its shape would also fail.
    if (overflow || expected != params.size())
        throw std::runtime_error(std::string(method) +
                                 " : total of params should be same with total of parameter which self used." +
                                 shapes);
    // params_layout_fits runs only after the count has matched. For example, with groups 3 and
    // total 4, a 12-value array reaches this test, which decides whether its shape lays the values
    // out as 3 sets.
    if (!params_layout_fits(dims, shape, groups))
        throw std::runtime_error(std::string(method) + " : the shape of params does not fit the parameter." + shapes);
}

/// One gradient method: the params checked under the circuit's lock, then, for an array of two
/// or more dimensions, the warning raised with the lock released (a warnings hook may use the
/// same Tessel, or raise), then the operation under the lock, the params checked again as the
/// circuit may have changed meanwhile.
template <class Operation>
auto gradient_call(VQC &self, const RowMajorParams &params, std::uint64_t groups, const char *method,
                   Operation &&operation) {
    {
        // The first check sits in its own scope, so the lock ends at the closing brace, before the
        // warning is raised.
        const CallLock lock(self.parameter()->call_mutex());
        check_gradient_params(self, params, groups, method);
    }
    // Arrays of two or more dims are not refused; they only trigger the warning, and their values
    // are taken in row-major order.
    if (params.ndim() >= 2) {
        const std::string message = std::string(method) +
                                    " : The input parameter A is not a one-dimensional array."
                                    "                         "
                                    "The elements of A will be processed in row-major order.";
        // warnings.warn runs with the interpreter lock held and no mutex held. If a warnings
        // filter turns the warning into an error, the exception leaves gradient_call before the
        // operation runs.
        py::module_::import("warnings").attr("warn")(message);
    }
    // The lock is taken again and the check repeated. Between the two checks, a warnings hook or
    // another thread may have changed the parameter, and the operation must see params that fit
    // the circuit as it is now.
    const CallLock lock(self.parameter()->call_mutex());
    check_gradient_params(self, params, groups, method);
    // The operation runs with the mutex held and the interpreter lock released, and its result is
    // what gradient_call returns.
    return without_gil(operation);
}

// These docstring pieces are shared by the one-set and multi-set forms of both gradient methods.
const char *const kGradientsBrief = "@brief Retrieve the gradients of the expectation value with respect to the parameters.";
const char *const kGradientsDetails1 =
    "@details This function computes the gradients of the expectation value of a given Hamiltonian";
const char *const kGradientsDetails2 = "with respect to the specified parameters using the specified differentiation method.";
const char *const kParamsLine = "@param params An array of parameter values.";
const char *const kGroupsLine = "@param param_group_total The total number of parameter groups.";
const char *const kDiffMethodLine = "@param diff_method The differentiation method to use for computing gradients.";
const char *const kBothBrief = "@brief Retrieve the gradients of the expectation value and the expectation value "
                               "itself with respect to the parameters.";
const char *const kBothDetails2 = "of a given Hamiltonian with respect to the specified parameters using the "
                                  "specified differentiation method.";
const char *const kBothObservable = "@param observable The Hamiltonian for which the expectation value and its "
                                    "gradients are computed.";
} // namespace

// The one-set forms pass groups 1 to gradient_call, so params must hold exactly
// mutable_parameter_total values. The param_group_total forms need that total times
// param_group_total. A call with three arguments binds to the form without param_group_total.
void bind_tessel_gradients(py::class_<VariationalQuantumCircuit> &tsl) {
    tsl
        .def(
            "get_gradients",
            [](VQC &self, const ParamsArgument &params, const Hamiltonian &observable,
               DiffMethod diff_method) {
                // values is built once, outside any lock, and the same buffer is checked twice and
                // then passed to the native call.
                const RowMajorParams values(params);
                return gradient_call(self, values, 1, "Tessel.get_gradients",
                                     [&] { return self.get_gradients(values.data(), observable, diff_method); });
            },
            py::arg("params"), py::arg("observable"), py::arg("diff_method"),
            method_doc({kGradientsBrief, "", kGradientsDetails1, kGradientsDetails2, "", kParamsLine,
                        "@param observable The Hamiltonian for which the expectation value gradients are computed.",
                        kDiffMethodLine, "@return A ResGradients object containing the computed gradients."})
                .c_str())
        .def(
            "get_gradients",
            [](VQC &self, const ParamsArgument &params, const Hamiltonian &observable,
               std::uint64_t param_group_total, DiffMethod diff_method) {
                // param_group_total goes to both the checks and the native call, so the count that
                // was checked is the count the native side reads.
                const RowMajorParams values(params);
                return gradient_call(self, values, param_group_total, "Tessel.get_gradients", [&] {
                    return self.get_gradients(values.data(), observable, param_group_total, diff_method);
                });
            },
            py::arg("params"), py::arg("observable"), py::arg("param_group_total"), py::arg("diff_method"),
            method_doc({kGradientsBrief, "", kGradientsDetails1, kGradientsDetails2, "", kParamsLine,
                        "@param observable The Hamiltonian for which the expectation value gradients are computed.",
                        kGroupsLine, kDiffMethodLine,
                        "@return A ResNGradients object containing the computed gradients."})
                .c_str())
        .def(
            "get_gradients_and_expectation",
            [](VQC &self, const ParamsArgument &params, const Hamiltonian &observable,
               DiffMethod diff_method) {
                const RowMajorParams values(params);
                return gradient_call(self, values, 1, "Tessel.get_gradients_and_expectation", [&] {
                    return self.get_gradients_and_expectation(values.data(), observable, diff_method);
                });
            },
            py::arg("params"), py::arg("observable"), py::arg("diff_method"),
            method_doc({kBothBrief, "",
                        "@details this function computes both the gradients of the expectation value and the "
                        "expectation value",
                        kBothDetails2, "", kParamsLine, kBothObservable, kDiffMethodLine,
                        "@return A ResGradientsAndExpectation object containing the computed gradients and "
                        "expectation value."})
                .c_str())
        .def(
            "get_gradients_and_expectation",
            [](VQC &self, const ParamsArgument &params, const Hamiltonian &observable,
               std::uint64_t param_group_total, DiffMethod diff_method) {
                const RowMajorParams values(params);
                return gradient_call(self, values, param_group_total, "Tessel.get_gradients_and_expectation", [&] {
                    return self.get_gradients_and_expectation(values.data(), observable, param_group_total,
                                                              diff_method);
                });
            },
            py::arg("params"), py::arg("observable"), py::arg("param_group_total"), py::arg("diff_method"),
            method_doc({kBothBrief, "",
                        "@details This function computes both the gradients of the expectation value and the "
                        "expectation value",
                        kBothDetails2, "", kParamsLine, kBothObservable, kGroupsLine, kDiffMethodLine,
                        "@return A ResNResGradientsAndExpectation object containing the computed gradients and "
                        "expectation value."})
                .c_str())
        ;
}

} // namespace Arvane3
