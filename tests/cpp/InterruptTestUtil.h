#pragma once
// Helpers of the interrupt tests: teams of a fixed size, a noise model that makes a run go shot by
// shot, and a call whose warnings are kept from the test's output.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Core/Utilities/Threads.h"
#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include "OmpThreads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace interrupt_test {

/// Teams of `team` threads for whole units, whatever the load of the machine, and the observer of
/// the members' checks, for the life of the object.
class ForcedTeam {
public:
    explicit ForcedTeam(std::size_t team, Arvane3::TeamCheckObserver observer = nullptr)
        : m_threads(int(team)), m_free(Arvane3::set_free_processor_override(64)),
          m_observer(Arvane3::set_team_check_observer(observer)) {}
    ~ForcedTeam() {
        Arvane3::set_team_check_observer(m_observer);
        Arvane3::set_free_processor_override(m_free);
    }
    ForcedTeam(const ForcedTeam &) = delete;
    ForcedTeam &operator=(const ForcedTeam &) = delete;

private:
    Threads m_threads;
    std::size_t m_free;
    Arvane3::TeamCheckObserver m_observer;
};

/// Every Hadamard followed by an identity or a Z, drawn shot by shot.
inline Arvane3::NoiseModel noisy_hadamards() {
    using namespace Arvane3;
    QuantumError e;
    e.qubits = 1;
    e.kind = QuantumError::PAULI_KIND;
    e.pauli_probabilities = {{"I", 0.5}, {"Z", 0.5}};
    NoiseModel m;
    m.single_gate_qubits[GateType::H] = {};
    m.single_gate_errors.push_back({{e}, -1, GateType::H});
    return m;
}

/// `count` fixed gates on qubits [0, width): rotations, Hadamards and CNOTs in turn, appended to
/// the variational circuit and to a plain circuit or program alike.
template <class Plain>
void append_fixed_gates(Arvane3::VariationalQuantumCircuit &vqc, Plain &plain, std::size_t width, std::size_t count) {
    using namespace Arvane3;
    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t q = g % width;
        QGate gate = g / width % 3 == 0 ? RY(q, 0.1 + 0.01 * double(g % 7))
                     : g / width % 3 == 1 ? CNOT(q, (q + 1) % width)
                                          : H(q);
        plain << gate;
        vqc << gate;
    }
}

/// RY rotations on qubits [0, width) whose angles are the elements of the circuit's parameter of
/// shape [width], then fixed gates (append_fixed_gates) for about `intervals` intervals of gate
/// work between interrupt checks; `plain` gets the fixed gates.
inline void rotations_then_fixed_gates(Arvane3::VariationalQuantumCircuit &vqc, Arvane3::QProg &plain,
                                       std::size_t width, std::size_t intervals) {
    using namespace Arvane3;
    vqc.set_Param({width});
    for (std::size_t q = 0; q < width; ++q) vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{q}));
    append_fixed_gates(vqc, plain, width, intervals * std::size_t(interrupt_work_interval / gate_interrupt_work(width)));
}

/// `count` parameter values, 17 in turn from -2.9 to 3.02.
inline std::vector<double> spread_values(std::size_t count) {
    std::vector<double> data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = 0.37 * double(i % 17) - 2.9;
    return data;
}

/// Z on qubit 0 plus half of X on qubit 1.
inline Arvane3::Hamiltonian z0_x1() {
    using namespace Arvane3;
    Hamiltonian h;
    h.add_term({{0, PAULI_Z}}, 1.0);
    h.add_term({{1, PAULI_X}}, 0.5);
    return h;
}

/// Runs the call with its warnings on stderr (a noisy run of a program without measurements
/// measures every qubit and says so) kept from the test's output.
inline void quietly(const std::function<void()> &call) {
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    testing::internal::GetCapturedStderr();
}

} // namespace interrupt_test
