#pragma once
// A tile of the backward walk compiled to plain arrays, read by the scalar executor and by the
// AVX2/FMA executor (BackwardTiles_avx2.cpp) alike.
//
// The tile's qubits are renamed to the bits of a local index (qubit tile_qubits[b] is bit b).
// For every assignment of the other qubits (an "outer" index) the 2^k amplitudes of psi and of
// lambda at base(outer) + local_offsets[j] are loaded into slots 0 .. 2^k - 1, the operations run
// on the slots in order, and the amplitude of local index j is stored back from slot
// final_slot[j]. Gates that only permute amplitudes are not run at all: they are absorbed into
// the naming of the slots when the tile is compiled. Complex numbers are (re, im) pairs of doubles.
#include <cstddef>
#include <cstdint>

namespace Arvane3 {

enum TileOpKind : std::int32_t {
    TILE_ROTATION = 0,  ///< overlap of one rotation, then (optionally) its inverse applied
    TILE_PHASES = 1,    ///< some slots multiplied by phase factors
    TILE_DENSE = 2,     ///< a dense matrix on groups of slots
};

/// How a rotation's inverse 2x2 matrix is applied (the fewest products its entries allow).
enum TileForm : std::int32_t { TILE_GENERAL = 0, TILE_REAL = 1, TILE_DIAGONAL = 2 };

struct TileOp {
    std::int32_t kind = TILE_ROTATION;
    // TILE_ROTATION: form, Pauli axis (1 X, 2 Y, 3 Z), whether to apply the inverse, the slot
    // pairs [first, first + count) of pair0/pair1 (target bit 0 and 1, controls set), the inverse
    // matrix as 4 complex numbers from coefficient `coefficient` on, and the index of the
    // rotation's accumulators.
    std::int32_t form = TILE_GENERAL;
    std::int32_t axis = 3;
    std::int32_t unapply = 1;
    std::uint32_t accumulator = 0;
    // TILE_PHASES: entries [first, first + count) of phase_slot/phase_factor: the slot is
    // multiplied by the complex coefficient phase_factor[i].
    // TILE_DENSE: `count` groups of `dim` slots at dense_slots + first + g * dim, each multiplied
    // by the dim x dim matrix (row-major) from coefficient `coefficient` on.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t coefficient = 0;
    std::uint32_t dim = 0;
};

struct TileCode {
    std::uint32_t qubit_count = 0;
    const std::uint64_t *tile_qubits = nullptr;    ///< ascending
    const std::uint64_t *local_offsets = nullptr;  ///< 2^qubit_count state offsets
    const std::uint8_t *final_slot = nullptr;      ///< 2^qubit_count slots
    const TileOp *ops = nullptr;
    std::uint32_t op_count = 0;
    const std::uint8_t *pair0 = nullptr;
    const std::uint8_t *pair1 = nullptr;
    const std::uint8_t *phase_slot = nullptr;
    const std::uint32_t *phase_factor = nullptr;
    const std::uint8_t *dense_slots = nullptr;
    const double *coefficients = nullptr;  ///< complex numbers, (re, im) each
    /// Number of rotations. Each has two complex sums, S1 and S2, over all outer indices and
    /// pairs: for axis X and Y S1 = sum conj(l0) p1 and S2 = sum conj(l1) p0; for Z
    /// S1 = sum conj(l0) p0 and S2 = sum conj(l1) p1 (p, l: psi and lambda at the pair).
    std::uint32_t accumulator_count = 0;
    bool writes = true;  ///< false when no operation changes the states
};

/// Doubles of workspace the AVX2/FMA executor needs per thread and rotation.
inline constexpr std::size_t avx2_sums_per_rotation = 16;

/// The AVX2/FMA executor. Call only when has_avx2_fma() is true, with at least two outer
/// indices (the state has more qubits than the tile). Adds the sums of each rotation into
/// sums[4 * a .. 4 * a + 3] as (S1.re, S1.im, S2.re, S2.im), from `threads` parts cut as a
/// static schedule over `threads` threads cuts the loop, each with its own sums, run by `team`
/// OpenMP threads (at most `threads`): the sums do not depend on `team`.
/// `partial` is zeroed workspace of threads * accumulator_count * avx2_sums_per_rotation
/// doubles: the executor allocates nothing, so that its unit instantiates no library template
/// whose AVX2-compiled copy the linker could pick for code that runs on any processor.
void run_tile_code_avx2(double *psi, double *lambda, std::uint64_t size, const TileCode &code, double *sums,
                        int threads, int team, double *partial);

} // namespace Arvane3
