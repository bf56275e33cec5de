#pragma once
// Generated packing fills (sizes of parts and of the groups to pack into them), shared by the
// packing tests and the packing benchmark: the same seed gives the same fill in both.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace packing_fills {

/// Sizes of groups to pack into parts of the given sizes.
struct Fill {
    std::vector<std::size_t> parts, groups;
};

/// Appends groups of `smallest` to `largest` qubits drawn at random until they add up to `wanted`;
/// the last group is cut to make the total, or merged into the one before when under 2.
inline void draw_groups(std::vector<std::size_t> &groups, std::size_t wanted, std::size_t smallest, std::size_t largest,
                        std::mt19937_64 &rng) {
    std::size_t sum = 0;
    while (sum < wanted) {
        std::size_t size = smallest + rng() % (largest - smallest + 1);
        if (sum + size > wanted) size = wanted - sum;
        if (size < 2) {
            groups.back() += size;
            break;
        }
        groups.push_back(size);
        sum += size;
    }
}

/// `count` parts of 3 to 22 qubits and groups of 2 to 14 drawn at random, the groups adding up
/// to the parts' total (an exact fill) or, for about half the seeds, to 1 to 5 qubits less (a
/// near fill); the last group is cut to make the total, or merged into the one before when
/// under 2. Nothing promises that such groups fit.
inline Fill random_fill(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 rng(seed);
    Fill fill;
    std::size_t total = 0;
    for (std::size_t p = 0; p < count; ++p) {
        fill.parts.push_back(3 + rng() % 20);
        total += fill.parts.back();
    }
    const std::size_t wanted = total - (rng() % 2 != 0 ? 1 + rng() % 5 : 0);
    draw_groups(fill.groups, wanted, 2, 14, rng);
    return fill;
}

/// `count` parts of 3 to 22 qubits, each cut into groups of 2 to 14, shuffled; for about half
/// the seeds 1 to 5 qubits are then taken off groups of three or more. These groups fit.
inline Fill cut_fill(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 rng(seed);
    Fill fill;
    for (std::size_t p = 0; p < count; ++p) {
        fill.parts.push_back(3 + rng() % 20);
        std::size_t left = fill.parts.back();
        while (left > 0) {
            // A whole rest of at most 14 now and then; never a rest of 1.
            std::size_t size = left;
            if (left > 14 || (left >= 4 && rng() % 2 == 0)) size = 2 + rng() % (std::min<std::size_t>(14, left - 2) - 1);
            fill.groups.push_back(size);
            left -= size;
        }
    }
    std::shuffle(fill.groups.begin(), fill.groups.end(), rng);
    if (rng() % 2 != 0) {
        for (std::size_t cut = 1 + rng() % 5; cut > 0;) {
            std::size_t &group = fill.groups[rng() % fill.groups.size()];
            if (group > 2) {
                --group;
                --cut;
            }
        }
    }
    return fill;
}

/// Parts of 3 to 22 qubits up to 1600 to 2049 in all (the size of a chip), and groups of one
/// range of sizes (from 2 or 3 up to 6 to 14, drawn per seed) that add up to the parts' total or,
/// for about half the seeds, to 1 to 5 qubits less; the last group is cut to make the total, or
/// merged into the one before when under 2. Nothing promises that such groups fit.
inline Fill chip_sized_fill(std::uint64_t seed) {
    std::mt19937_64 rng(seed * 7919 + 13);
    Fill fill;
    std::size_t total = 0;
    const std::size_t target = 1600 + rng() % 450;
    while (total < target) {
        fill.parts.push_back(3 + rng() % 20);
        total += fill.parts.back();
    }
    const std::size_t smallest = 2 + rng() % 2, largest = 6 + rng() % 9;
    const std::size_t wanted = total - (rng() % 2 != 0 ? 1 + rng() % 5 : 0);
    draw_groups(fill.groups, wanted, smallest, largest, rng);
    return fill;
}

/// 30 to 60 parts of 100 qubits and three groups of 26 to 49 per part that add up to the parts'
/// total: cut from the parts, three per part (these fit), or drawn at random and then moved a
/// qubit at a time towards the total (these may or may not fit).
inline Fill triples_fill(std::uint64_t seed, bool cut) {
    std::mt19937_64 rng(seed * 104729 + 7);
    const std::size_t lines = 30 + rng() % 31;
    Fill fill;
    fill.parts.assign(lines, 100);
    if (cut) {
        while (fill.groups.size() < 3 * lines) {
            const std::size_t a = 26 + rng() % 24, b = 26 + rng() % 24;
            if (a + b > 100 - 26 || a + b < 100 - 49) continue;
            fill.groups.insert(fill.groups.end(), {a, b, 100 - a - b});
        }
        for (std::size_t i = fill.groups.size(); i > 1; --i) std::swap(fill.groups[i - 1], fill.groups[rng() % i]);
        return fill;
    }
    for (;;) {
        fill.groups.clear();
        std::size_t sum = 0;
        for (std::size_t k = 0; k < 3 * lines; ++k) {
            fill.groups.push_back(26 + rng() % 24);
            sum += fill.groups.back();
        }
        for (int tries = 0; sum != 100 * lines && tries < 100000; ++tries) {
            std::size_t &group = fill.groups[rng() % fill.groups.size()];
            if (sum < 100 * lines && group < 49) {
                ++group;
                ++sum;
            } else if (sum > 100 * lines && group > 26) {
                --group;
                --sum;
            }
        }
        if (sum == 100 * lines) return fill;
    }
}

} // namespace packing_fills
