/*
 * Forwards each state operation of the simulator to a DeviceQPU that holds the amplitudes,
 * reordering targets so that the device kernels, which read a matrix with the first listed qubit
 * as its most significant bit, see the layout the CPU state uses. Gate calls join the controls
 * ahead of the targets into one qubit list. Expectation values and norms work on a downloaded host
 * copy. init_state reads the qubit count stored by set_qubit_num.
 */
#include "Core/QuantumMachine/GPU/QStateGPU.h"

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

#include <algorithm>

namespace Arvane3 {

namespace {

/// controls, then the targets.
std::vector<std::size_t> joined(const std::vector<std::size_t> &controls, std::initializer_list<std::size_t> targets) {
    std::vector<std::size_t> list(controls);
    list.insert(list.end(), targets);
    return list;
}

} // namespace

bool two_target_own_order(GateType kind) {
    switch (kind) {
    case GateType::CNOT:
    case GateType::CZ:
    case GateType::SWAP:
    case GateType::CU:
    case GateType::CP:
    case GateType::ISWAP:
    case GateType::SQISWAP: return true;
    default: return false;
    }
}

QStateGPU::QStateGPU() : qpu(std::make_unique<DeviceQPU>()) {}

QStateGPU::QStateGPU(std::shared_ptr<DeviceRuntime> runtime) : qpu(std::make_unique<DeviceQPU>(std::move(runtime))) {}

QStateGPU::~QStateGPU() = default;

void QStateGPU::init_state() { qpu->init_state(qubits); }

void QStateGPU::apply_single_gate(std::size_t target, state_type &matrix, bool dagger, GateType kind) {
    qpu->exec_gate(kind, matrix, {target}, 1, dagger);
}

void QStateGPU::apply_controlled_single_gate(std::size_t target, const qubit_list &controls, state_type &matrix,
                                             bool dagger, GateType kind) {
    qpu->exec_gate(kind, matrix, joined(controls, {target}), 1, dagger);
}

void QStateGPU::apply_double_gate(std::size_t q0, std::size_t q1, state_type &matrix, bool dagger, GateType kind) {
    apply_controlled_double_gate(q0, q1, {}, matrix, dagger, kind);
}

void QStateGPU::apply_controlled_double_gate(std::size_t q0, std::size_t q1, const qubit_list &controls,
                                             state_type &matrix, bool dagger, GateType kind) {
    // Kinds without their own order are laid out with the first target as bit 0, so the pair is
    // swapped: such a gate on (3, 5) reaches the devices as (5, 3).
    if (!two_target_own_order(kind)) std::swap(q0, q1);
    qpu->exec_gate(kind, matrix, joined(controls, {q0, q1}), 2, dagger);
}

void QStateGPU::apply_oracle(qubit_list &targets, state_type &matrix, bool dagger, GateType kind) {
    qubit_list ordered(targets);
    // A dense ORACLE matrix has bit j on the j-th target, so reversing puts the last target first
    // as the device's most significant bit; any other kind keeps its order.
    if (kind == GateType::ORACLE) std::reverse(ordered.begin(), ordered.end());
    qpu->exec_gate(GateType::ORACLE, matrix, ordered, ordered.size(), dagger);
}

void QStateGPU::apply_controlled_oracle(qubit_list &targets, const qubit_list &controls, state_type &matrix,
                                        bool dagger, GateType kind) {
    qubit_list ordered(targets);
    if (kind == GateType::ORACLE) std::reverse(ordered.begin(), ordered.end());
    qubit_list list(controls);
    list.insert(list.end(), ordered.begin(), ordered.end());
    // The device call takes the reordered targets alone and also the full list with the controls
    // ahead of them.
    qpu->exec_controlled_oracle(GateType::ORACLE, matrix, ordered, list, dagger);
}

bool QStateGPU::measure(std::size_t qubit) { return qpu->measure(qubit); }

bool QStateGPU::amplitudes_finite() { return qpu->amplitudes_finite(); }

double QStateGPU::get_expectation_value(qubit_list qubit_indices, const state_type &matrix) {
    state_type downloaded;
    qpu->get_state(downloaded);
    QStateCPU<double> copy;
    // The count comes from the device, so it matches the length of the downloaded vector.
    copy.init_state(std::size_t(qpu->qubit_num()), downloaded);
    return copy.get_expectation_value(std::move(qubit_indices), matrix);
}

double QStateGPU::squared_norm() {
    double sum = 0.0;
    // Each call downloads the whole state into the host copy before summing.
    for (const auto &amplitude : get_state()) sum += std::norm(amplitude);
    return sum;
}

void QStateGPU::scale_amplitudes(double factor) {
    // With no qubits there is no qubit 0 for the scaling gate to act on.
    if (qpu->qubit_num() == 0) return;
    // The factor times the identity on qubit 0 scales every amplitude.
    state_type matrix{factor, 0.0, 0.0, factor};
    // The diagonal acts on both values of qubit 0, so it scales every amplitude: a factor of 2
    // turns 0.5 into 1.0.
    qpu->exec_gate(GateType::ORACLE, matrix, {0}, 1, false);
}

QStateGPU::state_type &QStateGPU::get_state() {
    // The same host buffer is refilled on each read, so a reference from an earlier call sees the
    // new download.
    qpu->get_state(host);
    return host;
}

} // namespace Arvane3
