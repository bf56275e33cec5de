#pragma once
// The one- and two-qubit gate kernels by family, in a scalar and an AVX2/FMA version with the same
// meaning. The state's dispatch picks the family from the gate kind (and, for gates given by a
// matrix, from the matrix's shape) and calls apply_small, which runs the vector version when the
// processor test allows it and the scalar twin otherwise.
//
// This header is plain on purpose (no standard containers, no complex type): the AVX2 unit
// includes it. Amplitudes and matrix entries are doubles in (real, imaginary) pairs.
#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace kernels {

/// Families of gates on one target (t = site.q0) or two (site.q0, site.q1), and what `u` holds
/// for each, as complex numbers in (re, im) pairs unless said otherwise. a0/a1 are the members
/// with the target bit clear/set; for two targets member i has bit(q0) + 2*bit(q1) = i.
enum class SmallFamily {
    X,          // exchange a0 and a1
    Y,          // a0 := -i a1, a1 := i a0
    Z,          // a1 := -a1
    H,          // a0 := (a0 + a1) h, a1 := (a0 - a1) h, h the double nearest sqrt(1/2)
    S,          // a1 := i a1
    SDG,        // a1 := -i a1
    PHASE,      // a1 := u[0] a1
    DIAGONAL,   // a0 := u[0] a0, a1 := u[1] a1
    REAL,       // 2x2 real matrix, row-major, four doubles
    REAL_IMAG,  // real diagonal, imaginary off-diagonal (RX): u = (u00, w01, w10, u11), U01 = i w01,
                // U10 = i w10, four doubles
    GENERAL,    // 2x2 complex matrix, row-major
    SWAP,       // exchange members 1 and 2
    ISWAP,      // member 2 := u[0] member 1, member 1 := u[1] member 2
    SQISWAP,    // members 2, 1 := the 2x2 (u[0] u[1]; u[2] u[3]) on (member 2, member 1)
    DIAGONAL2,  // member i := u[i] member i
    GENERAL2,   // 4x4 complex matrix, row-major, over members 0 .. 3
};

/// Where a kernel acts. `fixed` lists the targets and the controls ascending; `mask` has the
/// control bits. `threads` is the team size the caller chose (1: no team).
struct GateSite {
    std::size_t n;
    std::size_t q0, q1;
    std::uint64_t mask;
    const std::size_t *fixed;
    std::size_t fixed_count;
    int threads;
};

/// The scalar kernels; any processor.
void apply_small_scalar(SmallFamily family, double *amplitudes, const GateSite &site, const double *u);
/// The AVX2/FMA kernels; call only when has_avx2_fma() is true. Results equal the scalar ones bit
/// for bit for the families without products (X, Y, Z, H, S, SDG, SWAP) and up to rounding
/// (fused multiply-adds) for the others.
void apply_small_avx2(SmallFamily family, double *amplitudes, const GateSite &site, const double *u);

} // namespace kernels
} // namespace Arvane3
