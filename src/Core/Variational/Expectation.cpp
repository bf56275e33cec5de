#include "Core/Variational/Expectation.h"

#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Error.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace Arvane3 {

PauliTermMasks pauli_term_masks(const PauliTerm &term) { return pauli_term_masks(term.letters); }

double pauli_term_expectation(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                              std::size_t threads) {
    check_pauli_qubits(term.letters, state_qubit_count(state.size()));
    const auto masks = pauli_term_masks(term);
    if (masks.is_identity()) return term.coefficient.real();
    return pauli_string_expectation(state.data(), state.size(), masks, threads) * term.coefficient.real();
}

void apply_pauli_term(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                      std::vector<std::complex<double>> &out, std::size_t threads) {
    check_pauli_qubits(term.letters, state_qubit_count(state.size()));
    out.resize(std::max(out.size(), state.size()));
    const auto masks = pauli_term_masks(term);
    add_pauli_string(state.data(), out.data(), state.size(), masks, term.coefficient,
                     masks.is_identity() || threads > 1);
}

void apply_hamiltonian(const std::vector<std::complex<double>> &state, const PauliTermSum &observable,
                       std::vector<std::complex<double>> &out) {
    const std::size_t qubits = state_qubit_count(state.size());
    // Terms that flip the same qubits are applied together, and all groups in one sweep over
    // the state: the diagonal terms (identity included) form one group, each distinct flip
    // pattern another.
    std::map<uint64_t, PauliGroup> groups;
    for (const auto &[key, term] : observable.terms()) {
        check_pauli_qubits(term.letters, qubits);
        const auto masks = pauli_term_masks(term);
        auto &group = groups[masks.flip_mask];
        group.masks.push_back(masks);
        group.coefficients.push_back(term.coefficient);
    }
    std::vector<PauliGroup> ordered;
    for (auto &[flip, group] : groups) ordered.push_back(std::move(group));
    out.resize(state.size());
    add_pauli_groups(state.data(), out.data(), state.size(), ordered);
}

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Qubits of a Pauli term measured by the noisy path must exist in the program: a letter on a
// qubit the program does not have would be measured nowhere and silently count as identity.
void check_observable(const PauliTermSum &observable, std::size_t qubit_count) {
    for (const auto &[key, term] : observable.terms()) check_pauli_qubits(term.letters, qubit_count);
}

/// The sampled value of one term: basis changes and the measurements M appended to the
/// program's gates, `shots` runs, and the parity of the measured mask averaged over the outcomes.
double sampled_term_value(CPUQVM<double> &qvm, const QCircuit &gates, const std::vector<QProgNode> &measurements,
                          const PauliTerm &term, std::size_t shots, const NoiseModel &model) {
    QProg program;
    program << gates;
    uint64_t mask = 0;
    for (const auto &[qubit, letter] : term.letters) {
        if (pauli_is_identity(letter)) continue;
        if (pauli_is_x(letter)) {
            program << H(qubit);
        } else if (pauli_is_y(letter)) {
            program << gate_implementation.implement(GateType::RX, {qubit}, {}, {kHalfPi});
        }
        mask |= uint64_t(1) << qubit;
    }
    for (const auto &m : measurements) program << m;
    qvm.run(program, shots, model);
    const auto probs = qvm.get_prob_list({});
    double value = 0.0;
    for (std::size_t i = 0; i < probs.size(); ++i)
        value += (__builtin_parityll(mask & static_cast<uint64_t>(i)) ? -1.0 : 1.0) * probs[i];
    return value;
}

double expval_observable(QProg program, const PauliTermSum &observable, std::size_t shots, const NoiseModel &model,
                         std::size_t used_threads, const std::string &backend) {
    QProg &work = program;
    const std::size_t threads =
        std::min<std::size_t>(used_threads, static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)));
    if (backend == "GPU")
        ARVANE_ERROR_AND_THROW(std::runtime_error, "expval : backend \"GPU\" is not available, this build has no GPU backend.");
    if (backend != "CPU")
        ARVANE_ERROR_AND_THROW(std::runtime_error,
                               "expval : unknown backend \"" + backend + "\", the backends are \"CPU\" and \"GPU\".");
    CPUQVM<double> qvm;

    if (!model.is_enabled()) {
        qvm.run(QProg(work.to_circuit()), 1, NoiseModel());
        const auto &psi = qvm.get_state();
        double value = 0.0;
        for (const auto &[key, term] : observable.terms()) value += pauli_term_expectation(psi, term, threads);
        return value;
    }

    if (shots == 0)
        ARVANE_ERROR_AND_THROW(std::runtime_error, "expval : an expectation with a noise model needs at least one shot.");
    const std::size_t qubit_count = work.qubits_num();
    check_observable(observable, qubit_count);
    auto measurements = work.measure_nodes();
    if (measurements.empty()) {
        std::cerr << "Warning: There is no measure nodes for excuting expectation with noise model. Here, append all "
                     "measure operations for all qubits\n";
        // Every qubit q into classical bit q, so that bit q of an outcome is qubit q.
        for (std::size_t q = 0; q < qubit_count; ++q) work << Measurement(q, {q, q});
        measurements = work.measure_nodes();
    }
    const QCircuit gates = work.to_circuit();
    double value = 0.0;
    for (const auto &[key, term] : observable.terms()) {
        if (term.letters.empty()) {
            value += term.coefficient.real();
            continue;
        }
        value += sampled_term_value(qvm, gates, measurements, term, shots, model) * term.coefficient.real();
    }
    return value;
}

} // namespace

double expval_pauli_operator(QProg program, const PauliOperator &observable, std::size_t shots, NoiseModel model,
                             std::size_t used_threads, std::string backend) {
    return expval_observable(std::move(program), observable, shots, model, used_threads, backend);
}

double expval_hamiltonian(QProg program, const Hamiltonian &observable, std::size_t shots, NoiseModel model,
                          std::size_t used_threads, std::string backend) {
    return expval_observable(std::move(program), observable, shots, model, used_threads, backend);
}

// ---------------------------------------------------------------------------------------------
// Expectations over the circuits of an evaluation.

namespace {

std::vector<double> expval_each_circuit(TesselResultOld &result, const PauliTermSum &observable, std::size_t shots,
                                        const NoiseModel &model, std::size_t used_threads,
                                        const std::string &backend) {
    result.expectations.clear();
    result.expectations.resize(result.circuits.size(), 0.0);
    for (std::size_t i = 0; i < result.circuits.size(); ++i) {
        QProg program;
        program << result.circuits[i];
        result.expectations[i] = expval_observable(std::move(program), observable, shots, model, used_threads, backend);
    }
    return result.expectations;
}

double expval_one_circuit(const TesselResultOld &result, const PauliTermSum &observable,
                          const std::vector<std::uint64_t> &idx_s, std::size_t shots, const NoiseModel &model,
                          std::size_t used_threads, const std::string &backend) {
    const std::uint64_t k = result.index.offset_of(idx_s);
    return expval_observable(QProg(vector_at(result.circuits, k)), observable, shots, model, used_threads, backend);
}

} // namespace

std::vector<double> TesselResultOld::expval_hamiltonian(const Hamiltonian &hamiltonian, std::size_t shots,
                                                        const NoiseModel &model, std::size_t used_threads,
                                                        const std::string &backend) {
    return expval_each_circuit(*this, hamiltonian, shots, model, used_threads, backend);
}

double TesselResultOld::expval_hamiltonian(const Hamiltonian &hamiltonian, const std::vector<std::uint64_t> &idx_s,
                                           std::size_t shots, const NoiseModel &model, std::size_t used_threads,
                                           const std::string &backend) const {
    return expval_one_circuit(*this, hamiltonian, idx_s, shots, model, used_threads, backend);
}

std::vector<double> TesselResultOld::expval_pauli_operator(const PauliOperator &pauli_operator, std::size_t shots,
                                                           const NoiseModel &model, std::size_t used_threads,
                                                           const std::string &backend) {
    return expval_each_circuit(*this, pauli_operator, shots, model, used_threads, backend);
}

double TesselResultOld::expval_pauli_operator(const PauliOperator &pauli_operator,
                                              const std::vector<std::uint64_t> &idx_s, std::size_t shots,
                                              const NoiseModel &model, std::size_t used_threads,
                                              const std::string &backend) const {
    return expval_one_circuit(*this, pauli_operator, idx_s, shots, model, used_threads, backend);
}

double TesselResultOld::expval_at(const std::vector<std::uint64_t> &idxs) const {
    return vector_at(expectations, index.offset_of(idxs));
}

} // namespace Arvane3
