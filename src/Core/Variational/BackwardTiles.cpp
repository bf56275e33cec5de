/*
 * Compiles a run of backward-walk steps into a TileCode and executes it on psi and lambda: on the
 * AVX2/FMA executor when the processor has it and the state has at least two outer indices,
 * otherwise on the scalar executor defined here. compile gathers the steps' qubits as the tile,
 * gives each local index its state offset and an identity slot naming, then turns each rotation
 * into pair lists plus an inverse matrix, and each fixed gate into renamed slots with phase
 * factors or into a dense group operation. The executors add each rotation's two sums per part,
 * and run_backward_tile combines them by axis into one overlap added into the caller's slot.
 */
#include "Core/Variational/BackwardTiles.h"

#include "Core/Utilities/Threads.h"
#include "Core/Variational/AmplitudeArithmetic.h"
#include "Core/Variational/BackwardTileCode.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>

namespace Arvane3 {

using namespace amplitude_arithmetic;

namespace {

// Slots per tile: 2^6 = 64, which is why slot indices fit in uint8_t and the executors can keep
// stack arrays of this length.
constexpr std::size_t kMaxLocal = std::size_t(1) << max_tile_qubits;

/// The arrays behind a TileCode, and while compiling, the slot that holds each local index.
struct CompiledTile {
    std::vector<uint64_t> tile_qubits, local_offsets;
    std::vector<uint8_t> slot;  // local index -> slot holding its amplitude
    std::vector<TileOp> ops;
    std::vector<uint8_t> pair0, pair1, phase_slot, dense_slots;
    std::vector<uint32_t> phase_factor;
    std::vector<double> coefficients;
    std::vector<std::size_t> slots;  // accumulator -> overlap slot of the walk
    std::vector<int> axes;           // accumulator -> axis
    bool writes = false;

    // Appends c and returns its index counted in complex numbers: the first call returns 0 and the
    // third returns 2. Ops store this index and read their entries from it onward.
    uint32_t add_coefficient(std::complex<double> c) {
        coefficients.push_back(c.real());
        coefficients.push_back(c.imag());
        return static_cast<uint32_t>(coefficients.size() / 2 - 1);
    }

    // The view borrows the vectors' storage, so it is valid only while this CompiledTile lives
    // unchanged.
    TileCode code() const {
        TileCode c;
        c.qubit_count = static_cast<uint32_t>(tile_qubits.size());
        c.tile_qubits = tile_qubits.data();
        c.local_offsets = local_offsets.data();
        c.final_slot = slot.data();
        c.ops = ops.data();
        c.op_count = static_cast<uint32_t>(ops.size());
        c.pair0 = pair0.data();
        c.pair1 = pair1.data();
        c.phase_slot = phase_slot.data();
        c.phase_factor = phase_factor.data();
        c.dense_slots = dense_slots.data();
        c.coefficients = coefficients.data();
        c.accumulator_count = static_cast<uint32_t>(slots.size());
        c.writes = writes;
        // A naming that is not the identity must still be stored even with no operation, because
        // absorbed permutations take effect only at the store.
        for (std::size_t j = 0; j < slot.size(); ++j) c.writes = c.writes || slot[j] != j;
        return c;
    }
};

/// Local index bit of each of `qubits` within the ascending tile qubits.
std::vector<unsigned> local_bits(const std::vector<uint64_t> &qubits, const std::vector<uint64_t> &tile) {
    // lower_bound gives q's position in the ascending tile, so each q must be a tile qubit; e.g.
    // tile {1, 4, 7} maps qubit 7 to bit 2.
    std::vector<unsigned> bits;
    for (auto q : qubits)
        bits.push_back(static_cast<unsigned>(std::lower_bound(tile.begin(), tile.end(), q) - tile.begin()));
    return bits;
}

/// The bits of i spread onto the given positions (bit j of i to positions[j]).
std::size_t spread(std::size_t i, const std::vector<unsigned> &positions) {
    // Example: i = 0b11 onto positions {0, 2} gives 0b101 = 5.
    std::size_t out = 0;
    for (std::size_t j = 0; j < positions.size(); ++j)
        if (i >> j & 1) out |= std::size_t(1) << positions[j];
    return out;
}

void compile_rotation(CompiledTile &t, const BackwardStep &step, std::size_t local_size) {
    TileOp op;
    op.kind = TILE_ROTATION;
    const unsigned tbit = local_bits({step.target}, t.tile_qubits)[0];
    std::size_t cmask = 0;
    // The controls are every qubit of the step but the target, gathered as a mask of local bits.
    for (unsigned b : local_bits(step.qubits, t.tile_qubits))
        if (b != tbit) cmask |= std::size_t(1) << b;
    op.first = static_cast<uint32_t>(t.pair0.size());
    // Each pair is a local index with target bit 0 and all controls 1, together with its partner
    // that has the target bit set, both named through the current slots. Example: tile {2, 5},
    // target 5, control 2 gives tbit 1 and cmask 1, so only j = 1 qualifies, giving the pair
    // (slot[1], slot[3]).
    for (std::size_t j = 0; j < local_size; ++j)
        if (!(j >> tbit & 1) && (j & cmask) == cmask) {
            t.pair0.push_back(t.slot[j]);
            t.pair1.push_back(t.slot[j | std::size_t(1) << tbit]);
        }
    op.count = static_cast<uint32_t>(t.pair0.size()) - op.first;
    // The inverse of the rotation's matrix is its conjugate transpose.
    const auto &u = step.u;
    // Stored row-major as conj(u00), conj(u10), conj(u01), conj(u11). The form is read from u
    // itself, which matches that of its conjugate transpose, since a zero off-diagonal and real
    // entries both survive it.
    op.coefficient = t.add_coefficient(std::conj(u[0]));
    t.add_coefficient(std::conj(u[2]));
    t.add_coefficient(std::conj(u[1]));
    t.add_coefficient(std::conj(u[3]));
    switch (form_of(u)) {
    case Form::Diagonal: op.form = TILE_DIAGONAL; break;
    case Form::Real: op.form = TILE_REAL; break;
    default: op.form = TILE_GENERAL; break;
    }
    op.axis = step.axis;
    op.unapply = step.unapply ? 1 : 0;
    // Accumulators are numbered in rotation order; slots and axes record where and how
    // run_backward_tile turns each one into an overlap.
    op.accumulator = static_cast<uint32_t>(t.slots.size());
    t.slots.push_back(step.slot);
    t.axes.push_back(step.axis);
    t.writes = t.writes || step.unapply;
    t.ops.push_back(op);
}

void compile_fixed(CompiledTile &t, const BackwardStep &step, std::size_t local_size) {
    const auto bits = local_bits(step.qubits, t.tile_qubits);
    const std::size_t dim = std::size_t(1) << bits.size();
    std::size_t gate_mask = 0;
    for (unsigned b : bits) gate_mask |= std::size_t(1) << b;

    // One non-zero entry per row, each in a column of its own: a permutation of the amplitudes,
    // absorbed into the slot naming, and phase factors on the slots where they are not 1. (Two
    // rows reading one column would share a slot, and a factor of one would scale the other.)
    bool monomial = true;
    std::vector<std::size_t> column(dim);
    std::vector<bool> column_taken(dim, false);
    // Stops at the first row with zero or several non-zero entries, or whose column is already
    // used. Entries are compared exactly with 0.0, so any tiny non-zero entry makes the gate
    // dense.
    for (std::size_t r = 0; r < dim && monomial; ++r) {
        std::size_t nonzero = 0;
        for (std::size_t c = 0; c < dim; ++c)
            if (step.matrix[r * dim + c] != 0.0) {
                ++nonzero;
                column[r] = c;
            }
        monomial = nonzero == 1 && !column_taken[column[r]];
        if (monomial) column_taken[column[r]] = true;
    }
    TileOp op;
    if (monomial) {
        op.kind = TILE_PHASES;
        op.first = static_cast<uint32_t>(t.phase_slot.size());
        // The new naming is read from a copy, so no row reads a slot another row of this gate has
        // already renamed.
        const std::vector<uint8_t> before = t.slot;
        for (std::size_t base = 0; base < local_size; ++base) {
            if (base & gate_mask) continue;
            for (std::size_t r = 0; r < dim; ++r) {
                const std::size_t to = base + spread(r, bits), from = base + spread(column[r], bits);
                // Row r's output is the amplitude of input column[r], so it takes that amplitude's
                // slot, and the factor then scales that slot. Example: X on one bit has column =
                // {1, 0}, so the two names swap and no phase is recorded.
                t.slot[to] = before[from];
                const std::complex<double> factor = step.matrix[r * dim + column[r]];
                if (factor == 1.0) continue;
                t.phase_slot.push_back(t.slot[to]);
                t.phase_factor.push_back(t.add_coefficient(factor));
            }
        }
        op.count = static_cast<uint32_t>(t.phase_slot.size()) - op.first;
        // Returning here adds no operation and leaves writes alone; code() still sees the renamed
        // slots.
        if (op.count == 0) return;  // a pure permutation costs nothing
    } else {
        op.kind = TILE_DENSE;
        op.dim = static_cast<uint32_t>(dim);
        op.first = static_cast<uint32_t>(t.dense_slots.size());
        // One group for each assignment of the tile bits outside the gate, listing the current
        // slots of the gate's dim local indices in row order.
        for (std::size_t base = 0; base < local_size; ++base) {
            if (base & gate_mask) continue;
            for (std::size_t i = 0; i < dim; ++i) t.dense_slots.push_back(t.slot[base + spread(i, bits)]);
            ++op.count;
        }
        // The dim x dim matrix is appended once and shared by every group.
        op.coefficient = t.add_coefficient(step.matrix[0]);
        for (std::size_t e = 1; e < dim * dim; ++e) t.add_coefficient(step.matrix[e]);
    }
    t.writes = true;
    t.ops.push_back(op);
}

CompiledTile compile(const BackwardStep *steps, std::size_t count, std::size_t size) {
    CompiledTile t;
    uint64_t tile_mask = 0;
    for (std::size_t s = 0; s < count; ++s)
        for (auto q : steps[s].qubits) tile_mask |= uint64_t(1) << q;
    // The ascending scan keeps tile_qubits sorted, as local_bits and the base computation need.
    for (uint64_t q = 0; q < 64; ++q)
        if (tile_mask >> q & 1) t.tile_qubits.push_back(q);
    // The tile may not span more than 6 qubits, nor more qubits than the state has.
    if (t.tile_qubits.size() > max_tile_qubits || (std::size_t(1) << t.tile_qubits.size()) > size)
        throw std::logic_error("run_backward_tile: the steps span too many qubits");
    const std::size_t local_size = std::size_t(1) << t.tile_qubits.size();
    t.local_offsets.assign(local_size, 0);
    t.slot.resize(local_size);
    // local_offsets[j] spreads the bits of j onto the tile qubits: with tile {1, 3}, j = 3 gets
    // offset 2 + 8 = 10.
    for (std::size_t j = 0; j < local_size; ++j) {
        t.slot[j] = static_cast<uint8_t>(j);
        for (std::size_t b = 0; b < t.tile_qubits.size(); ++b)
            if (j >> b & 1) t.local_offsets[j] |= uint64_t(1) << t.tile_qubits[b];
    }
    // Steps compile in order, each reading the slot naming the earlier ones left.
    for (std::size_t s = 0; s < count; ++s) {
        if (steps[s].rotation)
            compile_rotation(t, steps[s], local_size);
        else
            compile_fixed(t, steps[s], local_size);
    }
    return t;
}

// ---------------------------------------------------------------------------------------------
// The scalar executor: one outer index at a time.

inline Cx coefficient(const TileCode &c, uint32_t index) {
    return {c.coefficients[2 * index], c.coefficients[2 * index + 1]};
}

template <Form F>
void unapply_pairs(const TileCode &c, const TileOp &op, Cx *v) {
    const Matrix2 a{coefficient(c, op.coefficient), coefficient(c, op.coefficient + 1),
                    coefficient(c, op.coefficient + 2), coefficient(c, op.coefficient + 3)};
    for (uint32_t i = op.first; i < op.first + op.count; ++i) apply_2x2<F>(a, v[c.pair0[i]], v[c.pair1[i]]);
}

void unapply_rotation(const TileCode &c, const TileOp &op, Cx *v) {
    switch (op.form) {
    case TILE_DIAGONAL: unapply_pairs<Form::Diagonal>(c, op, v); break;
    case TILE_REAL: unapply_pairs<Form::Real>(c, op, v); break;
    default: unapply_pairs<Form::General>(c, op, v); break;
    }
}

void run_phases(const TileCode &c, const TileOp &op, Cx *v) {
    for (uint32_t i = op.first; i < op.first + op.count; ++i)
        v[c.phase_slot[i]] = mul(coefficient(c, c.phase_factor[i]), v[c.phase_slot[i]]);
}

void run_dense(const TileCode &c, const TileOp &op, Cx *v) {
    Cx in[kMaxLocal];
    for (uint32_t g = 0; g < op.count; ++g) {
        const uint8_t *slots = c.dense_slots + op.first + g * op.dim;
        // The group is copied first, because every output row reads all of the group's inputs.
        for (uint32_t i = 0; i < op.dim; ++i) in[i] = v[slots[i]];
        for (uint32_t r = 0; r < op.dim; ++r) {
            Cx acc{0.0, 0.0};
            for (uint32_t col = 0; col < op.dim; ++col)
                acc = add(acc, mul(coefficient(c, op.coefficient + r * op.dim + col), in[col]));
            v[slots[r]] = acc;
        }
    }
}

void run_tile_code_scalar(std::complex<double> *psi, std::complex<double> *lambda, uint64_t size, const TileCode &c,
                          double *sums, int threads) {
    const std::size_t local_size = std::size_t(1) << c.qubit_count;
    // The number of assignments of the non-tile qubits: size / 2^k.
    const auto outer = static_cast<int64_t>(size >> c.qubit_count);
    std::vector<double> partial(static_cast<std::size_t>(threads) * 4 * c.accumulator_count, 0.0);
    // Part t of `threads` static parts keeps its sums in accumulator block t, whichever thread
    // runs it: the sums do not depend on how many threads run the parts.
    const std::size_t team = part_team_size(static_cast<std::size_t>(threads), size);
    team_chunks(threads, team, team, [&](std::int64_t part) {
        Cx p[kMaxLocal], l[kMaxLocal];
        double *acc = partial.data() + static_cast<std::size_t>(part) * 4 * c.accumulator_count;
        const auto range = static_part(outer, part, static_cast<int64_t>(threads));
        for (int64_t o = range.first; o < range.second; ++o) {
            uint64_t base = static_cast<uint64_t>(o);
            // Inserting zero bits at the ascending tile qubits turns outer index o into the state
            // index with every tile qubit 0: with tile {0, 2}, o = 1 becomes 2.
            for (uint32_t b = 0; b < c.qubit_count; ++b) base = insert_zero_bit(base, c.tile_qubits[b]);
            for (std::size_t j = 0; j < local_size; ++j) {
                p[j] = load(psi, base | c.local_offsets[j]);
                l[j] = load(lambda, base | c.local_offsets[j]);
            }
            for (uint32_t k = 0; k < c.op_count; ++k) {
                const TileOp &op = c.ops[k];
                if (op.kind == TILE_ROTATION) {
                    Cx s1{0.0, 0.0}, s2{0.0, 0.0};
                    for (uint32_t i = op.first; i < op.first + op.count; ++i) {
                        const uint8_t j0 = c.pair0[i], j1 = c.pair1[i];
                        // For Z the Pauli is diagonal, so each lambda amplitude pairs with psi in
                        // its own slot; X and Y swap the pair, so the products cross.
                        if (op.axis == 3) {
                            s1 = add(s1, cmul(l[j0], p[j0]));
                            s2 = add(s2, cmul(l[j1], p[j1]));
                        } else {
                            s1 = add(s1, cmul(l[j0], p[j1]));
                            s2 = add(s2, cmul(l[j1], p[j0]));
                        }
                    }
                    double *a = acc + 4 * op.accumulator;
                    a[0] += s1.re;
                    a[1] += s1.im;
                    a[2] += s2.re;
                    a[3] += s2.im;
                    // The inverse runs after the sums, so the overlap is taken on the states
                    // before this rotation is undone.
                    if (op.unapply) {
                        unapply_rotation(c, op, p);
                        unapply_rotation(c, op, l);
                    }
                } else if (op.kind == TILE_PHASES) {
                    run_phases(c, op, p);
                    run_phases(c, op, l);
                } else {
                    run_dense(c, op, p);
                    run_dense(c, op, l);
                }
            }
            // Local index j is stored from the slot that ends up holding it, which carries out the
            // permutations absorbed at compile time.
            if (c.writes)
                for (std::size_t j = 0; j < local_size; ++j) {
                    store(psi, base | c.local_offsets[j], p[c.final_slot[j]]);
                    store(lambda, base | c.local_offsets[j], l[c.final_slot[j]]);
                }
        }
    });
    // Parts are folded in index order, so the sums and their rounding are the same for any team
    // size.
    for (int t = 0; t < threads; ++t)
        for (std::size_t a = 0; a < 4 * c.accumulator_count; ++a)
            sums[a] += partial[static_cast<std::size_t>(t) * 4 * c.accumulator_count + a];
}

} // namespace

void run_backward_tile(std::complex<double> *psi, std::complex<double> *lambda, std::size_t size,
                       const BackwardStep *steps, std::size_t count, std::complex<double> *overlaps) {
    // With no steps, the states and overlaps are left untouched.
    if (count == 0) return;
    const CompiledTile tile = compile(steps, count, size);
    const TileCode code = tile.code();
    // Both executors take one thread up to 512 amplitudes and half of the available threads
    // above. (Every thread of the processor makes each tile's region wait for its slowest
    // thread whenever other work shares the processor: many times slower on mid-sized states.)
    const int threads = static_cast<int>(std::max<std::size_t>(omp_thread_count(size), 1));
    std::vector<double> sums(4 * tile.slots.size(), 0.0);
    // The AVX2 executor pairs two outer indices per register, so it needs at least two of them.
    if (has_avx2_fma() && (size >> code.qubit_count) >= 2) {
        std::vector<double> partial(static_cast<std::size_t>(threads) * code.accumulator_count * avx2_sums_per_rotation,
                                    0.0);
        run_tile_code_avx2(reinterpret_cast<double *>(psi), reinterpret_cast<double *>(lambda), size, code,
                           sums.data(), threads, static_cast<int>(part_team_size(static_cast<std::size_t>(threads), size)),
                           partial.data());
    } else {
        run_tile_code_scalar(psi, lambda, size, code, sums.data(), threads);
    }
    // <lambda| Proj P |psi> from the two sums of each rotation.
    for (std::size_t a = 0; a < tile.slots.size(); ++a) {
        // For Y, -i s1 = (s1.im, -s1.re) and i s2 = (-s2.im, s2.re); their sum is the expression
        // below.
        const std::complex<double> s1(sums[4 * a], sums[4 * a + 1]), s2(sums[4 * a + 2], sums[4 * a + 3]);
        std::complex<double> overlap;
        switch (tile.axes[a]) {
        case 1: overlap = s1 + s2; break;                                               // X
        case 2: overlap = {s1.imag() - s2.imag(), s2.real() - s1.real()}; break;      // Y: -i s1 + i s2
        default: overlap = s1 - s2; break;                                              // Z
        }
        // The overlap is added, so whatever the caller left in overlaps stays, and rotations
        // naming the same slot sum there.
        overlaps[tile.slots[a]] += overlap;
    }
}

} // namespace Arvane3
