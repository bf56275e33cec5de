#pragma once
// The variational circuit a user builds: one shared Parameter, one shared template locked on
// it, and the gradient state. It hands out placeholders for the Parameter's elements, takes
// gates, circuits, variational gates and other variational circuits, prints its ansatz text and
// evaluates its template for one or many parameter sets into concrete circuits.
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/Utilities/ForkSafe.h"
#include "Core/Variational/DiffMethod.h"
#include "Core/Variational/NdArray.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/TesselResult.h"
#include "Core/Variational/TesselTemplate.h"
#include "Core/Variational/VariationalQuantumGate.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Arvane3 {

class NoiseModel;

/// One segment of a template for the adjoint pass: the gates after the previous variational
/// gate up to and including this one, and the first angle expression of that gate.
struct GradientSegment {
    TSLParamSystem::ParamExpression expr;
    TesselTemplate gates;
};

/// The gradient state of a variational circuit: the circuit's template and Parameter (shared)
/// and the segments of its last gradient run.
class TesselCore {
public:
    TesselCore(std::shared_ptr<TesselTemplate> circuit_template, std::shared_ptr<Parameter> parameter)
        : circuit_template(std::move(circuit_template)), parameter(std::move(parameter)) {}

    /// Rebuilds `segments` from the template, one per variational gate (AdjointDiff.cpp).
    void build_template();
    /// One adjoint pass with the data now bound to the Parameter: adds the gradient of the
    /// observable's expectation into the Parameter's gradient buffer and, with
    /// `with_expectation`, the expectation into its accumulator (AdjointDiff.cpp).
    void adjoint_diff_gradients(const Hamiltonian &observable, bool with_expectation);

    std::shared_ptr<TesselTemplate> circuit_template;
    std::vector<GradientSegment> segments;
    std::shared_ptr<Parameter> parameter;
};

/// The circuits of one evaluation, one per parameter set, indexed over the leading dimensions
/// of the evaluated data, and the expectation values stored for them.
class TesselResultOld {
public:
    TesselResultOld() = default;

    /// Takes the circuits and sets the index dimensions.
    void assign(std::vector<QCircuit> circuits, const std::vector<std::uint64_t> &dims);
    /// The circuit at the multi-index over the index.
    const QCircuit &at(const std::vector<std::uint64_t> &indices) const;

    // Expectations of an observable (Expectation.cpp). The list forms compute one value per
    // circuit and store them; the idx_s forms compute the value of the circuit at a multi-index
    // and store nothing. `backend` is "CPU" (or "GPU" where the build has a GPU backend).
    std::vector<double> expval_hamiltonian(const Hamiltonian &hamiltonian, std::size_t shots, const NoiseModel &model,
                                           std::size_t used_threads, const std::string &backend);
    double expval_hamiltonian(const Hamiltonian &hamiltonian, const std::vector<std::uint64_t> &idx_s,
                              std::size_t shots, const NoiseModel &model, std::size_t used_threads,
                              const std::string &backend) const;
    std::vector<double> expval_pauli_operator(const PauliOperator &pauli_operator, std::size_t shots,
                                              const NoiseModel &model, std::size_t used_threads,
                                              const std::string &backend);
    double expval_pauli_operator(const PauliOperator &pauli_operator, const std::vector<std::uint64_t> &idx_s,
                                 std::size_t shots, const NoiseModel &model, std::size_t used_threads,
                                 const std::string &backend) const;
    /// The value stored for the circuit at the multi-index by the last list form.
    double expval_at(const std::vector<std::uint64_t> &idxs) const;

    /// The list forms write the stored values: callers that may reach one result from several
    /// threads hold this mutex around the list forms and expval_at.
    CallMutex &call_mutex() const { return m_call_mutex.mutex; }

    std::vector<QCircuit> circuits;
    std::vector<double> expectations;
    NdArrayBase index;

private:
    // A copy of a result gets a mutex of its own.
    struct OwnMutex {
        OwnMutex() = default;
        OwnMutex(const OwnMutex &) {}
        OwnMutex &operator=(const OwnMutex &) { return *this; }
        mutable CallMutex mutex;
    };
    OwnMutex m_call_mutex;
};

/// Splits the shape of a parameter array for a Parameter of `dims` into the leading dimensions,
/// which count its parameter sets, and the trailing ones, which hold one set: the array ends
/// either in the Parameter's own dims or in one axis of the Parameter's total size (a 1-D array
/// of exactly that size is one set); a 0-dimensional array (a single value) is one set of a
/// one-element Parameter. Fills `leading` and returns true when the shape fits; returns false
/// for any other shape.
bool params_leading_dims(const std::vector<std::uint64_t> &dims, const std::vector<std::uint64_t> &shape,
                         std::vector<std::uint64_t> &leading);

class VariationalQuantumCircuit {
public:
    using placeholder_pairs = std::vector<std::pair<TSLParamSystem::ParamExpression, TSLParamSystem::ParamExpression>>;

    explicit VariationalQuantumCircuit(bool pre_split = true);

    VariationalQuantumCircuit &operator<<(const QGate &gate);
    VariationalQuantumCircuit &operator<<(const QCircuit &circuit);
    VariationalQuantumCircuit &operator<<(const VariationalQuantumGate &gate);

    /// A placeholder for the element at `indices`, which also gets the label.
    TSLParamSystem::ParamExpression Param(const std::vector<std::size_t> &indices, const std::string &label);
    TSLParamSystem::ParamExpression Param(const std::vector<std::size_t> &indices);
    /// A placeholder for the element carrying the label.
    TSLParamSystem::ParamExpression Param(const std::string &label);

    void set_Param(const std::vector<std::size_t> &dim_size_s);
    void set_Param(const std::vector<std::size_t> &dim_size_s, const std::vector<std::string> &dim_label_s);
    std::vector<std::size_t> get_Param_dims() const;
    std::size_t mutable_parameter_total() const;

    /// Appends the gates of `sub`, their placeholders moved through `map` (sub's positions to
    /// this circuit's positions). `sub` may be this circuit.
    VariationalQuantumCircuit &append(const VariationalQuantumCircuit &sub, const position_map &map);
    /// The same with the map given as pairs (sub's placeholder, this circuit's placeholder).
    VariationalQuantumCircuit &append(const VariationalQuantumCircuit &sub, const placeholder_pairs &pairs);

    /// One circuit per parameter set: `shape` ends in the Parameter's dims or in one axis of
    /// its total size, and its leading dimensions count the sets (params_leading_dims); set k
    /// is read from data + k * mutable_parameter_total(). `data` holds the product of `shape`
    /// values. Any other shape is refused with a message that names both shapes.
    TesselResultOld operator()(const double *data, const std::vector<std::size_t> &shape);
    /// Fills `circuits` as operator() does and returns the number of leading dimensions.
    std::size_t generate_circuits(const double *data, const std::vector<std::size_t> &shape,
                                  std::vector<QCircuit> &circuits);

    /// The ansatz text; also written to standard output.
    std::string display_ansatz() const;

    // Gradients of the expectation of `observable` with respect to every Parameter element, by
    // adjoint differentiation (AdjointDiff.cpp). `data` holds one parameter set of
    // mutable_parameter_total() values, or for the group forms `param_group_total` sets one
    // after the other.
    TesselResult::ResGradients get_gradients(const double *data, const Hamiltonian &observable,
                                             DiffMethod diff_method);
    TesselResult::ResN<TesselResult::ResGradients> get_gradients(const double *data, const Hamiltonian &observable,
                                                                 std::uint64_t param_group_total,
                                                                 DiffMethod diff_method);
    TesselResult::ResGradientsAndExpectation get_gradients_and_expectation(const double *data,
                                                                           const Hamiltonian &observable,
                                                                           DiffMethod diff_method);
    TesselResult::ResN<TesselResult::ResGradientsAndExpectation> get_gradients_and_expectation(
        const double *data, const Hamiltonian &observable, std::uint64_t param_group_total, DiffMethod diff_method);

    std::shared_ptr<Parameter> parameter() const { return m_parameter; }
    std::shared_ptr<TesselTemplate> circuit_template() const { return m_circuit_template; }
    TesselCore &core() { return m_core; }
    const TesselCore &core() const { return m_core; }
    bool pre_split() const { return m_pre_split; }

private:
    TSLParamSystem::ParamExpression placeholder(std::uint64_t position) const;

    TesselResult::ResGradients run_gradients(const double *data, const Hamiltonian &observable, DiffMethod diff_method);
    TesselResult::ResN<TesselResult::ResGradients> run_gradients_groups(const double *data,
                                                                        const Hamiltonian &observable,
                                                                        std::uint64_t param_group_total,
                                                                        DiffMethod diff_method);
    TesselResult::ResGradientsAndExpectation run_gradients_and_expectation(const double *data,
                                                                           const Hamiltonian &observable,
                                                                           DiffMethod diff_method);
    TesselResult::ResN<TesselResult::ResGradientsAndExpectation> run_gradients_and_expectation_groups(
        const double *data, const Hamiltonian &observable, std::uint64_t param_group_total, DiffMethod diff_method);

    std::shared_ptr<Parameter> m_parameter;
    std::shared_ptr<TesselTemplate> m_circuit_template;
    TesselCore m_core;
    bool m_pre_split;
};

} // namespace Arvane3
