#pragma once
// Helpers for the simulator tests: a simulator that exposes its state and counts the gates it
// is handed, seeding of every random engine, binomial bounds and a small dense reference that
// applies hand-written matrices to a state vector.
#include "Core/Noise/NoiseCircuit.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim_test {

using C = std::complex<double>;
using Vec = std::vector<C>;
using Mat = std::vector<std::vector<C>>;  // row-major, small
using namespace Arvane3;

/// CPUQVM with its walker state and state exposed, counting the gates of each kind it applies.
class TestQVM : public CPUQVM<double> {
public:
    void process_gate(const QGate &gate) override {
        ++gates_seen[gate.gate_type()];
        CPUQVM<double>::process_gate(gate);
    }
    size_t gates_applied() const {
        size_t total = 0;
        for (const auto &[kind, count] : gates_seen) total += count;
        return total;
    }
    using CPUQVM<double>::state;
    using CPUQVM<double>::result;
    using CPUQVM<double>::dagger;
    using CPUQVM<double>::controls;
    using CPUQVM<double>::measure_qubits;
    using CPUQVM<double>::measure_cbits;
    std::map<GateType, size_t> gates_seen;
};

/// A Pauli-string error of the given table on `qubits` qubits.
inline QuantumError pauli_error(PauliTable table, size_t qubits = 1) {
    QuantumError e;
    e.qubits = qubits;
    e.kind = QuantumError::PAULI_KIND;
    e.pauli_probabilities = std::move(table);
    return e;
}

/// A Kraus channel of the given operators (each flattened row by row) on `qubits` qubits.
inline QuantumError kraus_error(std::vector<Vec> operators, size_t qubits = 1) {
    QuantumError e;
    e.qubits = qubits;
    e.kind = 1;
    e.kraus_operators = std::move(operators);
    return e;
}

/// A model whose one error follows every gate of `kind` (one-qubit or two-qubit kind).
inline NoiseModel model_with_error(GateType kind, QuantumError error) {
    NoiseModel m;
    if (is_single_qubit_gate(kind)) {
        m.single_gate_qubits[kind] = {};
        m.single_gate_errors.push_back({{std::move(error)}, -1, kind});
    } else {
        m.double_gate_qubits[kind] = {};
        m.double_gate_errors.push_back({{std::move(error)}, -1, -1, kind});
    }
    return m;
}

/// A model set directly on its fields that no run can use, with the refusal it gets.
struct IllFormedModel {
    const char *what;
    NoiseModel model;
    std::string message;
};

/// Errors and readout matrices that a run refuses, each attached to X, to CNOT or to every
/// measured qubit: strings that never fit the gate (of any weight), letters other than I, X, Y
/// and Z, tables and readout rows whose weights add up to zero or to infinity, readout matrices
/// that are not 2x2, Kraus sets that are empty or all zero, and one Kraus operator that raises a
/// norm. `ill_formed_model_program` meets each of them.
inline std::vector<IllFormedModel> ill_formed_models() {
    const std::string misfit = "error_ops and qubits error.";
    const std::string zero_sum =
        "the probabilities of a Pauli error must add up to a positive finite number (they are weights, drawn in "
        "proportion)";
    const std::string row_sum =
        "each row of a readout matrix must add up to a positive finite number (its weights are drawn in proportion)";
    const std::string incomplete = "Kraus operators must not all be zero: they leave no state to go on with";
    const std::string shape =
        "a readout matrix is 2x2: row r holds the probabilities of reading 0 and 1 when the outcome is r";
    auto readout = [](Measurement::ReadoutMatrix matrix) {
        NoiseModel m;
        m.readout_errors[-1] = std::move(matrix);
        return m;
    };
    auto pauli = [](GateType kind, PauliTable table, size_t qubits = 1) {
        return model_with_error(kind, pauli_error(std::move(table), qubits));
    };
    auto kraus = [](GateType kind, std::vector<Vec> operators, size_t qubits = 1) {
        return model_with_error(kind, kraus_error(std::move(operators), qubits));
    };
    using G = GateType;
    return {
        {"misfit string of weight 0", pauli(G::X, {{"I", 1.0}, {"XZ", 0.0}}), misfit},
        {"misfit string of small weight", pauli(G::X, {{"I", 0.98}, {"XZ", 0.02}}), misfit},
        {"one letter in a two-qubit table", pauli(G::CNOT, {{"XX", 1.0}, {"X", 0.0}}, 2), misfit},
        {"misfit string of a one-qubit error on a two-qubit gate", pauli(G::CNOT, {{"I", 1.0}, {"XX", 0.0}}), misfit},
        {"all-zero table", pauli(G::X, {{"X", 0.0}, {"I", 0.0}}), zero_sum},
        {"all-zero one-qubit table on a two-qubit gate", pauli(G::CNOT, {{"I", 0.0}, {"X", 0.0}}), zero_sum},
        {"table whose weights add up to infinity", pauli(G::X, {{"I", 1.5e308}, {"X", 1.5e308}}), zero_sum},
        {"two-qubit table whose weights add up to infinity", pauli(G::CNOT, {{"II", 1e308}, {"XX", 1e308}}, 2),
         zero_sum},
        {"letter A", pauli(G::X, {{"I", 0.5}, {"A", 0.5}}), "invalid Pauli string 'A': letters are I, X, Y and Z"},
        {"lower-case letter of weight 0", pauli(G::X, {{"I", 1.0}, {"x", 0.0}}),
         "invalid Pauli string 'x': letters are I, X, Y and Z"},
        {"letter B in a two-qubit string", pauli(G::CNOT, {{"XX", 0.5}, {"XB", 0.5}}, 2),
         "invalid Pauli string 'XB': letters are I, X, Y and Z"},
        {"readout row [0, 0]", readout({{1.0, 0.0}, {0.0, 0.0}}), row_sum},
        {"readout row whose weights add up to infinity", readout({{1.0, 0.0}, {1.5e308, 1.5e308}}), row_sum},
        {"3x3 readout", readout({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), shape},
        {"readout of one row", readout({{1.0, 0.0}}), shape},
        {"readout row of three weights", readout({{1.0, 0.0}, {0.0, 0.5, 0.5}}), shape},
        {"all-zero Kraus set", kraus(G::X, {{0, 0, 0, 0}, {0, 0, 0, 0}}), incomplete},
        {"one all-zero Kraus operator", kraus(G::X, {{0, 0, 0, 0}}), incomplete},
        {"all-zero two-qubit Kraus operator", kraus(G::CNOT, {Vec(16, 0.0)}, 2), incomplete},
        {"no Kraus operator", kraus(G::X, {}), "a Kraus channel needs at least one operator"},
        {"one Kraus operator that raises a norm", kraus(G::X, {{1.0, 0.5, 0.0, 1.0}}),
         "a Kraus channel of one operator must not raise the norm of a state: K^dagger K must not exceed the "
         "identity"},
    };
}

/// X on qubit 0, CNOT(0, 1) and both qubits measured: meets every model of ill_formed_models.
inline QProg ill_formed_model_program() {
    QProg p;
    p << X(0) << CNOT(0, 1) << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
    return p;
}

inline void seed_all(std::uint64_t seed) {
    reseed_uniform_engine(seed);
    QuantumState<QStateCPU<double>>::readout_engine().seed(seed + 1);
    pauli_engine().seed(seed + 2);
}

/// |observed/n - p| within four standard deviations of a binomial count.
inline void expect_frequency(size_t count, size_t n, double p, const std::string &what = "") {
    const double f = double(count) / double(n);
    const double sigma = std::sqrt(p * (1 - p) / double(n));
    EXPECT_NEAR(f, p, 4 * sigma + 1e-12) << what << " count " << count << " of " << n;
}

/// Runs f and expects a runtime error with exactly this message.
template <class F>
void expect_runtime_error(F &&f, const std::string &message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

inline size_t count_of(const QResult &r, const std::string &key) {
    auto it = r.counts.find(key);
    return it == r.counts.end() ? 0 : it->second;
}

inline Vec random_state(size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Vec v(size_t(1) << n);
    double norm = 0;
    for (auto &x : v) {
        x = C(normal(rng), normal(rng));
        norm += std::norm(x);
    }
    for (auto &x : v) x /= std::sqrt(norm);
    return v;
}

inline double distance(const Vec &a, const Vec &b) {
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return a.size() == b.size() ? d : 1e9;
}

inline double norm2(const Vec &a) {
    double s = 0;
    for (auto x : a) s += std::norm(x);
    return s;
}

// Hand-written one-qubit matrices.
inline Mat h_matrix() {
    const double r = 1 / std::sqrt(2.0);
    return {{r, r}, {r, -r}};
}
inline Mat x_matrix() { return {{0, 1}, {1, 0}}; }
inline Mat s_matrix() { return {{1, 0}, {0, C(0, 1)}}; }
inline Mat rx_matrix(double t) {
    return {{std::cos(t / 2), C(0, -std::sin(t / 2))}, {C(0, -std::sin(t / 2)), std::cos(t / 2)}};
}
inline Mat ry_matrix(double t) { return {{std::cos(t / 2), -std::sin(t / 2)}, {std::sin(t / 2), std::cos(t / 2)}}; }
inline Mat rz_matrix(double t) { return {{std::polar(1.0, -t / 2), 0}, {0, std::polar(1.0, t / 2)}}; }

inline Mat adjoint(const Mat &m) {
    Mat a(m[0].size(), std::vector<C>(m.size()));
    for (size_t r = 0; r < m.size(); ++r)
        for (size_t c = 0; c < m[r].size(); ++c) a[c][r] = std::conj(m[r][c]);
    return a;
}

/// Applies a 2^k x 2^k matrix to `targets` (bit j of the matrix index on targets[j]) on the
/// amplitudes whose `controls` are all 1.
inline void apply(Vec &state, const Mat &m, const std::vector<size_t> &targets,
                  const std::vector<size_t> &controls = {}) {
    const size_t k = targets.size();
    const size_t dim = size_t(1) << k;
    size_t target_mask = 0, control_mask = 0;
    for (auto t : targets) target_mask |= size_t(1) << t;
    for (auto c : controls) control_mask |= size_t(1) << c;
    Vec in(dim);
    for (size_t base = 0; base < state.size(); ++base) {
        if ((base & target_mask) != 0 || (base & control_mask) != control_mask) continue;
        auto index = [&](size_t local) {
            size_t i = base;
            for (size_t j = 0; j < k; ++j)
                if ((local >> j) & 1) i |= size_t(1) << targets[j];
            return i;
        };
        for (size_t l = 0; l < dim; ++l) in[l] = state[index(l)];
        for (size_t r = 0; r < dim; ++r) {
            C acc = 0;
            for (size_t c = 0; c < dim; ++c) acc += m[r][c] * in[c];
            state[index(r)] = acc;
        }
    }
}

} // namespace sim_test
