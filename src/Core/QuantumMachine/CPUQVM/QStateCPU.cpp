#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

#include "Core/QuantumMachine/CPUQVM/DenseKernelsAvx2.h"
#include "Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Random.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace Arvane3 {

namespace {

using cplx = std::complex<double>;

[[noreturn]] void throw_gate_type(GateType kind) {
    throw std::runtime_error("Error: gate type: " + std::to_string(gate_type_value(kind)));
}

/// Conjugate transpose of the dim x dim matrix m, in place.
void adjoint_in_place(std::vector<cplx> &m, std::size_t dim) {
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = r + 1; c < dim; ++c) std::swap(m[r * dim + c], m[c * dim + r]);
    for (std::size_t i = 0; i < dim * dim; ++i) m[i] = std::conj(m[i]);
}

/// Copies `src` into `dst` element by element: one thread below the team floor, otherwise
/// team_thread_count(size) threads.
void parallel_copy(std::vector<cplx> &dst, const std::vector<cplx> &src) {
    const std::size_t size = src.size();
    const cplx *from = src.data();
    cplx *to = dst.data();
    parallel_for(static_cast<std::int64_t>(size), small_gate_thread_count(size, size),
                 [&](std::int64_t first, std::int64_t last) {
                     for (std::int64_t i = first; i < last; ++i) to[i] = from[i];
                 });
}

/// An allocation failure that says how much memory the state of n qubits asks for.
class StateAllocationFailure : public AllocationFailure {
public:
    explicit StateAllocationFailure(std::size_t n) : AllocationFailure(message(n)) {}

private:
    static std::string message(std::size_t n) {
        std::string text = "QStateCPU : cannot allocate the state of " + std::to_string(n) + " qubits: 2^" +
                           std::to_string(n) + " amplitudes of " + std::to_string(sizeof(cplx)) + " bytes = ";
        // 2^n * 16 bytes fits in 64 bits below 60 qubits; above, the exponent n + 4 is summed in
        // 128 bits, since n itself may be close to 2^64.
        text += n < 60 ? std::to_string((std::uint64_t(1) << n) * sizeof(cplx)) + " bytes"
                       : "2^" + decimal_text(static_cast<unsigned __int128>(n) + 4) + " bytes";
        return text;
    }
};

void reset_to_zero_state(std::vector<cplx> &state, std::size_t n) {
    // 2^n amplitudes that cannot be held (nor 2^n computed, from 64 on) are an allocation failure,
    // also where the vector would report its size limit instead.
    if (n >= 64 || (std::size_t(1) << n) > state.max_size()) throw StateAllocationFailure(n);
    try {
        state.assign(std::size_t(1) << n, cplx(0.0, 0.0));
    } catch (const std::bad_alloc &) {
        throw StateAllocationFailure(n);
    }
    state[0] = cplx(1.0, 0.0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One- and two-qubit kernels, and runs of them

namespace {

/// The doubles of a kernel family's numbers (SmallFamily).
std::size_t family_numbers(kernels::SmallFamily family) {
    using kernels::SmallFamily;
    switch (family) {
    case SmallFamily::PHASE: return 2;
    case SmallFamily::DIAGONAL:
    case SmallFamily::REAL:
    case SmallFamily::REAL_IMAG:
    case SmallFamily::ISWAP: return 4;
    case SmallFamily::GENERAL:
    case SmallFamily::SQISWAP:
    case SmallFamily::DIAGONAL2: return 8;
    case SmallFamily::GENERAL2: return 32;
    default: return 0;
    }
}

void run_small_kernel(kernels::SmallFamily family, double *a, const kernels::GateSite &site, const double *u) {
    if (has_avx2_fma()) kernels::apply_small_avx2(family, a, site, u);
    else kernels::apply_small_scalar(family, a, site, u);
}

/// Gates kept for one pass over the state: about this many amplitude updates (a gate on 2^24
/// amplitudes takes some 20-50 ms on one thread), so that an interrupt is still seen soon.
constexpr std::uint64_t kept_gate_work = std::uint64_t(1) << 24;

} // namespace

std::size_t gate_block_qubits(std::size_t n) {
    if (n < 6 || n >= 24) return 0;
    if ((std::uint64_t(1) << n) < small_gate_team_floor()) return 0;
    return std::min<std::size_t>(14, n - 4);
}

void QStateCPU<double>::open_gate_run() { ++m_gate_runs; }

void QStateCPU<double>::close_gate_run() {
    if (m_gate_runs == 0 || --m_gate_runs > 0) return;
    apply_kept_gates();
}

void QStateCPU<double>::small_gate(kernels::SmallFamily family, std::size_t q0, std::size_t q1, std::size_t k,
                                   std::uint64_t mask, const double *u) {
    std::uint64_t targets = std::uint64_t(1) << q0;
    if (k == 2) targets |= std::uint64_t(1) << q1;
    if (mask & targets) return;  // a control that is also a target is never set in a group
    const std::size_t n = m_qubit_num;
    const std::uint64_t bits = mask | targets;
    std::size_t fixed[64];
    std::size_t count = 0;
    for (std::size_t b = 0; b < n; ++b)
        if ((bits >> b) & 1u) fixed[count++] = b;
    if (m_gate_runs > 0) {
        const std::size_t b = gate_block_qubits(n);
        if (b > 0 && (bits >> b) == 0) {
            if (!m_kept.empty() && m_kept_block != b) apply_kept_gates();
            KeptGate &g = m_kept.emplace_back();
            g.family = family;
            g.q0 = q0;
            g.q1 = q1;
            g.mask = mask;
            g.fixed_count = count;  // at most b <= 14 bits, all below b
            std::copy(fixed, fixed + count, g.fixed);
            std::copy(u, u + family_numbers(family), g.u);
            m_kept_block = b;
            if ((std::uint64_t(m_kept.size()) << n) >= kept_gate_work) apply_kept_gates();
            return;
        }
    }
    apply_kept_gates();
    const std::uint64_t groups = std::uint64_t(1) << (n - count);
    const int threads = static_cast<int>(small_gate_thread_count(groups << k, groups));
    const kernels::GateSite site{n, q0, q1, mask, fixed, count, threads};
    run_small_kernel(family, reinterpret_cast<double *>(m_state.data()), site, u);
}

void QStateCPU<double>::apply_kept_gates() {
    if (m_kept.empty()) return;
    struct Forget {
        std::vector<KeptGate> &kept;
        ~Forget() { kept.clear(); }
    } forget{m_kept};
    const std::size_t n = m_qubit_num, b = m_kept_block;
    double *const a = reinterpret_cast<double *>(m_state.data());
    const KeptGate *const gates = m_kept.data();
    const std::size_t count = m_kept.size();
    // Block c holds amplitudes [c 2^b, (c + 1) 2^b); every kept gate's groups lie inside one block,
    // where they are the groups of the same gate on a state of b qubits.
    auto block = [&](std::int64_t c) {
        double *const at = a + (static_cast<std::uint64_t>(c) << (b + 1));
        for (std::size_t i = 0; i < count; ++i) {
            const KeptGate &g = gates[i];
            const kernels::GateSite site{b, g.q0, g.q1, g.mask, g.fixed, g.fixed_count, 1};
            run_small_kernel(g.family, at, site, g.u);
        }
    };
    const std::size_t threads = small_gate_thread_count(std::uint64_t(1) << n, std::uint64_t(1) << (n - 1));
    team_chunks(std::int64_t(1) << (n - b), threads, threads, block);
}

/// A 2x2 matrix (dagger already applied) by the cheapest family that computes it: diagonal, real,
/// real diagonal with imaginary off-diagonal (RX), or general.
void QStateCPU<double>::one_qubit_matrix(std::size_t q, std::uint64_t mask, const cplx *u) {
    using kernels::SmallFamily;
    if (u[1] == cplx(0.0, 0.0) && u[2] == cplx(0.0, 0.0)) {
        const cplx d[2] = {u[0], u[3]};
        small_gate(SmallFamily::DIAGONAL, q, q, 1, mask, d);
    } else if (u[0].imag() == 0.0 && u[1].imag() == 0.0 && u[2].imag() == 0.0 && u[3].imag() == 0.0) {
        const double r[4] = {u[0].real(), u[1].real(), u[2].real(), u[3].real()};
        small_gate(SmallFamily::REAL, q, q, 1, mask, r);
    } else if (u[0].imag() == 0.0 && u[1].real() == 0.0 && u[2].real() == 0.0 && u[3].imag() == 0.0) {
        const double r[4] = {u[0].real(), u[1].imag(), u[2].imag(), u[3].real()};
        small_gate(SmallFamily::REAL_IMAG, q, q, 1, mask, r);
    } else {
        small_gate(SmallFamily::GENERAL, q, q, 1, mask, u);
    }
}

// ---------------------------------------------------------------------------------------------
// Initialisation

void QStateCPU<double>::init_state() {
    apply_kept_gates();
    if (!m_has_init_state) {
        reset_to_zero_state(m_state, m_qubit_num);
        return;
    }
    const std::size_t size = m_init_state.size();
    const auto stored_qubits = static_cast<std::size_t>(std::log2(static_cast<double>(size)));
    if (m_qubit_num > stored_qubits) {
        ARVANE_ERROR_AND_THROW_AT("QStateCPU", 217, std::runtime_error, "init_state qubits num error.");
    }
    m_state.resize(size);
    m_qubit_num = stored_qubits;
    parallel_copy(m_state, m_init_state);
}

void QStateCPU<double>::init_state(std::size_t n, const state_type &state) {
    apply_kept_gates();
    if (state.empty()) {
        m_qubit_num = n;
        reset_to_zero_state(m_state, n);
        m_has_init_state = false;
        return;
    }
    // Validate before anything changes, so a refused state leaves the stored one intact.
    if (n >= 64 || state.size() != (std::size_t(1) << n)) throw std::runtime_error("Error: init_state size.");
    m_qubit_num = n;
    m_init_state.resize(state.size());
    m_has_init_state = true;
    parallel_copy(m_init_state, state);
    m_state.resize(state.size());
    parallel_copy(m_state, m_init_state);
}

void QStateCPU<double>::adopt_state(std::size_t n, state_type &&state) {
    apply_kept_gates();
    if (n >= 64 || state.size() != (std::size_t(1) << n)) throw std::runtime_error("Error: init_state size.");
    m_qubit_num = n;
    m_has_init_state = false;
    state_type().swap(m_init_state);
    m_state = std::move(state);
}

// ---------------------------------------------------------------------------------------------
// Checks

std::uint64_t QStateCPU<double>::check_qubits(const qubit_list &targets, const qubit_list &controls) const {
    const std::size_t n = m_qubit_num;
    if (n >= 64 || m_state.size() != (std::size_t(1) << n)) throw std::runtime_error("State is not initialised.");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i] >= n) throw std::runtime_error("Qubit index out of range.");
        for (std::size_t j = 0; j < i; ++j)
            if (targets[j] == targets[i]) throw std::runtime_error("Repeated qubit positions found.");
    }
    std::uint64_t mask = 0;
    for (std::size_t c : controls) {
        if (c >= n) throw std::runtime_error("Qubit index out of range.");
        mask |= std::uint64_t(1) << c;
    }
    return mask;
}

void QStateCPU<double>::check_matrix(const state_type &matrix, std::size_t targets) const {
    if (targets >= 32 || matrix.size() < (std::size_t(1) << (2 * targets)))
        throw std::runtime_error("Gate matrix size error.");
}

// ---------------------------------------------------------------------------------------------
// One target

void QStateCPU<double>::apply_single_gate(std::size_t qubit, state_type &matrix, bool dagger, GateType kind) {
    dispatch_single(qubit, check_qubits({qubit}, {}), matrix, dagger, kind);
}

void QStateCPU<double>::apply_controlled_single_gate(std::size_t qubit, const qubit_list &controls,
                                                     state_type &matrix, bool dagger, GateType kind) {
    dispatch_single(qubit, check_qubits({qubit}, controls), matrix, dagger, kind);
}

void QStateCPU<double>::dispatch_single(std::size_t q, std::uint64_t mask, state_type &m, bool dagger,
                                        GateType kind) {
    using kernels::SmallFamily;
    auto run = [&](SmallFamily family, const cplx *u = nullptr) {
        small_gate(family, q, q, 1, mask, u);
    };
    switch (kind) {
    case GateType::I:
    case GateType::BARRIER:
    case GateType::ECHO: return;
    case GateType::X: run(SmallFamily::X); return;
    case GateType::Y: run(SmallFamily::Y); return;
    case GateType::Z: run(SmallFamily::Z); return;
    case GateType::H: run(SmallFamily::H); return;
    case GateType::S: run(dagger ? SmallFamily::SDG : SmallFamily::S); return;
    case GateType::T:
    case GateType::P:
    case GateType::U1:
        check_matrix(m, 1);
        if (dagger) m[3] = std::conj(m[3]);
        run(SmallFamily::PHASE, &m[3]);
        return;
    case GateType::Z1:
    case GateType::RZ: {
        check_matrix(m, 1);
        if (dagger) {
            m[0] = std::conj(m[0]);
            m[3] = std::conj(m[3]);
        }
        const cplx d[2] = {m[0], m[3]};
        run(SmallFamily::DIAGONAL, d);
        return;
    }
    case GateType::P0:
    case GateType::P1:
    case GateType::X1:
    case GateType::Y1:
    case GateType::RX:
    case GateType::RY:
    case GateType::RPHI:
    case GateType::U2:
    case GateType::U3:
    case GateType::U4:
    case GateType::ORACLE:
        check_matrix(m, 1);
        if (dagger) adjoint_in_place(m, 2);
        one_qubit_matrix(q, mask, m.data());
        return;
    default: throw_gate_type(kind);
    }
}

// ---------------------------------------------------------------------------------------------
// Two targets

void QStateCPU<double>::apply_double_gate(std::size_t q0, std::size_t q1, state_type &matrix, bool dagger,
                                          GateType kind) {
    dispatch_double(q0, q1, check_qubits({q0, q1}, {}), matrix, dagger, kind);
}

void QStateCPU<double>::apply_controlled_double_gate(std::size_t q0, std::size_t q1, const qubit_list &controls,
                                                     state_type &matrix, bool dagger, GateType kind) {
    dispatch_double(q0, q1, check_qubits({q0, q1}, controls), matrix, dagger, kind);
}

void QStateCPU<double>::dispatch_double(std::size_t q0, std::size_t q1, std::uint64_t mask, state_type &m,
                                        bool dagger, GateType kind) {
    using kernels::SmallFamily;
    const std::uint64_t b0 = std::uint64_t(1) << q0;
    auto run = [&](SmallFamily family, const cplx *u = nullptr) {
        small_gate(family, q0, q1, 2, mask, u);
    };
    // The kinds that act on q1 only where q0 is 1 run as one-target kernels on q1 with q0 among
    // the controls. A control that is also a target is never set in a group: nothing changes.
    const bool control_on_target = (mask & (b0 | (std::uint64_t(1) << q1))) != 0;
    auto run_on_q1 = [&](SmallFamily family, const cplx *u = nullptr) {
        if (!control_on_target) small_gate(family, q1, q1, 1, mask | b0, u);
    };
    switch (kind) {
    case GateType::CNOT: run_on_q1(SmallFamily::X); return;
    case GateType::CZ: run_on_q1(SmallFamily::Z); return;
    case GateType::SWAP: run(SmallFamily::SWAP); return;
    case GateType::CU: {
        check_matrix(m, 2);
        if (dagger) {
            m[10] = std::conj(m[10]);
            m[15] = std::conj(m[15]);
            std::swap(m[11], m[14]);
            m[11] = std::conj(m[11]);
            m[14] = std::conj(m[14]);
        }
        const cplx block[4] = {m[10], m[11], m[14], m[15]};
        run_on_q1(SmallFamily::GENERAL, block);
        return;
    }
    case GateType::CP:
        check_matrix(m, 2);
        if (dagger) m[15] = std::conj(m[15]);
        run_on_q1(SmallFamily::PHASE, &m[15]);
        return;
    case GateType::ISWAP: {
        check_matrix(m, 2);
        if (dagger) m[6] = m[9] = cplx(0.0, -1.0);
        const cplx u[2] = {m[6], m[9]};
        run(SmallFamily::ISWAP, u);
        return;
    }
    case GateType::SQISWAP: {
        check_matrix(m, 2);
        if (dagger) {
            m[6] = std::conj(m[6]);
            m[9] = std::conj(m[9]);
        }
        const cplx u[4] = {m[5], m[6], m[9], m[10]};
        run(SmallFamily::SQISWAP, u);
        return;
    }
    case GateType::P00:
    case GateType::P11:
    case GateType::MS:
    case GateType::RYY:
    case GateType::RXX:
    case GateType::RZZ:
    case GateType::RZX:
    case GateType::ORACLE: {
        check_matrix(m, 2);
        if (dagger) adjoint_in_place(m, 4);
        bool diagonal = true;
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t c = 0; c < 4; ++c)
                if (r != c && m[r * 4 + c] != cplx(0.0, 0.0)) diagonal = false;
        if (diagonal) {
            const cplx d[4] = {m[0], m[5], m[10], m[15]};
            run(SmallFamily::DIAGONAL2, d);
        } else {
            run(SmallFamily::GENERAL2, m.data());
        }
        return;
    }
    default: throw_gate_type(kind);
    }
}

// ---------------------------------------------------------------------------------------------
// Dense gates

void QStateCPU<double>::apply_oracle(qubit_list &targets, state_type &matrix, bool dagger, GateType kind) {
    const std::uint64_t mask = check_qubits(targets, {});
    apply_dense(targets, mask, false, matrix, dagger, kind);
}

void QStateCPU<double>::apply_controlled_oracle(qubit_list &targets, const qubit_list &controls,
                                                state_type &matrix, bool dagger, GateType kind) {
    const std::uint64_t mask = check_qubits(targets, controls);
    apply_dense(targets, mask, true, matrix, dagger, kind);
}

void QStateCPU<double>::apply_dense(qubit_list &targets, std::uint64_t mask, bool controlled, state_type &matrix,
                                    bool dagger, GateType kind) {
    apply_kept_gates();
    const std::size_t k = targets.size();
    if (k == 0) throw std::runtime_error("No target qubits.");
    check_matrix(matrix, k);
    const std::size_t dim = std::size_t(1) << k;

    // The qubit that each bit of the caller's matrix index belongs to.
    qubit_list qubit_of_bit(targets);
    if (kind != GateType::ORACLE) std::reverse(qubit_of_bit.begin(), qubit_of_bit.end());
    std::sort(targets.begin(), targets.end());

    // Re-express the matrix with bit j of its index on the j-th lowest target (skipped when the
    // caller's layout already is that one).
    const cplx *u = matrix.data();
    std::vector<cplx> reordered;
    if (qubit_of_bit != targets) {
        std::vector<std::size_t> to_ascending(dim, 0);
        for (std::size_t b = 0; b < k; ++b) {
            const auto rank = static_cast<std::size_t>(
                std::lower_bound(targets.begin(), targets.end(), qubit_of_bit[b]) - targets.begin());
            for (std::size_t i = 0; i < dim; ++i)
                if ((i >> b) & 1u) to_ascending[i] |= std::size_t(1) << rank;
        }
        reordered.resize(dim * dim);
        for (std::size_t r = 0; r < dim; ++r)
            for (std::size_t c = 0; c < dim; ++c)
                reordered[to_ascending[r] * dim + to_ascending[c]] = matrix[r * dim + c];
        u = reordered.data();
    }

    const bool fused_size = k >= 3 && k <= 5;
    if (fused_size && !controlled && has_avx2_fma()) {
        apply_dense_avx(reinterpret_cast<double *>(m_state.data()), targets.data(), k,
                        reinterpret_cast<const double *>(u), dagger, m_qubit_num);
        return;
    }
    std::vector<cplx> adjusted;
    if (dagger) {
        adjusted.assign(u, u + dim * dim);
        adjoint_in_place(adjusted, dim);
        u = adjusted.data();
    }
    if (fused_size)
        kernels::dense_fused(m_state.data(), m_qubit_num, targets.data(), k, mask, u);
    else
        kernels::dense_general(m_state.data(), m_qubit_num, targets.data(), k, mask, u);
}

// ---------------------------------------------------------------------------------------------
// Measurement and expectation

namespace {

// The loops of measure and get_expectation_value do a few flops per amplitude, far less than a
// gate kernel, and a noisy run calls them for every qubit and channel of every shot: a team
// pays only from this many iterations on. Measured on an 8-core machine shared with other
// work, a measurement (weight sum and collapse) took 0.04-0.4 ms on one thread up to 2^17
// pairs but 4-30 ms with a team of 4 or 8 threads, whose start stalls while the cores are busy;
// the team caught up near 2^20 pairs.
constexpr std::size_t kLightLoopSerialLimit = std::size_t(1) << 18;

/// Sum over the amplitudes whose bit q is 0 of |a|^2, in ascending index order when serial.
double zero_branch_weight(const cplx *a, std::uint64_t pairs, std::size_t q, int threads) {
    double p0 = 0.0;
    if (threads <= 1) {
        const std::uint64_t step = std::uint64_t(1) << q;
        for (std::uint64_t base = 0; base < 2 * pairs; base += 2 * step)
            for (std::uint64_t j = base; j < base + step; ++j) p0 += std::norm(a[j]);
        return p0;
    }
    return sum_in_parts<double>(static_cast<std::int64_t>(pairs), static_cast<std::size_t>(threads),
                                [&](double &sum, std::int64_t i) {
                                    sum += std::norm(a[state_index::insert_zero_bit(std::uint64_t(i), q)]);
                                });
}

/// The sum of term(g) over the groups g: in ascending order on one thread, or in `threads` parts
/// (sum_in_parts), whatever number of threads computes them. The serial case opens no region at all (a region of one thread inside a team still
/// costs about a microsecond).
template <class Term>
double sum_over_groups(std::uint64_t groups, int threads, const Term &term) {
    double sum = 0.0;
    if (threads <= 1) {
        for (std::uint64_t g = 0; g < groups; ++g) sum += term(g);
        return sum;
    }
    return sum_in_parts<double>(static_cast<std::int64_t>(groups), static_cast<std::size_t>(threads),
                                [&](double &acc, std::int64_t g) { acc += term(std::uint64_t(g)); });
}

} // namespace

bool QStateCPU<double>::amplitudes_finite() {
    apply_kept_gates();
    // The real and imaginary parts in turn: a part is finite exactly when its magnitude is at
    // most the largest double (NaN compares false). No sum, so the loop vectorises.
    const double *parts = reinterpret_cast<const double *>(m_state.data());
    const auto count = static_cast<std::int64_t>(2 * m_state.size());
    const auto all_finite = [parts](std::int64_t first, std::int64_t last) {
        bool finite = true;
        for (std::int64_t i = first; i < last; ++i) finite &= std::abs(parts[i]) <= std::numeric_limits<double>::max();
        return finite;
    };
    const int threads = static_cast<int>(omp_thread_count(m_state.size(), kLightLoopSerialLimit));
    if (threads <= 1) return all_finite(0, count);
    return sum_ranges_in_parts<std::int64_t>(count, static_cast<std::size_t>(threads),
                                             [&](std::int64_t &not_finite, std::int64_t first, std::int64_t last) {
                                                 not_finite += all_finite(first, last) ? 0 : 1;
                                             }) == 0;
}

bool QStateCPU<double>::measure(std::size_t qubit) {
    apply_kept_gates();
    check_qubits({qubit}, {});
    const std::uint64_t pairs = std::uint64_t(1) << (m_qubit_num - 1);
    const std::uint64_t step = std::uint64_t(1) << qubit;
    cplx *a = m_state.data();
    const int threads = static_cast<int>(omp_thread_count(pairs, kLightLoopSerialLimit));

    const double p0 = zero_branch_weight(a, pairs, qubit, threads);

    const bool one = measured_one(p0, uniform_real(0.0, 1.0));

    const double scale = one ? 1.0 / std::sqrt(1.0 - p0) : 1.0 / std::sqrt(p0);
    // Within each run of 2^q pairs the kept and the cleared amplitudes are two contiguous blocks.
    const std::uint64_t kept = one ? step : 0, cleared = one ? 0 : step;
    const auto runs = static_cast<std::int64_t>(pairs >> qubit);
    if (threads <= 1) {
        for (std::int64_t r = 0; r < runs; ++r) {
            const std::uint64_t base = std::uint64_t(r) << (qubit + 1);
            for (std::uint64_t j = 0; j < step; ++j) {
                a[base + kept + j] *= scale;
                a[base + cleared + j] = 0.0;
            }
        }
        return one;
    }
    parallel_for(static_cast<std::int64_t>(pairs), part_team_size(std::size_t(threads), 2 * pairs),
                 [&](std::int64_t first, std::int64_t last) {
                     for (auto i = static_cast<std::uint64_t>(first); i < static_cast<std::uint64_t>(last); ++i) {
                         const std::uint64_t zero = state_index::insert_zero_bit(i, qubit);
                         a[zero + kept] *= scale;
                         a[zero + cleared] = 0.0;
                     }
                 });
    return one;
}

double QStateCPU<double>::squared_norm() {
    apply_kept_gates();
    const cplx *a = m_state.data();
    const int threads = static_cast<int>(omp_thread_count(m_state.size(), kLightLoopSerialLimit));
    return sum_over_groups(m_state.size(), threads, [a](std::uint64_t i) { return std::norm(a[i]); });
}

void QStateCPU<double>::scale_amplitudes(double factor) {
    apply_kept_gates();
    cplx *a = m_state.data();
    const auto count = static_cast<std::int64_t>(m_state.size());
    const auto scale = [a, factor](std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i) a[i] *= factor;
    };
    const auto threads = omp_thread_count(m_state.size(), kLightLoopSerialLimit);
    if (threads <= 1) {
        scale(0, count);
        return;
    }
    parallel_for(count, part_team_size(threads, m_state.size()), scale);
}

double QStateCPU<double>::get_expectation_value(qubit_list qubits, const state_type &matrix) {
    if (qubits.size() != 1 && qubits.size() != 2) {
        ARVANE_ERROR_AND_THROW_AT("QStateCPU", 1793, std::runtime_error, "get_expectation_value error");
    }
    // The squared norm of the matrix applied to the state, computed group by group without a
    // copy of the state: one group is the 2 (or 4) amplitudes the matrix mixes. Bit 0 of the
    // matrix index is qubits[0], bit 1 is qubits[1].
    check_qubits(qubits, {});
    check_matrix(matrix, qubits.size());
    apply_kept_gates();
    const cplx *a = m_state.data();
    const cplx *m = matrix.data();
    const std::uint64_t groups = std::uint64_t(1) << (m_qubit_num - qubits.size());
    const int threads = static_cast<int>(omp_thread_count(groups, kLightLoopSerialLimit));
    if (qubits.size() == 1) {
        const std::size_t q = qubits[0];
        const std::uint64_t step = std::uint64_t(1) << q;
        return sum_over_groups(groups, threads, [&](std::uint64_t g) {
            const std::uint64_t i0 = state_index::insert_zero_bit(g, q);
            const cplx v0 = a[i0], v1 = a[i0 + step];
            return std::norm(kernels::mul(m[0], v0) + kernels::mul(m[1], v1)) +
                   std::norm(kernels::mul(m[2], v0) + kernels::mul(m[3], v1));
        });
    }
    const std::size_t sorted[2] = {std::min(qubits[0], qubits[1]), std::max(qubits[0], qubits[1])};
    const std::uint64_t off[4] = {0, std::uint64_t(1) << qubits[0], std::uint64_t(1) << qubits[1],
                                  (std::uint64_t(1) << qubits[0]) | (std::uint64_t(1) << qubits[1])};
    return sum_over_groups(groups, threads, [&](std::uint64_t g) {
        const std::uint64_t base = state_index::insert_zero_bits(g, sorted, 2);
        const cplx v[4] = {a[base + off[0]], a[base + off[1]], a[base + off[2]], a[base + off[3]]};
        double part = 0.0;
        for (int r = 0; r < 4; ++r) {
            cplx out = 0.0;
            for (int c = 0; c < 4; ++c) out += kernels::mul(m[r * 4 + c], v[c]);
            part += std::norm(out);
        }
        return part;
    });
}

} // namespace Arvane3
