// The AVX2/FMA executor of backward-walk tiles (BackwardTileCode.h).
//
// Two outer indices run side by side: those that differ only in the lowest qubit outside the
// tile, so one 256-bit register holds the same local amplitude for both (two complex numbers).
// Every operation of a tile then acts on whole registers, whatever local bits it touches, and
// the per-rotation sums are accumulated in registers and folded at the end.
#include "Core/Variational/BackwardTileCode.h"

#include <immintrin.h>
#include "Core/Utilities/Threads.h"

#include <cstddef>
#include <cstdint>

namespace Arvane3 {

namespace {

constexpr std::size_t kMaxLocal = 64;

// Swaps the real and imaginary parts of both complex numbers.
inline __m256d swap_parts(__m256d a) { return _mm256_permute_pd(a, 0x5); }

// a * c for the complex constant c = (cr, ci), both broadcast.
inline __m256d mul_const(__m256d a, __m256d cr, __m256d ci) {
    return _mm256_fmaddsub_pd(a, cr, _mm256_mul_pd(swap_parts(a), ci));
}

struct Constant {
    __m256d re, im;
};

inline Constant constant(const double *coefficients, std::uint32_t index) {
    return {_mm256_set1_pd(coefficients[2 * index]), _mm256_set1_pd(coefficients[2 * index + 1])};
}

inline __m256d load_pair(const double *state, std::uint64_t i0, std::uint64_t i1, bool adjacent) {
    if (adjacent) return _mm256_loadu_pd(state + 2 * i0);
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(state + 2 * i0)), _mm_loadu_pd(state + 2 * i1), 1);
}

inline void store_pair(double *state, std::uint64_t i0, std::uint64_t i1, bool adjacent, __m256d v) {
    if (adjacent) {
        _mm256_storeu_pd(state + 2 * i0, v);
        return;
    }
    _mm_storeu_pd(state + 2 * i0, _mm256_castpd256_pd128(v));
    _mm_storeu_pd(state + 2 * i1, _mm256_extractf128_pd(v, 1));
}

inline std::uint64_t insert_zero_bit(std::uint64_t i, std::uint64_t p) {
    const std::uint64_t low = (std::uint64_t(1) << p) - 1;
    return ((i & ~low) << 1) | (i & low);
}

void unapply(const TileCode &c, const TileOp &op, __m256d *v) {
    const double *m = c.coefficients;
    const std::uint8_t *p0 = c.pair0 + op.first, *p1 = c.pair1 + op.first;
    if (op.form == TILE_DIAGONAL) {
        const Constant a00 = constant(m, op.coefficient), a11 = constant(m, op.coefficient + 3);
        for (std::uint32_t i = 0; i < op.count; ++i) {
            v[p0[i]] = mul_const(v[p0[i]], a00.re, a00.im);
            v[p1[i]] = mul_const(v[p1[i]], a11.re, a11.im);
        }
    } else if (op.form == TILE_REAL) {
        const __m256d a00 = _mm256_set1_pd(m[2 * op.coefficient]), a01 = _mm256_set1_pd(m[2 * op.coefficient + 2]);
        const __m256d a10 = _mm256_set1_pd(m[2 * op.coefficient + 4]), a11 = _mm256_set1_pd(m[2 * op.coefficient + 6]);
        for (std::uint32_t i = 0; i < op.count; ++i) {
            const __m256d x0 = v[p0[i]], x1 = v[p1[i]];
            v[p0[i]] = _mm256_fmadd_pd(x0, a00, _mm256_mul_pd(x1, a01));
            v[p1[i]] = _mm256_fmadd_pd(x0, a10, _mm256_mul_pd(x1, a11));
        }
    } else {
        const Constant a00 = constant(m, op.coefficient), a01 = constant(m, op.coefficient + 1);
        const Constant a10 = constant(m, op.coefficient + 2), a11 = constant(m, op.coefficient + 3);
        for (std::uint32_t i = 0; i < op.count; ++i) {
            const __m256d x0 = v[p0[i]], x1 = v[p1[i]];
            v[p0[i]] = _mm256_add_pd(mul_const(x0, a00.re, a00.im), mul_const(x1, a01.re, a01.im));
            v[p1[i]] = _mm256_add_pd(mul_const(x0, a10.re, a10.im), mul_const(x1, a11.re, a11.im));
        }
    }
}

void phases(const TileCode &c, const TileOp &op, __m256d *v) {
    for (std::uint32_t i = op.first; i < op.first + op.count; ++i) {
        const Constant k = constant(c.coefficients, c.phase_factor[i]);
        v[c.phase_slot[i]] = mul_const(v[c.phase_slot[i]], k.re, k.im);
    }
}

void dense(const TileCode &c, const TileOp &op, __m256d *v) {
    __m256d in[kMaxLocal];
    for (std::uint32_t g = 0; g < op.count; ++g) {
        const std::uint8_t *slots = c.dense_slots + op.first + g * op.dim;
        for (std::uint32_t i = 0; i < op.dim; ++i) in[i] = v[slots[i]];
        for (std::uint32_t r = 0; r < op.dim; ++r) {
            __m256d acc = _mm256_setzero_pd();
            for (std::uint32_t col = 0; col < op.dim; ++col) {
                const Constant k = constant(c.coefficients, op.coefficient + r * op.dim + col);
                acc = _mm256_add_pd(acc, mul_const(in[col], k.re, k.im));
            }
            v[slots[r]] = acc;
        }
    }
}

/// One tile pass over the states, cut into parts whose sums stay apart.
struct TileRun {
    double *psi;
    double *lambda;
    const TileCode *code;
    double *partial;
    std::size_t per_thread;
    std::size_t local_size;
    std::uint64_t lane_step;
    bool adjacent;
    std::int64_t part_size, longer_parts;
};

/// Part `part` of a tile pass: a chunk of run_team.
void run_tile_part(void *context, std::int64_t part) {
    const TileRun &run = *static_cast<const TileRun *>(context);
    const TileCode &c = *run.code;
    double *const psi = run.psi;
    double *const lambda = run.lambda;
    const std::size_t per_thread = run.per_thread, local_size = run.local_size;
    const std::uint64_t lane_step = run.lane_step;
    const bool adjacent = run.adjacent;
    const std::int64_t part_size = run.part_size, longer_parts = run.longer_parts;
    alignas(32) __m256d p[kMaxLocal];
    alignas(32) __m256d l[kMaxLocal];
    double *acc = run.partial + static_cast<std::size_t>(part) * per_thread;
    const std::int64_t first = part * part_size + (part < longer_parts ? part : longer_parts);
    const std::int64_t last = first + part_size + (part < longer_parts ? 1 : 0);
    for (std::int64_t m = first; m < last; ++m) {
        std::uint64_t base = static_cast<std::uint64_t>(2 * m);
        for (std::uint32_t b = 0; b < c.qubit_count; ++b) base = insert_zero_bit(base, c.tile_qubits[b]);
        const std::uint64_t other = base + lane_step;
        for (std::size_t j = 0; j < local_size; ++j) {
            const std::uint64_t off = c.local_offsets[j];
            p[j] = load_pair(psi, base + off, other + off, adjacent);
            l[j] = load_pair(lambda, base + off, other + off, adjacent);
        }
        for (std::uint32_t k = 0; k < c.op_count; ++k) {
            const TileOp &op = c.ops[k];
            if (op.kind == TILE_ROTATION) {
                double *a = acc + 16 * op.accumulator;
                __m256d s1r = _mm256_loadu_pd(a), s1i = _mm256_loadu_pd(a + 4);
                __m256d s2r = _mm256_loadu_pd(a + 8), s2i = _mm256_loadu_pd(a + 12);
                for (std::uint32_t i = op.first; i < op.first + op.count; ++i) {
                    const std::uint8_t j0 = c.pair0[i], j1 = c.pair1[i];
                    // conj(x) y: real part from x*y summed, imaginary from x*swap(y) differenced.
                    const __m256d y1 = op.axis == 3 ? p[j0] : p[j1];
                    const __m256d y2 = op.axis == 3 ? p[j1] : p[j0];
                    s1r = _mm256_fmadd_pd(l[j0], y1, s1r);
                    s1i = _mm256_fmadd_pd(l[j0], swap_parts(y1), s1i);
                    s2r = _mm256_fmadd_pd(l[j1], y2, s2r);
                    s2i = _mm256_fmadd_pd(l[j1], swap_parts(y2), s2i);
                }
                _mm256_storeu_pd(a, s1r);
                _mm256_storeu_pd(a + 4, s1i);
                _mm256_storeu_pd(a + 8, s2r);
                _mm256_storeu_pd(a + 12, s2i);
                if (op.unapply) {
                    unapply(c, op, p);
                    unapply(c, op, l);
                }
            } else if (op.kind == TILE_PHASES) {
                phases(c, op, p);
                phases(c, op, l);
            } else {
                dense(c, op, p);
                dense(c, op, l);
            }
        }
        if (c.writes)
            for (std::size_t j = 0; j < local_size; ++j) {
                const std::uint64_t off = c.local_offsets[j];
                store_pair(psi, base + off, other + off, adjacent, p[c.final_slot[j]]);
                store_pair(lambda, base + off, other + off, adjacent, l[c.final_slot[j]]);
            }
    }
}

} // namespace

void run_tile_code_avx2(double *psi, double *lambda, std::uint64_t size, const TileCode &c, double *sums,
                        int threads, int team, double *partial) {
    const std::size_t local_size = std::size_t(1) << c.qubit_count;
    // The lowest qubit outside the tile: the two outer indices of a register differ in it.
    std::uint64_t tile_mask = 0;
    for (std::uint32_t b = 0; b < c.qubit_count; ++b) tile_mask |= std::uint64_t(1) << c.tile_qubits[b];
    std::uint64_t lane_step = 1;
    while (tile_mask & lane_step) lane_step <<= 1;
    const bool adjacent = lane_step == 1;
    const auto pairs = static_cast<std::int64_t>((size >> c.qubit_count) / 2);
    // Per thread and rotation: the real and imaginary accumulators of S1 and S2, four registers
    // of four doubles, in the caller's zeroed workspace.
    const std::size_t per_thread = avx2_sums_per_rotation * static_cast<std::size_t>(c.accumulator_count);

    // Part t of `threads` static parts keeps its sums in accumulator block t, whichever of the
    // `team` threads runs it: the sums do not depend on how many threads run the parts. (The
    // parts are cut here, as a static schedule cuts a loop, without the header helpers: this unit
    // defines no inline code of its own headers' kind.)
    const TileRun run{psi, lambda, &c, partial, per_thread, local_size, lane_step, adjacent, pairs / threads,
                      pairs % threads};
    run_team(threads, static_cast<std::size_t>(team), static_cast<std::size_t>(team), &run_tile_part,
             const_cast<TileRun *>(&run));
    // Fold: real part = sum of the four doubles, imaginary part = (0) - (1) + (2) - (3).
    for (int t = 0; t < threads; ++t)
        for (std::uint32_t a = 0; a < c.accumulator_count; ++a) {
            const double *x = partial + static_cast<std::size_t>(t) * per_thread + 16 * a;
            for (int s = 0; s < 2; ++s) {
                const double *re = x + 8 * s, *im = x + 8 * s + 4;
                sums[4 * a + 2 * s] += (re[0] + re[1]) + (re[2] + re[3]);
                sums[4 * a + 2 * s + 1] += (im[0] - im[1]) + (im[2] - im[3]);
            }
        }
}

} // namespace Arvane3
