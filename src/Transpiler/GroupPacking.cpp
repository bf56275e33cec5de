#include "Transpiler/GroupPacking.h"

#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>

namespace Arvane3 {

namespace {

/// Steps of the shortest runs of the group search (its run lengths are multiples of it).
constexpr std::uint64_t group_run_unit = 1024;
/// Steps of the shortest runs of the local search.
constexpr std::uint64_t local_run_unit = 16384;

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

/// Four times `steps`, or the most steps there can be.
std::uint64_t four_times(std::uint64_t steps) {
    return steps > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : 4 * steps;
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

/// The local search: every group is in some part, parts may be overfull, and groups move out of
/// overfull parts until none is left. It starts from the placement rule, a group that fits in no
/// part going into the one with the most room. Each move takes a group out of an overfull part,
/// picked at random, into another part, or swaps it with a smaller group of another part,
/// whichever leaves the least overflow in all (ties at random); a group that moved stays put for a few moves
/// unless moving it again gives less overflow than ever before, so that the search does not undo
/// its last moves on a plateau. The overflow of each part is weighed: when no move lowers the
/// weighed overflow (or the move is one of the one in twenty made at random), every part that is
/// overfull weighs one more, so that the search leaves the parts it keeps overfilling. It finds
/// packings but never proves that none exists. The same input and seed make the same moves.
class MoveSearch {
public:
    MoveSearch(const std::vector<std::size_t> &groups, const std::vector<std::size_t> &parts, std::uint64_t seed)
        : m_engine(seed), m_groups(groups), m_parts(parts), m_part_of(groups.size(), 0), m_slot(groups.size(), 0),
          m_members(parts.size()), m_load(parts.size(), 0), m_over_slot(parts.size(), none),
          m_still_until(groups.size(), 0), m_weight(parts.size(), 1) {
        // The start: the largest group first, into the part with the least room that holds it,
        // else into the part with the most room.
        std::vector<std::size_t> order(groups.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return groups[a] > groups[b]; });
        for (const std::size_t g : order) {
            std::size_t best = none, most = 0;
            for (std::size_t p = 0; p < parts.size(); ++p) {
                const std::size_t room = free_room(p);
                if (room >= groups[g] && (best == none || room < free_room(best))) best = p;
                if (room_score(p) > room_score(most)) most = p;
            }
            put(g, best != none ? best : most);
        }
        m_best_overflow = m_overflow;
    }

    /// Moves until no part is overfull (true; then `choice` holds the part of each group) or the
    /// budget is spent (false). Another call goes on from where the last one stopped.
    bool run(StepBudget &budget) {
        while (!m_over.empty()) {
            if (!move(budget)) return false;
        }
        return true;
    }
    const std::vector<std::size_t> &choice() const { return m_part_of; }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    std::size_t free_room(std::size_t p) const { return m_load[p] < m_parts[p] ? m_parts[p] - m_load[p] : 0; }
    /// Free room less overflow, as a signed number.
    std::int64_t room_score(std::size_t p) const {
        return static_cast<std::int64_t>(m_parts[p]) - static_cast<std::int64_t>(m_load[p]);
    }
    std::size_t overflow(std::size_t p) const { return m_load[p] > m_parts[p] ? m_load[p] - m_parts[p] : 0; }
    /// The overflow that `add` more qubits add to part p (`add` may be negative).
    std::int64_t overflow_change(std::size_t p, std::int64_t add) const {
        const std::int64_t load = static_cast<std::int64_t>(m_load[p]);
        const std::int64_t cap = static_cast<std::int64_t>(m_parts[p]);
        return std::max<std::int64_t>(0, load + add - cap) - std::max<std::int64_t>(0, load - cap);
    }

    void update_over(std::size_t p) {
        const bool over = m_load[p] > m_parts[p];
        if (over && m_over_slot[p] == none) {
            m_over_slot[p] = m_over.size();
            m_over.push_back(p);
        } else if (!over && m_over_slot[p] != none) {
            const std::size_t last = m_over.back();
            m_over[m_over_slot[p]] = last;
            m_over_slot[last] = m_over_slot[p];
            m_over.pop_back();
            m_over_slot[p] = none;
        }
    }

    void put(std::size_t g, std::size_t p) {
        m_overflow -= overflow(p);
        m_part_of[g] = p;
        m_slot[g] = m_members[p].size();
        m_members[p].push_back(g);
        m_load[p] += m_groups[g];
        m_overflow += overflow(p);
        update_over(p);
    }

    void remove(std::size_t g) {
        const std::size_t p = m_part_of[g];
        m_overflow -= overflow(p);
        auto &members = m_members[p];
        const std::size_t last = members.back();
        members[m_slot[g]] = last;
        m_slot[last] = m_slot[g];
        members.pop_back();
        m_load[p] -= m_groups[g];
        m_overflow += overflow(p);
        update_over(p);
    }

    /// One move; false when the budget ran out first.
    bool move(StepBudget &budget) {
        ++m_moves;
        const std::size_t p = m_over[m_engine() % m_over.size()];
        const std::int64_t over_p = static_cast<std::int64_t>(overflow(p));
        const std::int64_t w_p = static_cast<std::int64_t>(m_weight[p]);
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::size_t best_g = none, best_q = none, best_h = none, ties = 0;
        std::uint64_t work = 0;
        // One move in twenty is any move out of the part, at random.
        const bool noise = m_engine() % 20 == 0;
        // `gain`: the overflow the move takes off part p; `added`: the overflow it adds to q.
        const auto consider = [&](std::int64_t gain, std::int64_t added, std::size_t g, std::size_t q,
                                  std::size_t h) {
            if (m_still_until[g] > m_moves &&
                static_cast<std::int64_t>(m_overflow) + added - gain >= static_cast<std::int64_t>(m_best_overflow)) {
                return;
            }
            const std::int64_t delta = noise ? 0 : static_cast<std::int64_t>(m_weight[q]) * added - w_p * gain;
            if (delta < best) {
                best = delta;
                ties = 0;
            } else if (delta > best) {
                return;
            }
            // One of the equal moves, each as likely as the others.
            if (m_engine() % ++ties == 0) {
                best_g = g;
                best_q = q;
                best_h = h;
            }
        };
        for (const std::size_t g : m_members[p]) {
            const auto size = static_cast<std::int64_t>(m_groups[g]);
            const std::int64_t gain = std::min(size, over_p);
            for (std::size_t q = 0; q < m_parts.size(); ++q) {
                if (q != p) consider(gain, overflow_change(q, size), g, q, none);
            }
            for (std::size_t h = 0; h < m_groups.size(); ++h) {
                const std::size_t q = m_part_of[h];
                if (q == p || m_groups[h] >= m_groups[g]) continue;
                const std::int64_t d = size - static_cast<std::int64_t>(m_groups[h]);
                consider(std::min(d, over_p), overflow_change(q, d), g, q, h);
            }
            work += m_parts.size() + m_groups.size();
        }
        // A step of the budget for about as much work as a step of the exact searches.
        for (std::uint64_t s = 0; s <= work / work_per_step; ++s) {
            if (!budget.step()) return false;
        }
        if (best_g == none) return true;  // every move waits: another part next time
        if (best >= 0) {
            // No move lowers the weighted overflow: the parts that stay overfull weigh more.
            for (const std::size_t o : m_over) ++m_weight[o];
        }
        remove(best_g);
        put(best_g, best_q);
        m_still_until[best_g] = m_moves + 1 + m_engine() % 10;
        if (best_h != none) {
            remove(best_h);
            put(best_h, p);
            m_still_until[best_h] = m_moves + 1 + m_engine() % 10;
        }
        m_best_overflow = std::min(m_best_overflow, m_overflow);
        return true;
    }

    static constexpr std::uint64_t work_per_step = 256;

    std::mt19937_64 m_engine;
    const std::vector<std::size_t> &m_groups;
    const std::vector<std::size_t> &m_parts;
    std::vector<std::size_t> m_part_of, m_slot;
    std::vector<std::vector<std::size_t>> m_members;
    std::vector<std::size_t> m_load;
    std::vector<std::size_t> m_over, m_over_slot;  // overfull parts; each one's index in m_over
    std::vector<std::uint64_t> m_still_until;      // the move before which a group stays put
    std::vector<std::uint64_t> m_weight;           // per part, what a qubit of overflow costs
    std::size_t m_overflow = 0, m_best_overflow = 0;
    std::uint64_t m_moves = 0;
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

    // Four searches take turns, the one that has had the fewest steps so far next (on a tie, in
    // the order below), until one decides or the steps run out:
    // - the group search trying the rooms from the least to the most, each run from the start
    //   with four times the steps of its last (4096 first): its long runs prove that nothing fits
    //   and pack exact fills of a few sizes (three groups per part);
    // - the part search, likewise;
    // - the group search in other orders, restarted often, with `group_run_unit` times 1, 1, 2,
    //   1, 1, 2, 4, ... steps, each run trying the rooms in another order (shuffled by an engine
    //   seeded with the run's number): a search that misses on one order often finds the
    //   packing at once on another;
    // - the local search, `group_run_unit` steps at a turn, each turn going on where the last
    //   stopped, restarted with a fresh engine (seeded with the run's number) after
    //   `local_run_unit` times 1, 1, 2, 1, 1, 2, 4, ... steps: it packs fills of many parts to
    //   the last qubit that the exact searches miss, but never proves that nothing fits.
    // Every run of an exact search is exact, so one that ends within its steps decides. A
    // situation that failed fails in any order, so the group search keeps what it remembers from
    // run to run and in both orders (a long run that proves there is no packing skips what the
    // short ones ruled out); the part search remembers for one run. When both run, the group
    // search's memory has three quarters of the budget (it is kept, and its situations are
    // larger), the part search's the rest.
    std::vector<std::size_t> sizes(n);
    for (std::size_t k = 0; k < n; ++k) sizes[k] = groups[order[k]];
    const bool group_runs = limits.by_groups || !limits.by_parts;
    const std::size_t group_memo_bytes = limits.by_parts && group_runs ? limits.memo_bytes / 4 * 3 : limits.memo_bytes;
    const std::size_t part_memo_bytes = group_runs ? limits.memo_bytes - group_memo_bytes : limits.memo_bytes;
    std::size_t memo_in_use = 0;
    FailedSituations group_failed(group_memo_bytes, st, memo_in_use);
    std::optional<MoveSearch> moves;
    std::uint64_t moves_run = 0, moves_left = 0;

    enum Search { in_order, by_parts, shuffled, moving, searches };
    const bool runs[searches] = {group_runs, limits.by_parts, group_runs, limits.local_search};
    std::uint64_t spent[searches] = {0, 0, 0, 0};
    std::uint64_t in_order_run = 4096, part_run = 4096, shuffled_run = 0;
    // The step after a run of `steps` from here, or the limit if that is nearer.
    const auto run_end = [&](std::uint64_t steps) {
        return limits.step_limit - st.steps < steps ? limits.step_limit : st.steps + steps;
    };
    while (st.steps < limits.step_limit) {
        int next = searches;
        for (int s = 0; s < searches; ++s) {
            if (runs[s] && (next == searches || spent[s] < spent[next])) next = s;
        }
        const std::uint64_t before = st.steps;
        if (next == moving) {
            if (moves_left == 0) {
                ++moves_run;
                moves.emplace(groups, parts, moves_run);
                moves_left = local_run_unit * restart_length(moves_run);
            }
            StepBudget budget{st, run_end(std::min(moves_left, group_run_unit))};
            const bool fits = moves->run(budget);
            spent[next] += st.steps - before;
            moves_left -= std::min(moves_left, st.steps - before);
            if (!fits) continue;
            return moves->choice();
        }
        if (next != by_parts) {
            std::uint64_t run_steps = in_order_run, engine_seed = 0;
            if (next == shuffled) {
                ++shuffled_run;
                run_steps = group_run_unit * restart_length(shuffled_run);
                engine_seed = shuffled_run;
            } else {
                in_order_run = four_times(in_order_run);
            }
            StepBudget budget{st, run_end(run_steps)};
            GroupSearch search(sizes, parts, budget, group_failed, engine_seed);
            const bool fits = search.run();
            spent[next] += st.steps - before;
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
        StepBudget budget{st, run_end(part_run)};
        part_run = four_times(part_run);
        FailedSituations failed(part_memo_bytes, st, memo_in_use);
        PartSearch search(groups, parts, budget, failed);
        const bool fits = search.run();
        spent[next] += st.steps - before;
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
