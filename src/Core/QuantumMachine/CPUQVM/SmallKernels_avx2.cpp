// AVX2/FMA kernels of gates with one or two target qubits, the vector twins of the scalar kernels
// in OneQubitKernels.cpp and TwoQubitKernels.cpp.
//
// A 256-bit vector holds two complex amplitudes. Every kernel works on two groups at a time: for
// each member of the gate one vector holds that member of both groups, so the arithmetic is the
// same whatever the targets. Three ways of filling those vectors, by where the groups lie:
//   direct    qubit 0 is neither a target nor a control: consecutive groups of a run have
//             consecutive bases, so each member of two groups is one unaligned 256-bit load;
//   regroup   one target on qubit 0, both members used: each group is one 256-bit vector, and two
//             of them are regrouped into a vector per member by lane permutes (and back)
//             where the groups are walked by parts (below);
//   pairs     otherwise (a control on qubit 0, a kernel that uses one member, two targets with
//             one on qubit 0): two 128-bit loads per member, the second folded into the lane
//             insert, and two 128-bit stores.
// Where a group's members lie close together (targets and controls on the lowest qubits), walking
// the groups in order reads and writes the state as one sequential stream, which the memory
// system serves a line at a time; those gates walk a few distant parts of their groups side by
// side instead, several streams as a gate on a middle qubit has by itself (walk_by_parts).
// A run with an odd number of groups (only when the gate has a single group) ends with one group
// processed alone. Everything here has internal linkage, so no code built with AVX2 enabled is
// shared with the rest of the library.
#include "Core/QuantumMachine/CPUQVM/SmallKernels.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"

#include <immintrin.h>

namespace Arvane3 {
namespace kernels {
namespace {

using V = __m256d;

/// Amplitude i in the low half, amplitude j in the high half.
inline V load_pair(const double *a, std::uint64_t i, std::uint64_t j) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + 2 * i)), _mm_loadu_pd(a + 2 * j), 1);
}

inline void store_pair(double *a, std::uint64_t i, std::uint64_t j, V v) {
    _mm_storeu_pd(a + 2 * i, _mm256_castpd256_pd128(v));
    _mm_storeu_pd(a + 2 * j, _mm256_extractf128_pd(v, 1));
}

/// (re, im) of each lane's amplitude exchanged.
inline V swap_parts(V x) { return _mm256_permute_pd(x, 0x5); }

/// A complex constant prepared for lane-wise products: c * x = re * x + im_signed * swap_parts(x).
struct Factor {
    V re, im_signed;
};

inline Factor factor(const double *c) {
    return {_mm256_set1_pd(c[0]), _mm256_set_pd(c[1], -c[1], c[1], -c[1])};
}

inline V times(const Factor &c, V x) { return _mm256_fmadd_pd(c.re, x, _mm256_mul_pd(c.im_signed, swap_parts(x))); }

/// acc + c * x.
inline V add_times(V acc, const Factor &c, V x) {
    return _mm256_fmadd_pd(c.re, x, _mm256_fmadd_pd(c.im_signed, swap_parts(x), acc));
}

/// Sign masks: flipping the sign bit of the imaginary or of the real part of each amplitude.
inline V sign_of_im() { return _mm256_set_pd(-0.0, 0.0, -0.0, 0.0); }
inline V sign_of_re() { return _mm256_set_pd(0.0, -0.0, 0.0, -0.0); }

/// Members within this many amplitudes (4 KiB) of a group's base lie on the base's page or the
/// next one: walking the groups in order then reads and writes the state as a single stream.
constexpr std::uint64_t close_members = 256;

/// How the vectors of a member of two groups are loaded and stored.
enum class Layout {
    Direct,   // stride 1: one 256-bit load of both groups' member
    Pairs,    // two 128-bit loads, the second folded into the lane insert, and two 128-bit stores
    Regroup,  // one target on qubit 0, both members used: each group is one 256-bit vector of its
              // two members; two such vectors are regrouped into a vector per member by lane
              // permutes, and back
};

/// How many distant parts of a call's groups a gate with close members walks side by side.
/// Measured on one thread at 24 and 26 qubits: two parts bring targets on qubits 0 and 1 close to
/// a middle target's time, four a little below it.
constexpr unsigned parts = 4;

/// Two groups at each of b[0 .. parts-1] (at b[k] and b[k] + stride): loads the used members of
/// all of them, applies op to each pair, stores them. Always inlined: a call per few groups would
/// cost more than their arithmetic.
template <Layout L, unsigned M, class Op>
[[gnu::always_inline]] inline void pairs_of_parts(double *a, const std::uint64_t *b, std::uint64_t stride,
                                                  const std::uint64_t *off, const Op &op) {
    constexpr unsigned used = Op::used;
    V v[parts][M];
    if constexpr (L == Layout::Regroup) {
        static_assert(M == 2, "regrouping is for one target");
        for (unsigned k = 0; k < parts; ++k) {
            const V g0 = _mm256_loadu_pd(a + 2 * b[k]), g1 = _mm256_loadu_pd(a + 2 * (b[k] + stride));
            v[k][0] = _mm256_permute2f128_pd(g0, g1, 0x20);
            v[k][1] = _mm256_permute2f128_pd(g0, g1, 0x31);
        }
        for (unsigned k = 0; k < parts; ++k) op(v[k]);
        for (unsigned k = 0; k < parts; ++k) {
            _mm256_storeu_pd(a + 2 * b[k], _mm256_permute2f128_pd(v[k][0], v[k][1], 0x20));
            _mm256_storeu_pd(a + 2 * (b[k] + stride), _mm256_permute2f128_pd(v[k][0], v[k][1], 0x31));
        }
        return;
    }
    for (unsigned k = 0; k < parts; ++k)
        for (unsigned m = 0; m < M; ++m)
            if ((used >> m) & 1u) {
                if constexpr (L == Layout::Direct) v[k][m] = _mm256_loadu_pd(a + 2 * (b[k] + off[m]));
                else v[k][m] = load_pair(a, b[k] + off[m], b[k] + stride + off[m]);
            }
    for (unsigned k = 0; k < parts; ++k) op(v[k]);
    for (unsigned k = 0; k < parts; ++k)
        for (unsigned m = 0; m < M; ++m)
            if ((used >> m) & 1u) {
                if constexpr (L == Layout::Direct) _mm256_storeu_pd(a + 2 * (b[k] + off[m]), v[k][m]);
                else store_pair(a, b[k] + off[m], b[k] + stride + off[m], v[k][m]);
            }
}

/// Walks the groups of one call of the run walker (run_count runs of count groups from
/// block_base) in `parts` distant parts side by side: part k's runs (or, for a single run, part
/// k of the run) alongside part 0's. What does not split evenly is left: block_base, count and
/// run_count are updated to the groups not walked (run_count 0 when none is left).
///
/// This is for gates whose members are close together (targets and controls on the lowest
/// qubits, a target on qubit 0 or 1 above all): group by group, the kernel then reads and writes
/// one sequential stream, and the memory system serves a single stream a line at a time, where
/// the two members of a gate on a middle qubit make two streams that it serves side by side.
template <Layout L, unsigned M, class Op>
inline void walk_by_parts(double *a, std::uint64_t &block_base_left, std::uint64_t &count_left,
                          std::uint64_t &run_count_left, std::uint64_t stride, std::uint64_t run_stride,
                          const std::uint64_t *off, const Op &op) {
    // Local copies, which the vector stores (that may alias anything) cannot change.
    const std::uint64_t block_base = block_base_left, count = count_left, run_count = run_count_left;
    if (count % 2 != 0) return;  // a single group
    std::uint64_t b[parts];
    if (run_count >= parts) {
        const std::uint64_t part = run_count / parts, apart = part * run_stride;
        for (std::uint64_t r = 0; r < part; ++r) {
            const std::uint64_t base = block_base + r * run_stride;
            for (std::uint64_t j = 0; j < count; j += 2) {
                for (unsigned k = 0; k < parts; ++k) b[k] = base + k * apart + j * stride;
                pairs_of_parts<L, M>(a, b, stride, off, op);
            }
        }
        block_base_left = block_base + parts * apart;
        run_count_left = run_count - parts * part;
    } else if (run_count == 1 && count >= 2 * parts) {
        const std::uint64_t part = count / (2 * parts) * 2, apart = part * stride;
        for (std::uint64_t j = 0; j < part; j += 2) {
            for (unsigned k = 0; k < parts; ++k) b[k] = block_base + k * apart + j * stride;
            pairs_of_parts<L, M>(a, b, stride, off, op);
        }
        block_base_left = block_base + parts * apart;
        count_left = count - parts * part;
        if (count_left == 0) run_count_left = 0;
    }
}

/// Every group of `site` (controls set), two at a time: v[m] holds member m (at base + off[m]) of
/// both groups; op(v) updates the members in Op::used, the others are neither changed nor, where
/// the layout allows, loaded or stored.
template <unsigned M, class Op>
void for_each_group_pair(double *a, const GateSite &site, const std::uint64_t (&off)[M], const Op &op) {
    constexpr unsigned used = Op::used;
    const state_index::GroupRuns runs = state_index::group_runs(site.n, site.fixed, site.fixed_count, site.mask);
    const std::uint64_t stride = runs.stride, run_stride = runs.run_stride;
    std::uint64_t reach = 0;  // the farthest used member from a group's base
    for (unsigned m = 0; m < M; ++m)
        if (((used >> m) & 1u) && off[m] > reach) reach = off[m];
    const bool one_stream = reach < close_members;
    // One target on qubit 0 with both members used: a group is one 256-bit vector.
    constexpr Layout regroup_layout = M == 2 && used == 3 ? Layout::Regroup : Layout::Pairs;
    const bool regroup = regroup_layout == Layout::Regroup && off[1] == 1;

    auto run = [&, stride, run_stride](std::uint64_t block_base, std::uint64_t count, std::uint64_t run_count) {
        // Local copies: the compiler may keep them in registers, whereas the captured ones could
        // be changed by the amplitude stores as far as it knows and would be reloaded every time.
        const Op op_here = op;
        double *const a_here = a;
        std::uint64_t off_here[M];
        for (unsigned m = 0; m < M; ++m) off_here[m] = off[m];
        V v[M];
        if (stride == 1 && count % 2 == 0) {
            for (std::uint64_t r = 0; r < run_count; ++r) {
                double *p = a_here + 2 * (block_base + r * run_stride);
                for (std::uint64_t j = 0; j < count; j += 2, p += 4) {
                    for (unsigned m = 0; m < M; ++m)
                        if ((used >> m) & 1u) v[m] = _mm256_loadu_pd(p + 2 * off_here[m]);
                    op_here(v);
                    for (unsigned m = 0; m < M; ++m)
                        if ((used >> m) & 1u) _mm256_storeu_pd(p + 2 * off_here[m], v[m]);
                }
            }
            return;
        }
        for (std::uint64_t r = 0; r < run_count; ++r) {
            const std::uint64_t base = block_base + r * run_stride;
            std::uint64_t j = 0;
            for (; j + 1 < count; j += 2) {
                const std::uint64_t b0 = base + j * stride, b1 = b0 + stride;
                for (unsigned m = 0; m < M; ++m)
                    if ((used >> m) & 1u) v[m] = load_pair(a_here, b0 + off_here[m], b1 + off_here[m]);
                op_here(v);
                for (unsigned m = 0; m < M; ++m)
                    if ((used >> m) & 1u) store_pair(a_here, b0 + off_here[m], b1 + off_here[m], v[m]);
            }
            if (j < count) {
                // One group alone: both halves hold it, the low half is stored.
                const std::uint64_t b = base + j * stride;
                for (unsigned m = 0; m < M; ++m)
                    if ((used >> m) & 1u) v[m] = load_pair(a_here, b + off_here[m], b + off_here[m]);
                op_here(v);
                for (unsigned m = 0; m < M; ++m)
                    if ((used >> m) & 1u)
                        _mm_storeu_pd(a_here + 2 * (b + off_here[m]), _mm256_castpd256_pd128(v[m]));
            }
        }
    };
    if (!one_stream) {
        state_index::for_each_run_parallel(runs, site.threads, run);
        return;
    }
    // Close members: the groups by parts, what is left of a call group by group as above.
    auto by_parts = [&, stride, run_stride, regroup](std::uint64_t block_base, std::uint64_t count,
                                                     std::uint64_t run_count) {
        const Op op_here = op;
        double *const a_here = a;
        std::uint64_t off_here[M];
        for (unsigned m = 0; m < M; ++m) off_here[m] = off[m];
        if (stride == 1)
            walk_by_parts<Layout::Direct, M>(a_here, block_base, count, run_count, stride, run_stride, off_here,
                                             op_here);
        else if (regroup)
            walk_by_parts<regroup_layout, M>(a_here, block_base, count, run_count, stride, run_stride, off_here,
                                             op_here);
        else
            walk_by_parts<Layout::Pairs, M>(a_here, block_base, count, run_count, stride, run_stride, off_here,
                                            op_here);
        if (run_count != 0) run(block_base, count, run_count);
    };
    state_index::for_each_run_parallel(runs, site.threads, by_parts);
}

/// Exchange of members I and J: X (0, 1) and SWAP (1, 2).
template <unsigned I, unsigned J>
struct OpExchange {
    static constexpr unsigned used = (1u << I) | (1u << J);
    void operator()(V *v) const {
        const V t = v[I];
        v[I] = v[J];
        v[J] = t;
    }
};

// One target: v[0] = a0, v[1] = a1.

struct OpY {
    static constexpr unsigned used = 3;
    void operator()(V *v) const {
        const V old0 = v[0];
        v[0] = _mm256_xor_pd(swap_parts(v[1]), sign_of_im());  // -i a1 = (im, -re)
        v[1] = _mm256_xor_pd(swap_parts(old0), sign_of_re());  // i a0 = (-im, re)
    }
};

struct OpZ {
    static constexpr unsigned used = 2;
    void operator()(V *v) const { v[1] = _mm256_xor_pd(v[1], _mm256_set1_pd(-0.0)); }
};

struct OpH {
    static constexpr unsigned used = 3;
    void operator()(V *v) const {
        const V r = _mm256_set1_pd(0.7071067811865476);
        const V sum = _mm256_add_pd(v[0], v[1]), diff = _mm256_sub_pd(v[0], v[1]);
        v[0] = _mm256_mul_pd(sum, r);
        v[1] = _mm256_mul_pd(diff, r);
    }
};

struct OpS {
    static constexpr unsigned used = 2;
    void operator()(V *v) const { v[1] = _mm256_xor_pd(swap_parts(v[1]), sign_of_re()); }
};

struct OpSdg {
    static constexpr unsigned used = 2;
    void operator()(V *v) const { v[1] = _mm256_xor_pd(swap_parts(v[1]), sign_of_im()); }
};

struct OpPhase {
    static constexpr unsigned used = 2;
    Factor c;
    void operator()(V *v) const { v[1] = times(c, v[1]); }
};

struct OpDiagonal {
    static constexpr unsigned used = 3;
    Factor c0, c1;
    void operator()(V *v) const {
        v[0] = times(c0, v[0]);
        v[1] = times(c1, v[1]);
    }
};

struct OpReal {
    static constexpr unsigned used = 3;
    V u00, u01, u10, u11;
    void operator()(V *v) const {
        const V old0 = v[0];
        v[0] = _mm256_fmadd_pd(u00, old0, _mm256_mul_pd(u01, v[1]));
        v[1] = _mm256_fmadd_pd(u10, old0, _mm256_mul_pd(u11, v[1]));
    }
};

struct OpRealImag {
    static constexpr unsigned used = 3;
    V u00, w01, w10, u11;  // w01, w10 as (-w, w) pairs: i w x = w_signed * swap_parts(x)
    void operator()(V *v) const {
        const V old0 = v[0];
        v[0] = _mm256_fmadd_pd(u00, old0, _mm256_mul_pd(w01, swap_parts(v[1])));
        v[1] = _mm256_fmadd_pd(u11, v[1], _mm256_mul_pd(w10, swap_parts(old0)));
    }
};

struct OpGeneral {
    static constexpr unsigned used = 3;
    Factor u00, u01, u10, u11;
    void operator()(V *v) const {
        const V old0 = v[0];
        v[0] = add_times(times(u00, old0), u01, v[1]);
        v[1] = add_times(times(u10, old0), u11, v[1]);
    }
};

// Two targets: v[i] is the member with bit(q0) + 2 bit(q1) = i.

struct OpISwap {
    static constexpr unsigned used = 6;
    Factor to2, to1;
    void operator()(V *v) const {
        const V old1 = v[1];
        v[1] = times(to1, v[2]);
        v[2] = times(to2, old1);
    }
};

struct OpSqiswap {
    static constexpr unsigned used = 6;
    Factor m11, m12, m21, m22;  // on (member 2, member 1)
    void operator()(V *v) const {
        const V old2 = v[2], old1 = v[1];
        v[2] = add_times(times(m11, old2), m12, old1);
        v[1] = add_times(times(m21, old2), m22, old1);
    }
};

struct OpDiagonal2 {
    static constexpr unsigned used = 15;
    Factor d[4];
    void operator()(V *v) const {
        for (int i = 0; i < 4; ++i) v[i] = times(d[i], v[i]);
    }
};

struct OpGeneral2 {
    static constexpr unsigned used = 15;
    Factor u[16];
    void operator()(V *v) const {
        const V x0 = v[0], x1 = v[1], x2 = v[2], x3 = v[3];
        for (int r = 0; r < 4; ++r)
            v[r] = add_times(add_times(add_times(times(u[4 * r], x0), u[4 * r + 1], x1), u[4 * r + 2], x2),
                             u[4 * r + 3], x3);
    }
};

template <class Op>
void one_target(double *a, const GateSite &site, const Op &op) {
    const std::uint64_t off[2] = {0, std::uint64_t(1) << site.q0};
    for_each_group_pair<2>(a, site, off, op);
}

template <class Op>
void two_targets(double *a, const GateSite &site, const Op &op) {
    const std::uint64_t s0 = std::uint64_t(1) << site.q0, s1 = std::uint64_t(1) << site.q1;
    const std::uint64_t off[4] = {0, s0, s1, s0 + s1};
    for_each_group_pair<4>(a, site, off, op);
}

} // namespace

void apply_small_avx2(SmallFamily family, double *a, const GateSite &site, const double *u) {
    switch (family) {
    case SmallFamily::X: one_target(a, site, OpExchange<0, 1>{}); return;
    case SmallFamily::Y: one_target(a, site, OpY{}); return;
    case SmallFamily::Z: one_target(a, site, OpZ{}); return;
    case SmallFamily::H: one_target(a, site, OpH{}); return;
    case SmallFamily::S: one_target(a, site, OpS{}); return;
    case SmallFamily::SDG: one_target(a, site, OpSdg{}); return;
    case SmallFamily::PHASE: one_target(a, site, OpPhase{factor(u)}); return;
    case SmallFamily::DIAGONAL: one_target(a, site, OpDiagonal{factor(u), factor(u + 2)}); return;
    case SmallFamily::REAL:
        one_target(a, site,
                   OpReal{_mm256_set1_pd(u[0]), _mm256_set1_pd(u[1]), _mm256_set1_pd(u[2]), _mm256_set1_pd(u[3])});
        return;
    case SmallFamily::REAL_IMAG:
        one_target(a, site,
                   OpRealImag{_mm256_set1_pd(u[0]), _mm256_set_pd(u[1], -u[1], u[1], -u[1]),
                              _mm256_set_pd(u[2], -u[2], u[2], -u[2]), _mm256_set1_pd(u[3])});
        return;
    case SmallFamily::GENERAL:
        one_target(a, site, OpGeneral{factor(u), factor(u + 2), factor(u + 4), factor(u + 6)});
        return;
    case SmallFamily::SWAP: two_targets(a, site, OpExchange<1, 2>{}); return;
    case SmallFamily::ISWAP: two_targets(a, site, OpISwap{factor(u), factor(u + 2)}); return;
    case SmallFamily::SQISWAP:
        two_targets(a, site, OpSqiswap{factor(u), factor(u + 2), factor(u + 4), factor(u + 6)});
        return;
    case SmallFamily::DIAGONAL2: {
        OpDiagonal2 op;
        for (int i = 0; i < 4; ++i) op.d[i] = factor(u + 2 * i);
        two_targets(a, site, op);
        return;
    }
    case SmallFamily::GENERAL2: {
        OpGeneral2 op;
        for (int i = 0; i < 16; ++i) op.u[i] = factor(u + 2 * i);
        two_targets(a, site, op);
        return;
    }
    }
}

} // namespace kernels
} // namespace Arvane3
