#pragma once
// The device side of the GPU backend: plain gate functors whose math compiles both for the
// device (by nvcc, inside the kernels) and for the host (inside the emulated devices and the
// tests). Nothing here uses virtual functions, the CUDA runtime or the standard library beyond
// fixed-width integers: a functor is a block of plain data copied by value into every launch.
//
// Index conventions:
// - Bit q of a global amplitude index is the value of qubit q.
// - A gate on k targets acts on groups of 2^k amplitudes whose indices agree outside the targets.
//   Group g's base index is g with a 0 bit inserted at every target position, in ascending order
//   of position.
// - Within a group, member j is the amplitude whose target bits spell j with the FIRST listed
//   target as the most significant bit (two targets: j = 2 * bit(first) + bit(second)); the gate
//   matrices are row-major in that order.
// - A group is changed only when its base index has every bit of `control_mask` set.
// - On a state split over several devices each device holds one contiguous slice; a functor
//   reaches any amplitude through its device's copy of the slice table, and a device applies
//   exactly the groups whose base index lies in its own slice, so every group is applied once.
#include <cstdint>

#if defined(__CUDACC__)
#define TESSEL_HD __host__ __device__ __forceinline__
#else
#define TESSEL_HD inline
#endif

namespace Arvane3 {
namespace QCuda {

using u64 = std::uint64_t;

/// A complex double laid out as std::complex<double> (real part first).
struct cplx_t {
    double re;
    double im;
};

TESSEL_HD cplx_t operator+(cplx_t a, cplx_t b) { return {a.re + b.re, a.im + b.im}; }
TESSEL_HD cplx_t operator*(cplx_t a, cplx_t b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
TESSEL_HD cplx_t operator*(double s, cplx_t a) { return {s * a.re, s * a.im}; }
TESSEL_HD cplx_t negate(cplx_t a) { return {-a.re, -a.im}; }
TESSEL_HD cplx_t times_i(cplx_t a) { return {-a.im, a.re}; }
TESSEL_HD cplx_t times_minus_i(cplx_t a) { return {a.im, -a.re}; }
TESSEL_HD double norm2(cplx_t a) { return a.re * a.re + a.im * a.im; }

/// 1 / sqrt(2).
constexpr double kSqrt2 = 0.7071067811865476;

/// One entry of a device's slice table (32 bytes): the slice of `size` amplitudes starting at
/// global index `offset`, its data on its own device, and the next entry of the same table
/// (null in the last one).
struct device_data_ptr {
    u64 size;
    u64 offset;
    cplx_t *data;
    device_data_ptr *next;
};
static_assert(sizeof(device_data_ptr) == 32, "slice table entries are 32 bytes");

/// Largest matrix and qubit list the device buffers hold.
constexpr u64 kMatrixBufferEntries = 1024;
constexpr u64 kQubitBufferEntries = 64;
/// Most targets of a dense matrix that fits the matrix buffer (4^5 = 1024 entries).
constexpr u64 kMaxOracleTargets = 5;

/// Everything a kernel reads: the masks and counts set per gate on the host, and the device
/// pointers bound once per device.
struct FunData {
    u64 control_mask = 0;
    u64 target_mask0 = 0;  // first target (the only one of the one-target family)
    u64 target_mask1 = 0;  // second target (two-target family)
    u64 gate_qubits = 0;   // number of targets k
    bool is_dagger = false;
    bool outcome = false;  // collapse: keep the outcome-1 half
    double scale = 0.0;    // collapse: factor of the kept half
    device_data_ptr *device_table = nullptr;  // this device's slice table (several devices)
    cplx_t *state = nullptr;                  // the whole state (one device)
    cplx_t *matrix = nullptr;                 // matrix buffer, kMatrixBufferEntries entries
    u64 *qubits = nullptr;                    // qubit buffer, kQubitBufferEntries entries
    u64 slice_begin = 0;                      // this device's slice [begin, end), global indices
    u64 slice_end = 0;
};

/// g with a 0 bit inserted at the position of the single bit `bit`.
TESSEL_HD u64 insert_zero(u64 g, u64 bit) {
    const u64 low = bit - 1;
    return ((g & ~low) << 1) | (g & low);
}

/// g with 0 bits inserted at every set bit of `mask`, in ascending order.
TESSEL_HD u64 insert_zeros(u64 g, u64 mask) {
    while (mask != 0) {
        const u64 bit = mask & (~mask + 1);
        g = insert_zero(g, bit);
        mask ^= bit;
    }
    return g;
}

/// The amplitude with global index i: directly on one device, through the slice table on
/// several. The table's slices are contiguous and in order.
template <bool Multi>
TESSEL_HD cplx_t &amplitude(const FunData &d, u64 i) {
    if constexpr (Multi) {
        const device_data_ptr *e = d.device_table;
        while (i - e->offset >= e->size && e->next != nullptr) e = e->next;
        return e->data[i - e->offset];
    } else {
        return d.state[i];
    }
}

// ---------------------------------------------------------------------------------------------
// One-target family. a0 / a1: the group's amplitudes with the target bit clear / set.

struct SingleTarget {
    FunData d;
    TESSEL_HD u64 insert(u64 g) const { return insert_zero(g, d.target_mask0); }
    template <bool Multi, class Op>
    TESSEL_HD void pair(u64 base, Op op) const {
        cplx_t &a0 = amplitude<Multi>(d, base);
        cplx_t &a1 = amplitude<Multi>(d, base | d.target_mask0);
        op(a0, a1);
    }
};

/// General 2x2 matrix from the buffer.
struct SingleGateFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t *m = d.matrix;
        pair<Multi>(base, [m](cplx_t &a0, cplx_t &a1) {
            const cplx_t v0 = a0, v1 = a1;
            a0 = m[0] * v0 + m[1] * v1;
            a1 = m[2] * v0 + m[3] * v1;
        });
    }
};

struct XFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        pair<Multi>(base, [](cplx_t &a0, cplx_t &a1) {
            const cplx_t t = a0;
            a0 = a1;
            a1 = t;
        });
    }
};

struct YFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        pair<Multi>(base, [](cplx_t &a0, cplx_t &a1) {
            const cplx_t v0 = a0;
            a0 = times_minus_i(a1);
            a1 = times_i(v0);
        });
    }
};

struct ZFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        pair<Multi>(base, [](cplx_t &, cplx_t &a1) { a1 = negate(a1); });
    }
};

struct SFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const bool dagger = d.is_dagger;
        pair<Multi>(base, [dagger](cplx_t &, cplx_t &a1) { a1 = dagger ? times_minus_i(a1) : times_i(a1); });
    }
};

struct HFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        pair<Multi>(base, [](cplx_t &a0, cplx_t &a1) {
            const cplx_t v0 = a0, v1 = a1;
            a0 = kSqrt2 * (v0 + v1);
            a1 = kSqrt2 * (v0 + negate(v1));
        });
    }
};

/// diag(1, M[3]): T, U1 and P.
struct U1Fun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t m3 = d.matrix[3];
        pair<Multi>(base, [m3](cplx_t &, cplx_t &a1) { a1 = m3 * a1; });
    }
};
struct PFun : U1Fun {};

/// diag(M[0], M[3]): RZ and Z1.
struct RZFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t m0 = d.matrix[0], m3 = d.matrix[3];
        pair<Multi>(base, [m0, m3](cplx_t &a0, cplx_t &a1) {
            a0 = m0 * a0;
            a1 = m3 * a1;
        });
    }
};

/// |a|^2 of the group's amplitude with the target bit clear (the probability of outcome 0). The
/// other amplitude of the group adds 0 times its |a|^2: nothing on a state of finite amplitudes,
/// but NaN when any amplitude of the state is NaN or infinite, also one that the collapse would
/// clear, so that the host draws no outcome from such a state.
struct MeasureFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD double probability(u64 g) const {
        const u64 base = insert(g);
        return norm2(amplitude<Multi>(d, base)) + 0.0 * norm2(amplitude<Multi>(d, base | d.target_mask0));
    }
};

/// Collapse onto `outcome` and rescale the kept half by `scale`.
struct NormlizeFun : SingleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const bool one = d.outcome;
        const double s = d.scale;
        pair<Multi>(base, [one, s](cplx_t &a0, cplx_t &a1) {
            if (one) {
                a0 = {0.0, 0.0};
                a1 = s * a1;
            } else {
                a0 = s * a0;
                a1 = {0.0, 0.0};
            }
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Two-target family. a[j], j = 2 * bit(first target) + bit(second target).

struct DoubleTarget {
    FunData d;
    TESSEL_HD u64 insert(u64 g) const { return insert_zeros(g, d.target_mask0 | d.target_mask1); }
    template <bool Multi, class Op>
    TESSEL_HD void quad(u64 base, Op op) const {
        cplx_t &a0 = amplitude<Multi>(d, base);
        cplx_t &a1 = amplitude<Multi>(d, base | d.target_mask1);
        cplx_t &a2 = amplitude<Multi>(d, base | d.target_mask0);
        cplx_t &a3 = amplitude<Multi>(d, base | d.target_mask0 | d.target_mask1);
        op(a0, a1, a2, a3);
    }
};

/// General 4x4 matrix from the buffer.
struct DoubleGateFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t *m = d.matrix;
        quad<Multi>(base, [m](cplx_t &a0, cplx_t &a1, cplx_t &a2, cplx_t &a3) {
            const cplx_t v0 = a0, v1 = a1, v2 = a2, v3 = a3;
            a0 = m[0] * v0 + m[1] * v1 + m[2] * v2 + m[3] * v3;
            a1 = m[4] * v0 + m[5] * v1 + m[6] * v2 + m[7] * v3;
            a2 = m[8] * v0 + m[9] * v1 + m[10] * v2 + m[11] * v3;
            a3 = m[12] * v0 + m[13] * v1 + m[14] * v2 + m[15] * v3;
        });
    }
};

struct CNOTFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        quad<Multi>(base, [](cplx_t &, cplx_t &, cplx_t &a2, cplx_t &a3) {
            const cplx_t t = a2;
            a2 = a3;
            a3 = t;
        });
    }
};

struct CZFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        quad<Multi>(base, [](cplx_t &, cplx_t &, cplx_t &, cplx_t &a3) { a3 = negate(a3); });
    }
};

struct SWAPFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        quad<Multi>(base, [](cplx_t &, cplx_t &a1, cplx_t &a2, cplx_t &) {
            const cplx_t t = a1;
            a1 = a2;
            a2 = t;
        });
    }
};

/// diag(1, 1, 1, M[15]).
struct CPFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t m15 = d.matrix[15];
        quad<Multi>(base, [m15](cplx_t &, cplx_t &, cplx_t &, cplx_t &a3) { a3 = m15 * a3; });
    }
};

/// Identity where the first target is 0, the block [[M10, M11], [M14, M15]] where it is 1.
struct CUFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t *m = d.matrix;
        const cplx_t m10 = m[10], m11 = m[11], m14 = m[14], m15 = m[15];
        quad<Multi>(base, [=](cplx_t &, cplx_t &, cplx_t &a2, cplx_t &a3) {
            const cplx_t v2 = a2, v3 = a3;
            a2 = m10 * v2 + m11 * v3;
            a3 = m14 * v2 + m15 * v3;
        });
    }
};

/// a1 <- M[6] a2, a2 <- M[9] a1.
struct ISWAPFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t m6 = d.matrix[6], m9 = d.matrix[9];
        quad<Multi>(base, [m6, m9](cplx_t &, cplx_t &a1, cplx_t &a2, cplx_t &) {
            const cplx_t v1 = a1;
            a1 = m6 * a2;
            a2 = m9 * v1;
        });
    }
};

/// The middle block [[M5, M6], [M9, M10]] on a1 and a2.
struct ISWAPThetaFun : DoubleTarget {
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const cplx_t m5 = d.matrix[5], m6 = d.matrix[6], m9 = d.matrix[9], m10 = d.matrix[10];
        quad<Multi>(base, [=](cplx_t &, cplx_t &a1, cplx_t &a2, cplx_t &) {
            const cplx_t v1 = a1, v2 = a2;
            a1 = m5 * v1 + m6 * v2;
            a2 = m9 * v1 + m10 * v2;
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Dense matrices on k <= kMaxOracleTargets targets listed in the qubit buffer (first listed =
// most significant bit of the member index).

struct ORACLEFun {
    FunData d;
    TESSEL_HD u64 targets_mask() const {
        u64 mask = 0;
        for (u64 t = 0; t < d.gate_qubits; ++t) mask |= u64(1) << (d.qubits[t] & 63);
        return mask;
    }
    TESSEL_HD u64 insert(u64 g) const { return insert_zeros(g, targets_mask()); }
    template <bool Multi>
    TESSEL_HD void apply(u64 base) const {
        const u64 k = d.gate_qubits;
        const u64 dim = u64(1) << k;
        u64 index[u64(1) << kMaxOracleTargets];
        cplx_t v[u64(1) << kMaxOracleTargets];
        for (u64 j = 0; j < dim; ++j) {
            u64 i = base;
            for (u64 t = 0; t < k; ++t)
                if ((j >> (k - 1 - t)) & 1) i |= u64(1) << (d.qubits[t] & 63);
            index[j] = i;
            v[j] = amplitude<Multi>(d, i);
        }
        for (u64 r = 0; r < dim; ++r) {
            cplx_t sum = {0.0, 0.0};
            for (u64 c = 0; c < dim; ++c) sum = sum + d.matrix[r * dim + c] * v[c];
            amplitude<Multi>(d, index[r]) = sum;
        }
    }
};

/// ORACLEFun under the controls of `control_mask`.
struct CORACLEFun : ORACLEFun {};

// ---------------------------------------------------------------------------------------------
// What one kernel thread does with its group index, on one device (Multi false) or on a state
// split over several devices (Multi true).

template <class F, bool Multi>
TESSEL_HD void run_group(const F &f, u64 g) {
    const u64 base = f.insert(g);
    if ((base & f.d.control_mask) != f.d.control_mask) return;
    if (Multi && (base < f.d.slice_begin || base >= f.d.slice_end)) return;
    f.template apply<Multi>(base);
}

/// The collapse of group g: every group, wherever its amplitudes lie (one device runs them all).
template <bool Multi>
TESSEL_HD void collapse_group(const NormlizeFun &f, u64 g) {
    f.template apply<Multi>(f.insert(g));
}

/// The functor classes that the gate kernels are instantiated for.
enum class FunKind : int {
    Single,
    X,
    Y,
    Z,
    S,
    H,
    U1,
    P,
    RZ,
    Double,
    CNOT,
    CZ,
    CP,
    CU,
    SWAP,
    ISWAP,
    ISWAPTheta,
    Oracle,
    COracle,
    Measure,
    Normlize,
};

template <class F>
struct fun_tag {
    using type = F;
};

/// Calls visit(fun_tag<F>{}) with the functor class of a gate kernel kind; false for the two
/// measurement functors, which are not launched as gate kernels.
template <class Visit>
bool visit_gate_fun(FunKind kind, Visit &&visit) {
    switch (kind) {
    case FunKind::Single: visit(fun_tag<SingleGateFun>{}); return true;
    case FunKind::X: visit(fun_tag<XFun>{}); return true;
    case FunKind::Y: visit(fun_tag<YFun>{}); return true;
    case FunKind::Z: visit(fun_tag<ZFun>{}); return true;
    case FunKind::S: visit(fun_tag<SFun>{}); return true;
    case FunKind::H: visit(fun_tag<HFun>{}); return true;
    case FunKind::U1: visit(fun_tag<U1Fun>{}); return true;
    case FunKind::P: visit(fun_tag<PFun>{}); return true;
    case FunKind::RZ: visit(fun_tag<RZFun>{}); return true;
    case FunKind::Double: visit(fun_tag<DoubleGateFun>{}); return true;
    case FunKind::CNOT: visit(fun_tag<CNOTFun>{}); return true;
    case FunKind::CZ: visit(fun_tag<CZFun>{}); return true;
    case FunKind::CP: visit(fun_tag<CPFun>{}); return true;
    case FunKind::CU: visit(fun_tag<CUFun>{}); return true;
    case FunKind::SWAP: visit(fun_tag<SWAPFun>{}); return true;
    case FunKind::ISWAP: visit(fun_tag<ISWAPFun>{}); return true;
    case FunKind::ISWAPTheta: visit(fun_tag<ISWAPThetaFun>{}); return true;
    case FunKind::Oracle: visit(fun_tag<ORACLEFun>{}); return true;
    case FunKind::COracle: visit(fun_tag<CORACLEFun>{}); return true;
    case FunKind::Measure:
    case FunKind::Normlize: return false;
    }
    return false;
}

/// Launch geometry of a gate over `groups` groups: 1024 threads per block above 1024 groups,
/// otherwise ceil(groups / 32); enough blocks to give every group one thread.
struct LaunchGeometry {
    u64 blocks;
    u64 threads;
};

TESSEL_HD LaunchGeometry launch_geometry(u64 groups) {
    const u64 threads = groups > 1024 ? 1024 : (groups + 31) / 32;
    const u64 t = threads == 0 ? 1 : threads;
    return {(groups + t - 1) / t, t};
}

} // namespace QCuda
} // namespace Arvane3
