// AVX2/FMA kernels of dense gates on three, four and five target qubits.
//
// A group is the 2^K amplitudes that one gate application mixes. Four vector lanes hold four
// independent (group, row) results; how they map depends on whether qubits 0 and 1 are targets:
//   neither (four groups per call): lane = group, all lanes share the row;
//   one     (two groups per call):  lanes = two groups x two rows;
//   both    (one group per call):   lanes = four rows of the one group.
// Each lane evaluates the same fused multiply-add chain over the columns in ascending order, so
// the layout never changes a result bit. Everything here has internal linkage, so no code built
// with AVX2 enabled is shared with the rest of the library.
#include "Core/Utilities/Threads.h"
#include "Core/QuantumMachine/CPUQVM/DenseKernelsAvx2.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"

#include <immintrin.h>

namespace Arvane3 {
namespace {

enum class Layout { FourGroups, TwoGroupsTargetQ0, TwoGroupsTargetQ1, OneGroup };

struct Split {
    __m256d re, im;
};

// Four consecutive amplitudes p .. p+3, split into real and imaginary parts. The lanes come in
// the order the unpack instructions leave them: amplitudes p, p+2, p+1, p+3.
inline Split load4(const double *a, std::uint64_t p) {
    const __m256d l0 = _mm256_loadu_pd(a + 2 * p);
    const __m256d l1 = _mm256_loadu_pd(a + 2 * p + 4);
    return {_mm256_unpacklo_pd(l0, l1), _mm256_unpackhi_pd(l0, l1)};
}

// Inverse of load4: lanes in the order p, p+2, p+1, p+3.
inline void store4(double *a, std::uint64_t p, __m256d re, __m256d im) {
    _mm256_storeu_pd(a + 2 * p, _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(a + 2 * p + 4, _mm256_unpackhi_pd(re, im));
}

// Position of lane l of a load4/store4 vector among the four amplitudes.
constexpr int lane_position[4] = {0, 2, 1, 3};

constexpr int blocks_of(Layout layout, int dim) {
    return layout == Layout::FourGroups ? dim : layout == Layout::OneGroup ? dim / 4 : dim / 2;
}

// First row of output block o (the member stored at offset(first row)).
constexpr int first_row(Layout layout, int o) {
    return layout == Layout::FourGroups ? o : layout == Layout::OneGroup ? 4 * o : 2 * o;
}

// Row computed by lane l of output block o.
constexpr int lane_row(Layout layout, int o, int l) {
    switch (layout) {
    case Layout::FourGroups: return o;
    case Layout::TwoGroupsTargetQ0: return 2 * o + (l >> 1);  // lanes: (b,r) (b+2,r) (b,r+1) (b+2,r+1)
    case Layout::TwoGroupsTargetQ1: return 2 * o + (l & 1);   // lanes: (b,r) (b,r+1) (b+1,r) (b+1,r+1)
    case Layout::OneGroup: return 4 * o + lane_position[l];  // lanes: rows r, r+2, r+1, r+3
    }
    return 0;
}

/// Matrix prepared for one gate: for FourGroups two scalar tables (real, imaginary) of the rows,
/// broadcast to all lanes; otherwise per output block and column one vector of the real parts and
/// one of the imaginary parts, lane l holding element (lane_row(o, l), c).
template <int K>
struct Prepared {
    static constexpr int dim = 1 << K;
    alignas(32) double table[4 * dim * dim];  // the largest layout: dim/2 blocks x dim columns x 8
    std::uint64_t offset[dim];
};

template <int K, Layout L>
void prepare(Prepared<K> &prep, const double *matrix, bool dagger, const std::size_t *sorted) {
    constexpr int dim = 1 << K;
    auto element = [&](int r, int c, int part) {
        // Element (r, c) of the matrix applied: the conjugate transpose when daggered.
        if (dagger) return part == 0 ? matrix[2 * (c * dim + r)] : -matrix[2 * (c * dim + r) + 1];
        return matrix[2 * (r * dim + c) + part];
    };
    if (L == Layout::FourGroups) {
        for (int r = 0; r < dim; ++r)
            for (int c = 0; c < dim; ++c) {
                prep.table[r * dim + c] = element(r, c, 0);
                prep.table[dim * dim + r * dim + c] = element(r, c, 1);
            }
    } else {
        for (int o = 0; o < blocks_of(L, dim); ++o)
            for (int c = 0; c < dim; ++c)
                for (int part = 0; part < 2; ++part)
                    for (int l = 0; l < 4; ++l)
                        prep.table[((o * dim + c) * 2 + part) * 4 + l] = element(lane_row(L, o, l), c, part);
    }
    for (int i = 0; i < dim; ++i) prep.offset[i] = state_index::member_offset(i, sorted, K);
}

template <int K, Layout L>
inline void matrix_at(const double *table, int o, int c, __m256d &mr, __m256d &mi) {
    constexpr int dim = 1 << K;
    if (L == Layout::FourGroups) {
        mr = _mm256_broadcast_sd(table + o * dim + c);
        mi = _mm256_broadcast_sd(table + dim * dim + o * dim + c);
    } else {
        const double *v = table + (o * dim + c) * 8;
        mr = _mm256_load_pd(v);
        mi = _mm256_load_pd(v + 4);
    }
}

/// Updates the groups at `base` (one, two or four of them, as the layout says).
template <int K, Layout L>
void dense_call(const Prepared<K> &prep, std::uint64_t base, double *a) {
    constexpr int dim = 1 << K;
    constexpr int blocks = blocks_of(L, dim);
    constexpr int batch = blocks < 4 ? blocks : 4;  // output blocks computed together
    const std::uint64_t *off = prep.offset;
    __m256d xr[dim], xi[dim];

    // Every old amplitude is loaded before the first store, so the update works in place.
    switch (L) {
    case Layout::FourGroups:
        for (int c = 0; c < dim; ++c) {
            const Split s = load4(a, base + off[c]);
            xr[c] = s.re;
            xi[c] = s.im;
        }
        break;
    case Layout::TwoGroupsTargetQ0:
        // Loaded lanes: (b, c) (b+2, c) (b, c+1) (b+2, c+1); wanted per column: groups b, b+2, b, b+2.
        for (int c = 0; c < dim; c += 2) {
            const Split s = load4(a, base + off[c]);
            xr[c] = _mm256_permute4x64_pd(s.re, 0x44);
            xi[c] = _mm256_permute4x64_pd(s.im, 0x44);
            xr[c + 1] = _mm256_permute4x64_pd(s.re, 0xEE);
            xi[c + 1] = _mm256_permute4x64_pd(s.im, 0xEE);
        }
        break;
    case Layout::TwoGroupsTargetQ1:
        // Loaded lanes: (b, c) (b, c+1) (b+1, c) (b+1, c+1); wanted per column: groups b, b, b+1, b+1.
        for (int c = 0; c < dim; c += 2) {
            const Split s = load4(a, base + off[c]);
            xr[c] = _mm256_movedup_pd(s.re);
            xi[c] = _mm256_movedup_pd(s.im);
            xr[c + 1] = _mm256_permute_pd(s.re, 0xF);
            xi[c + 1] = _mm256_permute_pd(s.im, 0xF);
        }
        break;
    case Layout::OneGroup:
        // Loaded lanes: columns c, c+2, c+1, c+3; each column is broadcast to all lanes.
        for (int c = 0; c < dim; c += 4) {
            const Split s = load4(a, base + off[c]);
            xr[c] = _mm256_permute4x64_pd(s.re, 0x00);
            xi[c] = _mm256_permute4x64_pd(s.im, 0x00);
            xr[c + 1] = _mm256_permute4x64_pd(s.re, 0xAA);
            xi[c + 1] = _mm256_permute4x64_pd(s.im, 0xAA);
            xr[c + 2] = _mm256_permute4x64_pd(s.re, 0x55);
            xi[c + 2] = _mm256_permute4x64_pd(s.im, 0x55);
            xr[c + 3] = _mm256_permute4x64_pd(s.re, 0xFF);
            xi[c + 3] = _mm256_permute4x64_pd(s.im, 0xFF);
        }
        break;
    }

    for (int o0 = 0; o0 < blocks; o0 += batch) {
        __m256d re[batch], im[batch];
        for (int b = 0; b < batch; ++b) {
            __m256d mr, mi;
            matrix_at<K, L>(prep.table, o0 + b, 0, mr, mi);
            re[b] = _mm256_mul_pd(xr[0], mr);
            im[b] = _mm256_mul_pd(xr[0], mi);
            re[b] = _mm256_fnmadd_pd(xi[0], mi, re[b]);
            im[b] = _mm256_fmadd_pd(xi[0], mr, im[b]);
        }
        for (int c = 1; c < dim; ++c) {
            for (int b = 0; b < batch; ++b) {
                __m256d mr, mi;
                matrix_at<K, L>(prep.table, o0 + b, c, mr, mi);
                re[b] = _mm256_fmadd_pd(xr[c], mr, re[b]);
                im[b] = _mm256_fmadd_pd(xr[c], mi, im[b]);
                re[b] = _mm256_fnmadd_pd(xi[c], mi, re[b]);
                im[b] = _mm256_fmadd_pd(xi[c], mr, im[b]);
            }
        }
        for (int b = 0; b < batch; ++b) store4(a, base + off[first_row(L, o0 + b)], re[b], im[b]);
    }
}

template <int K, Layout L>
void run_layout(double *a, const std::size_t *sorted, const double *matrix, bool dagger, std::uint64_t n) {
    Prepared<K> prep;
    prepare<K, L>(prep, matrix, dagger, sorted);
    const std::uint64_t groups = std::uint64_t(1) << (n - K);
    const std::uint64_t step = L == Layout::FourGroups ? 4 : L == Layout::OneGroup ? 1 : 2;
    // Above 512 groups (and enough work) every thread takes part, as far as processors are free:
    // four chunks of kernel calls per thread, one part per thread.
    const std::size_t threads = dense_thread_count(groups, K);
    const std::uint64_t calls = (groups + step - 1) / step;
    if (threads <= 1) {
        for (std::uint64_t g = 0; g < groups; g += step) dense_call<K, L>(prep, state_index::insert_zero_bits(g, sorted, K), a);
        return;
    }
    const std::uint64_t most = threads * 4;
    const std::uint64_t chunks = calls < most ? calls : most;
    auto chunk = [&](std::int64_t c) {
        const auto k = static_cast<std::uint64_t>(c);
        for (std::uint64_t i = calls * k / chunks; i < calls * (k + 1) / chunks; ++i)
            dense_call<K, L>(prep, state_index::insert_zero_bits(i * step, sorted, K), a);
    };
    team_chunks(static_cast<std::int64_t>(chunks), threads, threads, chunk);
}

template <int K>
void apply_k(double *a, std::size_t *targets, const double *matrix, bool dagger, std::uint64_t n) {
    // Insertion sort: at most five entries.
    for (int i = 1; i < K; ++i)
        for (int j = i; j > 0 && targets[j - 1] > targets[j]; --j) {
            const std::size_t t = targets[j - 1];
            targets[j - 1] = targets[j];
            targets[j] = t;
        }
    if (targets[0] == 0 && targets[1] == 1)
        run_layout<K, Layout::OneGroup>(a, targets, matrix, dagger, n);
    else if (targets[0] == 0)
        run_layout<K, Layout::TwoGroupsTargetQ0>(a, targets, matrix, dagger, n);
    else if (targets[0] == 1)
        run_layout<K, Layout::TwoGroupsTargetQ1>(a, targets, matrix, dagger, n);
    else
        run_layout<K, Layout::FourGroups>(a, targets, matrix, dagger, n);
}

} // namespace

void apply_dense_avx(double *amplitudes, std::size_t *targets, std::size_t k, const double *matrix, bool dagger,
                     std::uint64_t n) {
    switch (k) {
    case 3: apply_k<3>(amplitudes, targets, matrix, dagger, n); break;
    case 4: apply_k<4>(amplitudes, targets, matrix, dagger, n); break;
    case 5: apply_k<5>(amplitudes, targets, matrix, dagger, n); break;
    default: break;
    }
}

} // namespace Arvane3
