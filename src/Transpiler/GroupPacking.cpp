#include "Transpiler/GroupPacking.h"

#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>

namespace Arvane3 {

namespace {

/// Steps of the shortest runs of the group search (its run lengths are multiples of it).
constexpr std::uint64_t group_run_unit = 1024;

/// The steps of one run of a search: every step counts towards the packing's total, asks the
/// interrupt check every `interrupt_stride` steps of that total, and the run stops at `limit`.
struct StepBudget {
    PackingStats &stats;
    std::uint64_t limit;
    bool spent = false;

    bool step() {
        if (++stats.steps % interrupt_stride == 0) check_interrupt();
        if (stats.steps >= limit) spent = true;
        return !spent;
    }
};

/// The situations a search found to fail, within a byte budget: when an entry would exceed it,
/// everything remembered is dropped (the search stays exact, it only repeats work). `in_use`
/// adds up the bytes of every such memory that exists, for the stats' peak.
class FailedSituations {
public:
    FailedSituations(std::size_t budget, PackingStats &stats, std::size_t &in_use)
        : m_budget(budget), m_stats(stats), m_in_use(in_use) {}
    FailedSituations(const FailedSituations &) = delete;
    FailedSituations &operator=(const FailedSituations &) = delete;
    ~FailedSituations() { m_in_use -= m_bytes; }

    bool contains(const std::string &key) const { return m_set.count(key) != 0; }

    void add(std::string key) {
        // The entry, its string and its node in the set, estimated.
        const std::size_t cost = key.size() + 64;
        if (m_bytes + cost > m_budget) {
            std::unordered_set<std::string>().swap(m_set);
            m_in_use -= m_bytes;
            m_bytes = 0;
            ++m_stats.memo_resets;
            if (cost > m_budget) return;
        }
        m_set.insert(std::move(key));
        m_bytes += cost;
        m_in_use += cost;
        m_stats.memo_peak = std::max(m_stats.memo_peak, m_in_use);
    }

private:
    std::size_t m_budget;
    PackingStats &m_stats;
    std::size_t &m_in_use;
    std::unordered_set<std::string> m_set;
    std::size_t m_bytes = 0;
};

void put_u32(std::string &key, std::size_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    key.append(bytes, 4);
}

/// The largest set bit of `bits` at or below r (0 when none).
std::size_t largest_at_most(const std::uint64_t *bits, std::size_t r) {
    std::size_t w = r / 64;
    std::uint64_t word = bits[w];
    if (r % 64 != 63) word &= (std::uint64_t{2} << (r % 64)) - 1;
    while (word == 0 && w > 0) word = bits[--w];
    return word == 0 ? 0 : w * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(word));
}

/// The i-th term (i from 1) of 1, 1, 2, 1, 1, 2, 4, 1, 1, 2, 1, 1, 2, 4, 8, ...: each run of
/// terms up to a new largest one repeats everything before it. As lengths of restarted runs it
/// keeps most runs short while some grow without bound.
std::uint64_t restart_length(std::uint64_t i) {
    for (;;) {
        unsigned k = 1;
        while ((std::uint64_t{1} << k) - 1 < i) ++k;
        if (i == (std::uint64_t{1} << k) - 1) return std::uint64_t{1} << (k - 1);
        i -= (std::uint64_t{1} << (k - 1)) - 1;
    }
}

/// The search group by group, the largest first. Parts with the same free room are
/// interchangeable, so the state is the number of parts per amount of free room (rooms smaller
/// than the smallest group are of no use and left out), and a group is placed into an amount of
/// room, not into a part. With `order` 0 a group tries the rooms from the least to the most;
/// any other `order` seeds an engine that shuffles them at every step, so that restarts look
/// at other arrangements first (the same `order` always gives the same search).
class GroupSearch {
public:
    GroupSearch(std::vector<std::size_t> sizes, const std::vector<std::size_t> &parts, StepBudget &budget,
                FailedSituations &failed, std::uint64_t order)
        : m_sizes(std::move(sizes)), m_budget(budget), m_failed(failed), m_chosen(m_sizes.size(), 0),
          m_shuffled(order != 0), m_engine(order) {
        const std::size_t n = m_sizes.size();
        m_smallest = n == 0 ? 0 : m_sizes.back();
        std::size_t largest_part = 0;
        for (const std::size_t p : parts) {
            largest_part = std::max(largest_part, p);
            if (p >= m_smallest && p > 0) {
                ++m_rooms[p];
                m_free += p;
            }
        }
        m_suffix.assign(n + 1, 0);
        for (std::size_t g = n; g-- > 0;) m_suffix[g] = m_suffix[g + 1] + m_sizes[g];
        // reach[g]: the sums up to the largest part that groups g .. n-1 can make.
        m_words = largest_part / 64 + 1;
        m_reach.assign((n + 1) * m_words, 0);
        m_reach[n * m_words] = 1;
        for (std::size_t g = n; g-- > 0;) {
            const std::uint64_t *from = &m_reach[(g + 1) * m_words];
            std::uint64_t *to = &m_reach[g * m_words];
            const std::size_t shift = m_sizes[g];
            const std::size_t word_shift = shift / 64, bit_shift = shift % 64;
            for (std::size_t w = 0; w < m_words; ++w) {
                std::uint64_t shifted = 0;
                if (w >= word_shift) {
                    shifted = from[w - word_shift] << bit_shift;
                    if (bit_shift != 0 && w > word_shift) shifted |= from[w - word_shift - 1] >> (64 - bit_shift);
                }
                to[w] = from[w] | shifted;
            }
        }
    }

    /// Whether the groups fit; then `chosen` holds the amount of room each group was placed into.
    bool run() { return place(0); }
    const std::vector<std::size_t> &chosen() const { return m_chosen; }

private:
    /// The largest sum of groups g .. n-1 that is at most r.
    std::size_t best_fill(std::size_t g, std::size_t r) const { return largest_at_most(&m_reach[g * m_words], r); }

    std::string key(std::size_t g) const {
        std::string k;
        k.reserve(4 + 8 * m_rooms.size());
        put_u32(k, g);
        for (const auto &[room, count] : m_rooms) {
            put_u32(k, room);
            put_u32(k, count);
        }
        return k;
    }

    void take(std::size_t room, std::size_t size) {
        if (--m_rooms[room] == 0) m_rooms.erase(room);
        m_free -= room;
        const std::size_t left = room - size;
        if (left >= m_smallest && left > 0) {
            ++m_rooms[left];
            m_free += left;
        }
    }

    void give_back(std::size_t room, std::size_t size) {
        const std::size_t left = room - size;
        if (left >= m_smallest && left > 0) {
            if (--m_rooms[left] == 0) m_rooms.erase(left);
            m_free -= left;
        }
        ++m_rooms[room];
        m_free += room;
    }

    bool place(std::size_t g) {
        if (g == m_sizes.size()) return true;
        if (!m_budget.step()) return false;
        // Room the remaining groups cannot fill, against the room to spare.
        if (m_free < m_suffix[g]) return false;
        std::size_t waste = 0;
        for (const auto &[room, count] : m_rooms) waste += count * (room - best_fill(g, room));
        if (waste > m_free - m_suffix[g]) return false;

        std::string k = key(g);
        if (m_failed.contains(k)) return false;
        const std::size_t size = m_sizes[g];
        std::vector<std::size_t> candidates;
        if (m_rooms.count(size) != 0) {
            // A part the group fills exactly: some arrangement puts it there, if any exists (the
            // groups that would fill that part instead fit where this group would have gone).
            candidates.push_back(size);
        } else {
            for (auto it = m_rooms.lower_bound(size); it != m_rooms.end(); ++it) candidates.push_back(it->first);
            // Fisher-Yates with the engine's raw numbers, so that the order does not depend on
            // the standard library.
            if (m_shuffled) {
                for (std::size_t i = candidates.size(); i > 1; --i) {
                    std::swap(candidates[i - 1], candidates[m_engine() % i]);
                }
            }
        }
        for (const std::size_t room : candidates) {
            take(room, size);
            m_chosen[g] = room;
            if (place(g + 1)) return true;
            give_back(room, size);
            if (m_budget.spent) return false;
        }
        m_failed.add(std::move(k));
        return false;
    }

    std::vector<std::size_t> m_sizes;  // descending
    StepBudget &m_budget;
    FailedSituations &m_failed;
    std::vector<std::size_t> m_chosen;
    std::size_t m_smallest = 0;
    std::map<std::size_t, std::size_t> m_rooms;  // free room -> parts with it
    std::size_t m_free = 0;                      // sum of the rooms in m_rooms
    std::vector<std::size_t> m_suffix;           // sizes of groups g .. n-1, summed
    std::size_t m_words = 1;
    std::vector<std::uint64_t> m_reach;
    bool m_shuffled;
    std::mt19937_64 m_engine;
};

/// The search part by part, the part with the least room first (the hardest to fill).
/// Groups of one size are interchangeable, so the state is the number of groups left per size,
/// and a part takes a number of groups of each size: the most of the largest size first. A part
/// may leave unused at most the room to spare (the free room of the parts not yet filled less
/// the qubits of the groups not yet placed); when every part has had its turn, every group is
/// placed.
class PartSearch {
public:
    PartSearch(const std::vector<std::size_t> &groups, const std::vector<std::size_t> &parts, StepBudget &budget,
               FailedSituations &failed)
        : m_parts(parts), m_budget(budget), m_failed(failed) {
        std::map<std::size_t, std::size_t, std::greater<>> per_size;
        std::size_t qubits = 0, room = 0;
        for (const std::size_t g : groups) {
            if (g == 0) continue;  // takes no room, stays in any part
            ++per_size[g];
            qubits += g;
        }
        for (const auto &[size, count] : per_size) {
            m_sizes.push_back(size);
            m_left.push_back(count);
        }
        std::sort(m_parts.begin(), m_parts.end());
        for (const std::size_t p : m_parts) room += p;
        m_spare = room >= qubits ? room - qubits : 0;
        m_feasible_total = room >= qubits;
        m_taken.assign(m_parts.size(), std::vector<std::size_t>(m_sizes.size(), 0));
    }

    bool run() { return m_feasible_total && part(0); }

    /// Sizes (descending) and, per part in ascending order of size, the groups of each size it
    /// took.
    const std::vector<std::size_t> &sizes() const { return m_sizes; }
    const std::vector<std::size_t> &parts() const { return m_parts; }
    const std::vector<std::vector<std::size_t>> &taken() const { return m_taken; }

private:
    std::string key(std::size_t p) const {
        std::string k;
        k.reserve(4 * (m_left.size() + 1));
        put_u32(k, p);
        for (const std::size_t count : m_left) put_u32(k, count);
        return k;
    }

    /// Fills part p and the parts after it.
    bool part(std::size_t p) {
        if (p == m_parts.size()) return true;
        if (!m_budget.step()) return false;
        // The largest group left must fit in the largest part (the last).
        for (std::size_t i = 0; i < m_sizes.size(); ++i) {
            if (m_left[i] == 0) continue;
            if (m_sizes[i] > m_parts.back()) return false;
            break;
        }
        std::string k = key(p);
        if (m_failed.contains(k)) return false;
        if (unfillable(p) > m_spare) {
            m_failed.add(std::move(k));
            return false;
        }
        if (fill(p, 0, m_parts[p])) return true;
        if (!m_budget.spent) m_failed.add(std::move(k));
        return false;
    }

    /// The room of parts p, p + 1, ... that the groups left cannot fill: per part, its room less
    /// the largest sum of groups left that fits in it (each part on its own, so a bound).
    std::size_t unfillable(std::size_t p) {
        const std::size_t top = m_parts.back();
        const std::size_t words = top / 64 + 1;
        m_reach.assign(words, 0);
        m_reach[0] = 1;
        const auto add = [&](std::size_t shift) {
            if (shift > top) return;
            const std::size_t word_shift = shift / 64, bit_shift = shift % 64;
            for (std::size_t w = words; w-- > word_shift;) {
                std::uint64_t shifted = m_reach[w - word_shift] << bit_shift;
                if (bit_shift != 0 && w > word_shift) shifted |= m_reach[w - word_shift - 1] >> (64 - bit_shift);
                m_reach[w] |= shifted;
            }
        };
        for (std::size_t i = 0; i < m_sizes.size(); ++i) {
            // c groups of one size as groups of 1, 2, 4, ... times the size: every count up to c.
            std::size_t c = std::min(m_left[i], top / m_sizes[i]);
            for (std::size_t part = 1; c > 0; part *= 2) {
                const std::size_t k = std::min(part, c);
                add(k * m_sizes[i]);
                c -= k;
            }
        }
        std::size_t waste = 0;
        for (std::size_t q = p; q < m_parts.size(); ++q) {
            const std::size_t r = m_parts[q];
            waste += r - largest_at_most(m_reach.data(), r);
        }
        return waste;
    }

    /// Chooses how many groups of size i, i + 1, ... part p takes, with `room` left in it.
    bool fill(std::size_t p, std::size_t i, std::size_t room) {
        // The groups of the smaller sizes together must fill the part up to the room to spare.
        std::size_t smaller = 0;
        for (std::size_t j = i; j < m_sizes.size() && smaller < room; ++j) smaller += m_left[j] * m_sizes[j];
        if (smaller < room && room - smaller > m_spare) return false;
        if (i == m_sizes.size() || room == 0) {
            if (room > m_spare) return false;
            m_spare -= room;
            const bool done = part(p + 1);
            m_spare += room;
            return done;
        }
        if (!m_budget.step()) return false;
        const std::size_t most = std::min(m_left[i], room / m_sizes[i]);
        for (std::size_t c = most + 1; c-- > 0;) {
            m_left[i] -= c;
            m_taken[p][i] = c;
            const bool done = fill(p, i + 1, room - c * m_sizes[i]);
            m_left[i] += c;
            if (done) return true;
            m_taken[p][i] = 0;
            if (m_budget.spent) return false;
        }
        return false;
    }

    std::vector<std::size_t> m_sizes;  // distinct group sizes, descending
    std::vector<std::size_t> m_left;   // groups left per size
    std::vector<std::size_t> m_parts;  // ascending
    StepBudget &m_budget;
    FailedSituations &m_failed;
    std::size_t m_spare = 0;
    bool m_feasible_total = true;
    std::vector<std::vector<std::size_t>> m_taken;
    std::vector<std::uint64_t> m_reach;
};

} // namespace

std::optional<std::vector<std::size_t>> pack_groups(const std::vector<std::size_t> &groups,
                                                    const std::vector<std::size_t> &parts,
                                                    const PackingLimits &limits, PackingStats *stats) {
    PackingStats local;
    PackingStats &st = stats != nullptr ? *stats : local;
    st = PackingStats{};
    const std::size_t n = groups.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return groups[a] > groups[b]; });

    // The placement rule: the largest group first, each into the part with the least room that
    // holds it (the first such part on a tie).
    std::vector<std::size_t> choice(n, 0);
    std::vector<std::size_t> room = parts;
    bool placed = true;
    for (const std::size_t g : order) {
        std::size_t best = parts.size();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (room[p] >= groups[g] && (best == parts.size() || room[p] < room[best])) best = p;
        }
        if (best == parts.size()) {
            placed = false;
            break;
        }
        room[best] -= groups[g];
        choice[g] = best;
    }
    if (placed) {
        st.by_rule = true;
        return choice;
    }
    if (parts.empty()) return std::nullopt;

    // The two searches take turns, the one that has had fewer steps so far next (the group search
    // on a tie), each run from the start, until one run decides or the steps run out. The part
    // search runs with four times the steps of its last run. The group search restarts more
    // often, with `group_run_unit` times 1, 1, 2, 1, 1, 2, 4, ... steps, and each of its runs
    // tries the rooms in another order: a search that misses on one order often finds the
    // packing at once on another. Every run is exact, so one that ends within its steps decides.
    // A situation that failed fails in any order, so the group search keeps what it remembers
    // from run to run (which lets a long run that proves there is no packing skip what the short
    // ones ruled out); the part search remembers for one run. When both run, each memory has
    // half the budget.
    std::vector<std::size_t> sizes(n);
    for (std::size_t k = 0; k < n; ++k) sizes[k] = groups[order[k]];
    const bool group_runs = limits.by_groups || !limits.by_parts;
    const std::size_t group_memo_bytes = limits.by_parts && group_runs ? limits.memo_bytes / 2 : limits.memo_bytes;
    const std::size_t part_memo_bytes = group_runs ? limits.memo_bytes - group_memo_bytes : limits.memo_bytes;
    std::size_t memo_in_use = 0;
    FailedSituations group_failed(group_memo_bytes, st, memo_in_use);
    std::uint64_t group_steps = 0, part_steps = 0, group_run = 0, part_run_steps = 4096;
    while (st.steps < limits.step_limit) {
        const bool by_parts = limits.by_parts && (!group_runs || part_steps < group_steps);
        const std::uint64_t before = st.steps;
        if (!by_parts) {
            ++group_run;
            StepBudget budget{st, std::min(limits.step_limit, st.steps + group_run_unit * restart_length(group_run))};
            GroupSearch search(sizes, parts, budget, group_failed, group_run - 1);
            const bool fits = search.run();
            group_steps += st.steps - before;
            if (budget.spent) continue;
            if (!fits) return std::nullopt;
            // Parts with equal room are interchangeable: give each group any part with the
            // room the search placed it into.
            room = parts;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t wanted = search.chosen()[k];
                const auto p = static_cast<std::size_t>(std::find(room.begin(), room.end(), wanted) - room.begin());
                room[p] -= sizes[k];
                choice[order[k]] = p;
            }
            return choice;
        }
        StepBudget budget{st, std::min(limits.step_limit, st.steps + part_run_steps)};
        part_run_steps *= 4;
        FailedSituations failed(part_memo_bytes, st, memo_in_use);
        PartSearch search(groups, parts, budget, failed);
        const bool fits = search.run();
        part_steps += st.steps - before;
        if (budget.spent) continue;
        if (!fits) return std::nullopt;
        // Give each part, in the search's order, the groups it took: any groups of those
        // sizes, and any part of that size.
        std::map<std::size_t, std::vector<std::size_t>> groups_of_size, parts_of_size;
        for (const std::size_t g : order) groups_of_size[groups[g]].push_back(g);
        for (std::size_t p = parts.size(); p-- > 0;) parts_of_size[parts[p]].push_back(p);
        for (std::size_t k = 0; k < search.parts().size(); ++k) {
            auto &same = parts_of_size[search.parts()[k]];
            const std::size_t p = same.back();
            same.pop_back();
            for (std::size_t i = 0; i < search.sizes().size(); ++i) {
                auto &pool = groups_of_size[search.sizes()[i]];
                for (std::size_t c = 0; c < search.taken()[k][i]; ++c) {
                    choice[pool.back()] = p;
                    pool.pop_back();
                }
            }
        }
        return choice;
    }
    st.gave_up = true;
    return std::nullopt;
}

} // namespace Arvane3
