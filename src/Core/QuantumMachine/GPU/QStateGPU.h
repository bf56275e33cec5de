#pragma once
// The state of the GPU simulator: the amplitudes live on the devices of its DeviceQPU; the
// host copy is filled only when the state is read.
//
// Gate matrices arrive as the CPU state takes them (flattened row by row; which bit of the
// matrix index belongs to which target as QStateCPU.h lists per kind), so one program gives the
// same state on either simulator. The device functors read every matrix with the first listed
// target as the most significant bit, so the targets of matrices laid out the other way (dense
// ORACLE matrices and Kraus operators, and the two-target kinds without an own order) are handed
// to the devices in reverse order.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"
#include "Core/QuantumMachine/GPU/DeviceQPU.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace Arvane3 {

/// Two-target kinds whose matrix has the first target as the most significant bit of its index
/// (CNOT, CZ, SWAP, CU, CP, ISWAP, SQISWAP); the CPU state reads the others with the first target
/// as bit 0.
bool two_target_own_order(GateType kind);

class QStateGPU {
public:
    using amplitude_type = std::complex<double>;
    using state_type = std::vector<std::complex<double>>;
    using qubit_list = std::vector<std::size_t>;

    /// A new device state on the default runtime (whose device count is read at once).
    QStateGPU();
    explicit QStateGPU(std::shared_ptr<DeviceRuntime> runtime);
    QStateGPU(const QStateGPU &) = delete;
    QStateGPU &operator=(const QStateGPU &) = delete;
    ~QStateGPU();

    /// The qubit count of the next init_state().
    std::size_t qubit_num() const { return qubits; }
    void set_qubit_num(std::size_t n) { qubits = n; }
    /// |0...0> over qubit_num() qubits on the devices (taken on the first call).
    void init_state();

    void apply_single_gate(std::size_t target, state_type &matrix, bool dagger, GateType kind);
    void apply_controlled_single_gate(std::size_t target, const qubit_list &controls, state_type &matrix,
                                      bool dagger, GateType kind);
    void apply_double_gate(std::size_t q0, std::size_t q1, state_type &matrix, bool dagger, GateType kind);
    void apply_controlled_double_gate(std::size_t q0, std::size_t q1, const qubit_list &controls,
                                      state_type &matrix, bool dagger, GateType kind);
    /// Applied as kind ORACLE; `kind` tells the matrix layout as for the CPU state (ORACLE: bit j
    /// of the index on the j-th target; any other kind: the gate's own order).
    void apply_oracle(qubit_list &targets, state_type &matrix, bool dagger, GateType kind = GateType::ORACLE);
    void apply_controlled_oracle(qubit_list &targets, const qubit_list &controls, state_type &matrix, bool dagger,
                                 GateType kind = GateType::ORACLE);

    /// Measures one qubit on the devices: true for 1; the state collapses and is renormalised.
    /// A state with a NaN or infinite amplitude raises ProbabilitiesNotFinite (Core/Utilities/Random.h).
    bool measure(std::size_t qubit);
    /// Whether every amplitude is a finite number (one reduction on the devices).
    bool amplitudes_finite();
    /// Squared norm of `matrix` applied on `qubits` to a host copy of the state (as the CPU state
    /// computes it); the device state is unchanged.
    double get_expectation_value(qubit_list qubits, const state_type &matrix);
    /// The sum of |a|^2 over every amplitude, from a host copy of the state.
    double squared_norm();
    /// Multiplies every amplitude by `factor` on the devices.
    void scale_amplitudes(double factor);

    /// Downloads the state into the host copy and returns it.
    state_type &get_state();
    state_type copy_state() { return get_state(); }

    DeviceQPU &device() { return *qpu; }

private:
    std::vector<amplitude_type> host;
    std::size_t qubits = 0;
    std::unique_ptr<DeviceQPU> qpu;
};

} // namespace Arvane3
