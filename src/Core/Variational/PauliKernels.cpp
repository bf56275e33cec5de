#include "Core/Variational/PauliKernels.h"

#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Error.h"
#include "Core/Variational/AmplitudeArithmetic.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace Arvane3 {

using namespace amplitude_arithmetic;

namespace {

// A mask has one bit per qubit: qubits from 64 up cannot be named.
[[noreturn]] void refuse_unrepresentable_qubit(uint64_t qubit) {
    ARVANE_ERROR_AND_THROW(std::runtime_error,
                           fmt::format("Pauli term names qubit {}, but at most 64 qubits are supported.", qubit));
}

inline int team(std::size_t threads) { return static_cast<int>(std::max<std::size_t>(threads, 1)); }

} // namespace

std::complex<double> PauliTermMasks::phase() const {
    switch (y_count % 4) {
    case 0: return {1.0, 0.0};
    case 1: return {0.0, -1.0};
    case 2: return {-1.0, 0.0};
    default: return {0.0, 1.0};
    }
}

PauliTermMasks pauli_term_masks(const std::map<std::uint64_t, std::int32_t> &letters) {
    PauliTermMasks m;
    for (const auto &[qubit, letter] : letters) {
        if (pauli_is_identity(letter)) continue;
        if (qubit >= 64) refuse_unrepresentable_qubit(qubit);
        const uint64_t bit = uint64_t(1) << qubit;
        if (pauli_is_x(letter)) {
            m.flip_mask |= bit;
            m.pivot = std::max<uint64_t>(m.pivot, qubit);
        } else if (pauli_is_y(letter)) {
            m.z_mask |= bit;
            m.flip_mask |= bit;
            m.pivot = std::max<uint64_t>(m.pivot, qubit);
            ++m.y_count;
        } else {
            m.z_mask |= bit;
        }
    }
    return m;
}

std::optional<PauliTermMasks> pauli_term_masks_on_state(const std::map<std::uint64_t, std::int32_t> &letters,
                                                        std::size_t qubit_count) {
    std::map<std::uint64_t, std::int32_t> on_state;
    bool vanishes = false;
    for (const auto &[qubit, letter] : letters) {
        if (pauli_is_identity(letter)) continue;
        if (qubit >= 64) refuse_unrepresentable_qubit(qubit);
        if (qubit < qubit_count) on_state.emplace(qubit, letter);
        else if (pauli_is_x(letter) || pauli_is_y(letter)) vanishes = true;
    }
    if (vanishes) return std::nullopt;
    return pauli_term_masks(on_state);
}

std::size_t state_qubit_count(std::size_t size) {
    std::size_t n = 0;
    while ((std::size_t(1) << n) < size && n < 64) ++n;
    return n;
}

namespace {

/// The iterations of a string's expectation sum: its amplitudes without flips, else its pairs.
int64_t expectation_iterations(std::size_t size, const PauliTermMasks &m) {
    return static_cast<int64_t>(m.flip_mask == 0 ? size : size / 2);
}

/// Adds iterations [first, last) of the string's expectation sum to `sum`, in ascending order.
void add_expectation_terms(const std::complex<double> *psi, const PauliTermMasks &m, int64_t first, int64_t last,
                           double &total) {
    const auto z = m.z_mask;
    const auto f = m.flip_mask;
    // The sum is kept in a local: `total` might alias the amplitudes as far as the compiler knows,
    // and it would store it back on every iteration.
    double sum = total;
    if (f == 0) {
        // Without flips there is no Y letter, so the phase is 1.
        for (int64_t k = first; k < last; ++k) {
            const Cx a = load(psi, k);
            sum += parity_sign(k, z) * (a.re * a.re + a.im * a.im);
        }
        total = sum;
        return;
    }
    // Re(phase * t) for t = conj(psi_b) psi_d, and Re(phase * conj(t)).
    const auto ph = to_cx(m.phase());
    const auto p = m.pivot;
    for (int64_t i = first; i < last; ++i) {
        const uint64_t b = insert_zero_bit(i, p);
        const uint64_t d = b ^ f;
        const Cx t = cmul(load(psi, b), load(psi, d));
        const Cx pt = mul(ph, t);
        const Cx ptc = mul(ph, Cx{t.re, -t.im});
        sum += parity_sign(b, z) * pt.re + parity_sign(d, z) * ptc.re;
    }
    total = sum;
}

} // namespace

double pauli_string_expectation(const std::complex<double> *psi, std::size_t size, const PauliTermMasks &m,
                                std::size_t threads) {
    // The sums run in `threads` parts, whatever number of threads computes them.
    return state_sum_ranges_in_parts<double>(size, expectation_iterations(size, m),
                                             static_cast<std::size_t>(team(threads)),
                                             [&](double &sum, int64_t first, int64_t last) {
                                                 add_expectation_terms(psi, m, first, last, sum);
                                             });
}

std::vector<double> pauli_string_expectations(const std::complex<double> *psi, std::size_t size,
                                              const std::vector<PauliTermMasks> &strings, std::size_t threads) {
    const std::size_t parts = static_cast<std::size_t>(team(threads));
    std::vector<double> values(strings.size(), 0.0);
    if (strings.empty()) return values;
    // Every string walks the state once.
    const std::size_t members = state_sum_team_size(parts, size, size / 2, strings.size());
    // One team loop for all strings: a chunk is one string's sum over one part, the chunks of a
    // part (one per string) together, so that its member walks its own stretch of the state for
    // every string and the team meets once instead of once per string. Each part's sum starts
    // from zero and runs in ascending order, and a string's parts are added in ascending order:
    // the sums of pauli_string_expectation, bit for bit. The loop is sized once either way (the
    // light loops' measured costs compare the same loops with a team and alone).
    const std::size_t count = strings.size();
    const auto part_count = static_cast<int64_t>(parts);
    // String t's sum over part `part`, from zero in ascending order.
    const auto part_sum = [&](int64_t part, std::size_t t) {
        const auto [first, last] = static_part(expectation_iterations(size, strings[t]), part, part_count);
        double sum = 0.0;
        add_expectation_terms(psi, strings[t], first, last, sum);
        return sum;
    };
    if (members <= 1) {
        // A team of one: the same parts in the same order on this thread, each part's sum added to
        // its string's total as it ends (the total starts from zero, as the team's sum of the
        // parts does), without the team's bookkeeping.
        for (int64_t part = 0; part < part_count; ++part)
            for (std::size_t t = 0; t < count; ++t) values[t] += part_sum(part, t);
        light_loop_ended();
        return values;
    }
    std::vector<double> partial(count * parts, 0.0);
    team_chunks(static_cast<int64_t>(count * parts), members, parts, [&](int64_t c) {
        const auto part = c / static_cast<int64_t>(count);
        const auto t = static_cast<std::size_t>(c % static_cast<int64_t>(count));
        partial[t * parts + static_cast<std::size_t>(part)] = part_sum(part, t);
    });
    for (std::size_t t = 0; t < count; ++t) {
        double total = 0.0;
        for (std::size_t part = 0; part < parts; ++part) total += partial[t * parts + part];
        values[t] = total;
    }
    return values;
}

void add_pauli_string(const std::complex<double> *psi, std::complex<double> *out, std::size_t size,
                      const PauliTermMasks &m, std::complex<double> coefficient, bool parallel) {
    const std::size_t threads = parallel ? small_gate_thread_count(size, size) : 1;
    const auto z = m.z_mask;
    const auto f = m.flip_mask;
    const Cx c = to_cx(coefficient * m.phase());
    if (f == 0) {
        parallel_for(static_cast<int64_t>(size), threads, [&](int64_t first, int64_t last) {
            for (int64_t k = first; k < last; ++k) {
                const Cx v = scale(parity_sign(k, z), mul(c, load(psi, k)));
                store(out, k, add(load(out, k), v));
            }
        });
        return;
    }
    const auto p = m.pivot;
    parallel_for(static_cast<int64_t>(size / 2), threads, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            const uint64_t b = insert_zero_bit(i, p);
            const uint64_t d = b ^ f;
            const Cx vb = scale(parity_sign(b, z), mul(c, load(psi, d)));
            const Cx vd = scale(parity_sign(d, z), mul(c, load(psi, b)));
            store(out, b, add(load(out, b), vb));
            store(out, d, add(load(out, d), vd));
        }
    });
}

namespace {

/// A term's contribution to the weight of its group, split at the low bits of the index.
struct HighTerm {
    uint64_t z_low, z_high;
    Cx c;
};

/// The weights w(k) = sum_t c_t (-1)^popcount(k & z_t) of one group (c_t the coefficient times
/// the phase), ready for evaluation: a table over the low bits for the terms whose sign mask lies
/// in them, the terms whose mask lies in the high bits (a constant per run of `width` indices),
/// and the terms with mask bits on both sides, which cost work per index.
struct GroupWeights {
    uint64_t flip = 0;
    std::vector<Cx> low_table;
    std::vector<HighTerm> high_only, spanning;
};

GroupWeights group_weights(const PauliGroup &group, uint64_t width) {
    GroupWeights g;
    g.flip = group.masks.empty() ? 0 : group.masks[0].flip_mask;
    g.low_table.assign(width, Cx{0.0, 0.0});
    const uint64_t low_mask = width - 1;
    for (std::size_t t = 0; t < group.masks.size(); ++t) {
        const Cx c = to_cx(group.coefficients[t] * group.masks[t].phase());
        const uint64_t z = group.masks[t].z_mask;
        const uint64_t z_high = z & ~low_mask;
        if (z_high == 0) {
            for (uint64_t j = 0; j < width; ++j) g.low_table[j] = add(g.low_table[j], scale(parity_sign(j, z), c));
        } else if ((z & low_mask) == 0) {
            g.high_only.push_back({0, z_high, c});
        } else {
            g.spanning.push_back({z & low_mask, z_high, c});
        }
    }
    return g;
}

} // namespace

void add_pauli_groups(const std::complex<double> *psi, std::complex<double> *out, std::size_t size,
                      const std::vector<PauliGroup> &groups) {
    if (groups.empty() || size == 0) return;
    // out_k += w_g(k) psi_{k ^ flip_g} for every group g and every k: each k of out is written by
    // one iteration, and psi is read once per group. The sweep goes block by block over out,
    // every group in turn on the block, so that out is read and written once from memory and
    // psi, for groups that flip only low qubits, is read once too.
    const std::size_t qubits = state_qubit_count(size);
    const std::size_t low_bits = std::min<std::size_t>(qubits, 8);
    const std::size_t block_bits = std::min<std::size_t>(qubits, 12);
    const uint64_t width = uint64_t(1) << low_bits;
    const uint64_t block = uint64_t(1) << block_bits;
    std::vector<GroupWeights> weights;
    std::size_t most_spanning = 0;
    for (const auto &g : groups) {
        weights.push_back(group_weights(g, width));
        most_spanning = std::max(most_spanning, weights.back().spanning.size());
    }
    const auto blocks = static_cast<int64_t>(size >> block_bits);
    // A team from the team floor on, as for a gate: below it the state is read from the cache.
    const std::size_t threads = small_gate_thread_count(size, size);
    // Each member's weights of the spanning terms, allocated here: an allocation that fails
    // inside the team could not reach the caller as an exception.
    std::vector<Cx> span_weights(threads * most_spanning);
    parallel_for(blocks, threads, [&](int64_t first, int64_t last) {
        Cx *span_weight = span_weights.data() + team_member() * most_spanning;
        for (int64_t blk = first; blk < last; ++blk) {
            for (const auto &g : weights) {
                const Cx *table = g.low_table.data();
                for (uint64_t run = 0; run < block; run += width) {
                    const uint64_t base = (static_cast<uint64_t>(blk) << block_bits) + run;
                    Cx constant{0.0, 0.0};
                    for (const auto &t : g.high_only) constant = add(constant, scale(parity_sign(base, t.z_high), t.c));
                    for (std::size_t t = 0; t < g.spanning.size(); ++t)
                        span_weight[t] = scale(parity_sign(base, g.spanning[t].z_high), g.spanning[t].c);
                    for (uint64_t j = 0; j < width; ++j) {
                        Cx w = add(table[j], constant);
                        for (std::size_t t = 0; t < g.spanning.size(); ++t)
                            w = add(w, scale(parity_sign(j, g.spanning[t].z_low), span_weight[t]));
                        const uint64_t k = base | j;
                        store(out, k, add(load(out, k), mul(w, load(psi, k ^ g.flip))));
                    }
                }
            }
        }
    });
}

double real_inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size) {
    const auto n = static_cast<int64_t>(size);
    return state_sum_in_parts<double>(size, n, omp_thread_count(size), [&](double &sum, int64_t k) {
        const Cx x = load(a, k), y = load(b, k);
        sum += x.re * y.re + x.im * y.im;
    });
}

std::complex<double> inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size) {
    const auto n = static_cast<int64_t>(size);
    // The real and imaginary sums, each added up as a sum reduction of its own would add it.
    struct Sums {
        double re = 0.0, im = 0.0;
        Sums &operator+=(const Sums &o) {
            re += o.re;
            im += o.im;
            return *this;
        }
    };
    const Sums s = state_sum_in_parts<Sums>(size, n, omp_thread_count(size), [&](Sums &acc, int64_t k) {
        const Cx t = cmul(load(a, k), load(b, k));
        acc.re += t.re;
        acc.im += t.im;
    });
    return {s.re, s.im};
}

} // namespace Arvane3
