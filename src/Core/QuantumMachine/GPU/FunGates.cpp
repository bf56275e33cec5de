/*
 * Configures the host-side gate functors before each kernel launch. set_qubits (or set_controls
 * for the controlled oracle) turns a controls-first, targets-last qubit list into bit masks and
 * queues the target indices into the device qubit buffer. set_matrix queues the matrix, forming
 * the adjoint on a staged copy when the dagger flag is set. Both copies go through
 * copy_to_device_async on the caller's stream. bind_state and bind_table set the functor to either
 * one whole state or a slice table, and each nulls the other's pointer.
 */
#include "Core/QuantumMachine/GPU/FunGates.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Arvane3 {

namespace {

using cplx = BaseGateFun::cplx;
using QCuda::u64;

// The index is taken modulo 64, so the shift is always defined: qubit 3 gives 0x8, and qubit 65
// would give bit 1.
u64 bit_of(std::size_t qubit) { return u64(1) << (qubit & 63); }

/// Conjugate transpose of the dim x dim matrix m, in place.
void adjoint_dense(std::vector<cplx> &m, std::size_t dim) {
    // Only pairs above the diagonal are swapped, so the matrix is transposed once (swapping every
    // pair would undo it); then every entry is conjugated. For dim 2, entries 1 and 2 trade
    // places.
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = r + 1; c < dim; ++c) std::swap(m[r * dim + c], m[c * dim + r]);
    for (std::size_t i = 0; i < dim * dim; ++i) m[i] = std::conj(m[i]);
}

// Conjugates just the listed entries, for adjoints that leave every other entry as it is.
void conjugate(std::vector<cplx> &m, std::initializer_list<std::size_t> entries) {
    for (std::size_t i : entries) m[i] = std::conj(m[i]);
}

[[noreturn]] void throw_oracle_too_large() {
    throw std::runtime_error("oracle of more than 5 targets: the device matrix buffer holds 1024 entries.");
}

} // namespace

// Base ---------------------------------------------------------------------------------------

void BaseGateFun::set_matrix(const std::vector<cplx> &matrix, bool dagger, DeviceRuntime &runtime,
                             stream_type stream) {
    // For ORACLEFun, matrix_entries depends on gate_qubits and may throw, so set_qubits must run
    // before set_matrix.
    const std::size_t entries = matrix_entries();
    // The flag is stored even when no matrix is copied, because the flag-only classes read it on
    // the device.
    fields.is_dagger = dagger;
    if (entries == 0) return;
    // A 5-target oracle needs 1 << 10 = 1024 entries.
    if (entries > QCuda::kMatrixBufferEntries) throw_oracle_too_large();
    // A longer matrix is accepted; only its first `entries` values are staged.
    if (matrix.size() < entries) throw std::runtime_error("Gate matrix size error.");
    // The adjoint is formed on a copy: every device of a split state gets the caller's matrix.
    staged.assign(matrix.begin(), matrix.begin() + std::ptrdiff_t(entries));
    if (dagger) adjoint(staged);
    // staged is a member rather than a local, so the source buffer outlives this call while the
    // asynchronous copy may still read it.
    runtime.copy_to_device_async(fields.matrix, staged.data(), entries * sizeof(cplx), stream);
}

void BaseGateFun::set_controls(const qubit_list &, const qubit_list &, DeviceRuntime &, stream_type) {}

void BaseGateFun::copy_targets(const std::size_t *targets, std::size_t count, DeviceRuntime &runtime,
                               stream_type stream) {
    // Targets are copied byte for byte into a u64 buffer, so the two widths must match.
    static_assert(sizeof(std::size_t) == sizeof(u64), "qubit indices are 64-bit");
    if (count > QCuda::kQubitBufferEntries) throw_oracle_too_large();
    runtime.copy_to_device_async(fields.qubits, targets, count * sizeof(u64), stream);
}

void BaseGateFun::bind_state(QCuda::cplx_t *state, std::uint64_t *qubits, QCuda::cplx_t *matrix) {
    fields.state = state;
    fields.device_table = nullptr;
    fields.qubits = qubits;
    fields.matrix = matrix;
}

void BaseGateFun::bind_table(QCuda::device_data_ptr *table, std::uint64_t slice_begin, std::uint64_t slice_end,
                             std::uint64_t *qubits, QCuda::cplx_t *matrix) {
    fields.state = nullptr;
    fields.device_table = table;
    fields.slice_begin = slice_begin;
    fields.slice_end = slice_end;
    fields.qubits = qubits;
    fields.matrix = matrix;
}

// One target ---------------------------------------------------------------------------------

void SingleGateFun::set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                               stream_type stream) {
    if (qubits.empty()) throw std::runtime_error("No target qubits.");
    fields.gate_qubits = target_count;
    fields.control_mask = 0;
    // The target is the last entry. For qubits {2, 5}, control_mask is 0x4 and target_mask0 is
    // 0x20.
    fields.target_mask0 = bit_of(qubits.back());
    copy_targets(&qubits.back(), 1, runtime, stream);
    for (std::size_t i = 0; i + 1 < qubits.size(); ++i) fields.control_mask |= bit_of(qubits[i]);
}

void SingleGateFun::adjoint(std::vector<cplx> &m) const { adjoint_dense(m, 2); }

void U1Fun::adjoint(std::vector<cplx> &m) const { conjugate(m, {3}); }

void RZFun::adjoint(std::vector<cplx> &m) const { conjugate(m, {0, 3}); }

// Two targets --------------------------------------------------------------------------------

void DoubleGateFun::set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                               stream_type stream) {
    if (qubits.size() < 2) throw std::runtime_error("No target qubits.");
    const std::size_t n = qubits.size();
    fields.gate_qubits = target_count;
    fields.control_mask = 0;
    // For qubits {0, 3, 4}, control_mask is 0x1, target_mask0 is 0x8 and target_mask1 is 0x10.
    fields.target_mask0 = bit_of(qubits[n - 2]);
    fields.target_mask1 = bit_of(qubits[n - 1]);
    copy_targets(&qubits[n - 2], 2, runtime, stream);
    for (std::size_t i = 0; i + 2 < n; ++i) fields.control_mask |= bit_of(qubits[i]);
}

void DoubleGateFun::adjoint(std::vector<cplx> &m) const { adjoint_dense(m, 4); }

void CPFun::adjoint(std::vector<cplx> &m) const { conjugate(m, {15}); }

void CUFun::adjoint(std::vector<cplx> &m) const {
    // Swapping entries 11 and 14 transposes the lower-right block; conjugating the four entries
    // completes its adjoint.
    std::swap(m[11], m[14]);
    conjugate(m, {10, 11, 14, 15});
}

// Both entries are overwritten with -i whatever the matrix holds.
void ISWAPFun::adjoint(std::vector<cplx> &m) const { m[6] = m[9] = cplx(0.0, -1.0); }

void ISWAPThetaFun::adjoint(std::vector<cplx> &m) const { conjugate(m, {6, 9}); }

// Dense matrices -----------------------------------------------------------------------------

std::size_t ORACLEFun::matrix_entries() const {
    if (fields.gate_qubits > QCuda::kMaxOracleTargets) throw_oracle_too_large();
    // The matrix is 4^k entries; k = 5 gives 1024.
    return std::size_t(1) << (2 * fields.gate_qubits);
}

void ORACLEFun::adjoint(std::vector<cplx> &m) const { adjoint_dense(m, std::size_t(1) << fields.gate_qubits); }

void ORACLEFun::set_targets(const qubit_list &targets, std::uint64_t control_mask, DeviceRuntime &runtime,
                            stream_type stream) {
    if (targets.empty()) throw std::runtime_error("No target qubits.");
    if (targets.size() > QCuda::kMaxOracleTargets) throw_oracle_too_large();
    fields.gate_qubits = targets.size();
    // Both target masks are cleared; the oracle's targets reach the device only through the qubit
    // buffer.
    fields.target_mask0 = fields.target_mask1 = 0;
    fields.control_mask = control_mask;
    copy_targets(targets.data(), targets.size(), runtime, stream);
}

void ORACLEFun::set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                           stream_type stream) {
    // The targets are the last k entries; entries before them (none for an uncontrolled oracle,
    // where the last k are the first k) are controls, as in the other families.
    if (target_count > qubits.size()) throw std::runtime_error("No target qubits.");
    // For qubits {1, 2, 7} with target_count 2, first is 1, mask is 0x2 and the targets are {2,
    // 7}. A target_count of 0 gives an empty list, which set_targets refuses.
    const std::size_t first = qubits.size() - target_count;
    u64 mask = 0;
    for (std::size_t i = 0; i < first; ++i) mask |= bit_of(qubits[i]);
    set_targets(qubit_list(qubits.begin() + std::ptrdiff_t(first), qubits.end()), mask, runtime, stream);
}

void CORACLEFun::set_controls(const qubit_list &targets, const qubit_list &qubits, DeviceRuntime &runtime,
                              stream_type stream) {
    if (targets.size() > qubits.size()) throw std::runtime_error("No target qubits.");
    u64 mask = 0;
    // Every entry except the last targets.size() entries of `qubits` becomes a control. For
    // targets {4} and qubits {0, 1, 4}, the mask is 0x3. The targets copied are the `targets`
    // argument, not the tail of `qubits`.
    for (std::size_t i = 0; i + targets.size() < qubits.size(); ++i) mask |= bit_of(qubits[i]);
    set_targets(targets, mask, runtime, stream);
}

} // namespace Arvane3
