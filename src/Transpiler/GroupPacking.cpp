#include "Transpiler/GroupPacking.h"

#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <unordered_set>

namespace Arvane3 {

namespace {

/// The exact search. Parts with the same free room are interchangeable, so the state is the
/// number of parts per amount of free room (rooms smaller than the smallest group are of no use
/// and left out), and a group is placed into an amount of room, not into a part.
class ExactPacking {
public:
    ExactPacking(std::vector<std::size_t> sizes, const std::vector<std::size_t> &parts, const PackingLimits &limits,
                 PackingStats &stats)
        : m_sizes(std::move(sizes)), m_limits(limits), m_stats(stats), m_chosen(m_sizes.size(), 0) {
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

    /// The amount of room each group was placed into, or nothing.
    bool run() { return place(0); }
    const std::vector<std::size_t> &chosen() const { return m_chosen; }

private:
    /// The largest sum of groups g .. n-1 that is at most r.
    std::size_t best_fill(std::size_t g, std::size_t r) const {
        const std::uint64_t *bits = &m_reach[g * m_words];
        std::size_t w = r / 64;
        std::uint64_t word = bits[w];
        const std::size_t top = r % 64;
        if (top != 63) word &= (std::uint64_t{2} << top) - 1;
        while (true) {
            if (word != 0) return w * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(word));
            if (w == 0) return 0;
            word = bits[--w];
        }
    }

    std::string key(std::size_t g) const {
        std::string k;
        k.reserve(4 + 8 * m_rooms.size());
        const auto put = [&k](std::size_t value) {
            const auto v = static_cast<std::uint32_t>(value);
            char bytes[4];
            std::memcpy(bytes, &v, 4);
            k.append(bytes, 4);
        };
        put(g);
        for (const auto &[room, count] : m_rooms) {
            put(room);
            put(count);
        }
        return k;
    }

    void remember(std::string k) {
        // The entry, its string and its node in the set, estimated.
        const std::size_t cost = k.size() + 64;
        if (m_memo_bytes + cost > m_limits.memo_bytes) {
            std::unordered_set<std::string>().swap(m_memo);
            m_memo_bytes = 0;
            ++m_stats.memo_resets;
            if (cost > m_limits.memo_bytes) return;
        }
        m_memo.insert(std::move(k));
        m_memo_bytes += cost;
        m_stats.memo_peak = std::max(m_stats.memo_peak, m_memo_bytes);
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
        if (++m_stats.steps % interrupt_stride == 0) check_interrupt();
        if (m_stats.steps > m_limits.step_limit) {
            m_stats.gave_up = true;
            return false;
        }
        // Room the remaining groups cannot fill, against the room to spare.
        if (m_free < m_suffix[g]) return false;
        std::size_t waste = 0;
        for (const auto &[room, count] : m_rooms) waste += count * (room - best_fill(g, room));
        if (waste > m_free - m_suffix[g]) return false;

        std::string k = key(g);
        if (m_memo.count(k) != 0) return false;
        const std::size_t size = m_sizes[g];
        std::vector<std::size_t> candidates;
        if (m_rooms.count(size) != 0) {
            // A part the group fills exactly: some arrangement puts it there, if any exists (the
            // groups that would fill that part instead fit where this group would have gone).
            candidates.push_back(size);
        } else {
            for (auto it = m_rooms.lower_bound(size); it != m_rooms.end(); ++it) candidates.push_back(it->first);
        }
        for (const std::size_t room : candidates) {
            take(room, size);
            m_chosen[g] = room;
            if (place(g + 1)) return true;
            give_back(room, size);
            if (m_stats.gave_up) return false;
        }
        remember(std::move(k));
        return false;
    }

    std::vector<std::size_t> m_sizes;  // descending
    const PackingLimits &m_limits;
    PackingStats &m_stats;
    std::vector<std::size_t> m_chosen;
    std::size_t m_smallest = 0;
    std::map<std::size_t, std::size_t> m_rooms;  // free room -> parts with it
    std::size_t m_free = 0;                      // sum of the rooms in m_rooms
    std::vector<std::size_t> m_suffix;           // sizes of groups g .. n-1, summed
    std::size_t m_words = 1;
    std::vector<std::uint64_t> m_reach;
    std::unordered_set<std::string> m_memo;
    std::size_t m_memo_bytes = 0;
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

    std::vector<std::size_t> sizes(n);
    for (std::size_t k = 0; k < n; ++k) sizes[k] = groups[order[k]];
    ExactPacking search(sizes, parts, limits, st);
    if (!search.run()) return std::nullopt;
    // Parts with equal room are interchangeable: give each group any part with the room the
    // search placed it into.
    room = parts;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t wanted = search.chosen()[k];
        const auto p = static_cast<std::size_t>(std::find(room.begin(), room.end(), wanted) - room.begin());
        room[p] -= sizes[k];
        choice[order[k]] = p;
    }
    return choice;
}

} // namespace Arvane3
