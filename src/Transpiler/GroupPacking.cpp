#include "Transpiler/GroupPacking.h"

#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>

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

/// A situation as the searches remember it: a few numbers (each cut to 32 bits).
using SituationKey = std::vector<std::uint32_t>;

/// The situations a search found to fail, within a byte budget: when an entry would exceed it,
/// everything remembered is dropped (the search stays exact, it only repeats work). `in_use`
/// adds up the bytes of every such memory that exists, for the stats' peak. The bytes of an entry
/// are estimated as its key's bytes and 64 more (what a node of a hash set of strings takes);
/// the memory below takes less than that: the keys lie one after the other in blocks of a
/// megabyte, and a table of one 64-bit slot per key (at most half full) points into them. So
/// remembering a situation allocates nothing most of the time, and dropping or freeing the
/// memory frees a few large blocks, not a node per situation.
class FailedSituations {
public:
    FailedSituations(std::size_t budget, PackingStats &stats, std::size_t &in_use)
        : m_budget(budget), m_stats(stats), m_in_use(in_use) {
        // Blocks of a megabyte, or of about a 32nd of a smaller budget (at least 4 KiB).
        while (m_block_shift > 10 && (std::size_t{4} << m_block_shift) > budget / 32) --m_block_shift;
    }
    FailedSituations(const FailedSituations &) = delete;
    FailedSituations &operator=(const FailedSituations &) = delete;
    ~FailedSituations() { m_in_use -= m_bytes; }

    bool contains(const SituationKey &key) const {
        if (m_count == 0) return false;
        const std::uint64_t h = hash(key.data(), key.size());
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const std::uint64_t slot = m_slots[i];
            if (slot == 0) return false;
            if ((slot >> ref_bits) == (h >> ref_bits) && equal(slot & ref_mask, key)) return true;
        }
    }

    void add(const SituationKey &key) {
        const std::size_t cost = 4 * key.size() + 64;
        if (m_bytes + cost > m_budget) {
            drop();
            m_in_use -= m_bytes;
            m_bytes = 0;
            ++m_stats.memo_resets;
            if (cost > m_budget) return;
        }
        if (2 * (m_count + 1) > m_slots.size()) grow();
        insert(hash(key.data(), key.size()), store(key));
        ++m_count;
        m_bytes += cost;
        m_in_use += cost;
        m_stats.memo_peak = std::max(m_stats.memo_peak, m_in_use);
    }

private:
    // A slot: 0 when empty, else the top bits of the key's hash over the place of its key plus
    // one (the block's number shifted by m_block_shift, and the key's first word in the block).
    static constexpr unsigned ref_bits = 44;
    static constexpr std::uint64_t ref_mask = (std::uint64_t{1} << ref_bits) - 1;
    struct Block {
        std::unique_ptr<std::uint32_t[]> words;
        std::size_t used = 0;
    };

    static std::uint64_t hash(const std::uint32_t *words, std::size_t count) {
        std::uint64_t h = count;
        for (std::size_t i = 0; i < count; ++i) h = (h ^ words[i]) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ULL;
        return h ^ (h >> 33);
    }

    /// The words of the key stored at `ref` (a slot's low bits): its length, then its numbers.
    const std::uint32_t *stored(std::uint64_t ref) const {
        --ref;
        return m_blocks[ref >> m_block_shift].words.get() + (ref & ((std::uint64_t{1} << m_block_shift) - 1));
    }

    bool equal(std::uint64_t ref, const SituationKey &key) const {
        const std::uint32_t *words = stored(ref);
        return words[0] == key.size() && std::equal(key.begin(), key.end(), words + 1);
    }

    /// Copies the key into the blocks (into the next block when it does not fit in this one; a
    /// key longer than a block gets a block of its own size); returns its place plus one.
    std::uint64_t store(const SituationKey &key) {
        const std::size_t words_per_block = std::size_t{1} << m_block_shift;
        const std::size_t need = key.size() + 1;
        if (m_block < m_blocks.size() && m_blocks[m_block].used + need > words_per_block) ++m_block;
        if (m_block == m_blocks.size()) m_blocks.emplace_back();
        Block &b = m_blocks[m_block];
        if (need > words_per_block) {
            b.words.reset(new std::uint32_t[need]);
        } else if (b.words == nullptr) {
            b.words.reset(new std::uint32_t[words_per_block]);
        }
        std::uint32_t *words = b.words.get() + b.used;
        words[0] = static_cast<std::uint32_t>(key.size());
        std::copy(key.begin(), key.end(), words + 1);
        const std::uint64_t ref = (std::uint64_t{m_block} << m_block_shift) + b.used + 1;
        b.used += need;
        return ref;
    }

    void insert(std::uint64_t h, std::uint64_t ref) {
        std::size_t i = h & m_mask;
        while (m_slots[i] != 0) i = (i + 1) & m_mask;
        m_slots[i] = (h >> ref_bits << ref_bits) | ref;
    }

    /// Twice the slots (at least 1024), every stored key placed anew.
    void grow() {
        const std::size_t size = std::max<std::size_t>(1024, 2 * m_slots.size());
        std::vector<std::uint64_t>(size, 0).swap(m_slots);
        m_mask = size - 1;
        for (std::size_t b = 0; b < m_blocks.size(); ++b) {
            const std::uint32_t *words = m_blocks[b].words.get();
            for (std::size_t at = 0; at < m_blocks[b].used; at += words[at] + 1) {
                insert(hash(words + at + 1, words[at]), (std::uint64_t{b} << m_block_shift) + at + 1);
            }
        }
    }

    /// Forgets every key; the blocks and the table are kept for the keys to come (a block of its
    /// own size for a long key is let go).
    void drop() {
        std::fill(m_slots.begin(), m_slots.end(), 0);
        for (Block &b : m_blocks) {
            if (b.used > (std::size_t{1} << m_block_shift)) b.words.reset();
            b.used = 0;
        }
        m_block = 0;
        m_count = 0;
    }

    std::size_t m_budget;
    PackingStats &m_stats;
    std::size_t &m_in_use;
    std::vector<std::uint64_t> m_slots;
    std::size_t m_mask = 0;
    std::size_t m_count = 0;
    std::vector<Block> m_blocks;
    std::size_t m_block = 0;         // the block keys go into
    unsigned m_block_shift = 18;     // a block holds 2^m_block_shift words
    std::size_t m_bytes = 0;
};

void put_u32(SituationKey &key, std::size_t value) { key.push_back(static_cast<std::uint32_t>(value)); }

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
          m_keys(m_sizes.size()), m_candidates(m_sizes.size()), m_shuffled(order != 0), m_engine(order) {
        const std::size_t n = m_sizes.size();
        m_smallest = n == 0 ? 0 : m_sizes.back();
        std::size_t largest_part = 0;
        for (const std::size_t p : parts) {
            largest_part = std::max(largest_part, p);
            if (p >= m_smallest && p > 0) {
                add_room(p);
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

    /// The situation before group g is placed: g, then each amount of room and its parts.
    void key(std::size_t g, SituationKey &k) const {
        k.clear();
        put_u32(k, g);
        for (const auto &[room, count] : m_rooms) {
            put_u32(k, room);
            put_u32(k, count);
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>>::iterator room_at_least(std::size_t room) {
        return std::lower_bound(m_rooms.begin(), m_rooms.end(), room,
                                [](const std::pair<std::size_t, std::size_t> &e, std::size_t r) { return e.first < r; });
    }

    void add_room(std::size_t room) {
        const auto it = room_at_least(room);
        if (it != m_rooms.end() && it->first == room) {
            ++it->second;
        } else {
            m_rooms.insert(it, {room, 1});
        }
    }

    void remove_room(std::size_t room) {
        const auto it = room_at_least(room);
        if (--it->second == 0) m_rooms.erase(it);
    }

    void take(std::size_t room, std::size_t size) {
        remove_room(room);
        m_free -= room;
        const std::size_t left = room - size;
        if (left >= m_smallest && left > 0) {
            add_room(left);
            m_free += left;
        }
    }

    void give_back(std::size_t room, std::size_t size) {
        const std::size_t left = room - size;
        if (left >= m_smallest && left > 0) {
            remove_room(left);
            m_free -= left;
        }
        add_room(room);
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

        SituationKey &k = m_keys[g];
        key(g, k);
        if (m_failed.contains(k)) return false;
        const std::size_t size = m_sizes[g];
        std::vector<std::size_t> &candidates = m_candidates[g];
        candidates.clear();
        const auto fitting = room_at_least(size);
        if (fitting != m_rooms.end() && fitting->first == size) {
            // A part the group fills exactly: some arrangement puts it there, if any exists (the
            // groups that would fill that part instead fit where this group would have gone).
            candidates.push_back(size);
        } else {
            for (auto it = fitting; it != m_rooms.end(); ++it) candidates.push_back(it->first);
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
        m_failed.add(k);
        return false;
    }

    std::vector<std::size_t> m_sizes;  // descending
    StepBudget &m_budget;
    FailedSituations &m_failed;
    std::vector<std::size_t> m_chosen;
    // Per group, the situation before it and the rooms it tries (kept from step to step, so that
    // a step allocates nothing).
    std::vector<SituationKey> m_keys;
    std::vector<std::vector<std::size_t>> m_candidates;
    std::size_t m_smallest = 0;
    // Free room and the parts with it, ascending by room.
    std::vector<std::pair<std::size_t, std::size_t>> m_rooms;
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
        m_keys.resize(m_parts.size());
    }

    bool run() { return m_feasible_total && part(0); }

    /// Sizes (descending) and, per part in ascending order of size, the groups of each size it
    /// took.
    const std::vector<std::size_t> &sizes() const { return m_sizes; }
    const std::vector<std::size_t> &parts() const { return m_parts; }
    const std::vector<std::vector<std::size_t>> &taken() const { return m_taken; }

private:
    /// The situation before part p is filled: p, then the groups left of each size.
    void key(std::size_t p, SituationKey &k) const {
        k.clear();
        put_u32(k, p);
        for (const std::size_t count : m_left) put_u32(k, count);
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
        SituationKey &k = m_keys[p];
        key(p, k);
        if (m_failed.contains(k)) return false;
        if (unfillable(p) > m_spare) {
            m_failed.add(k);
            return false;
        }
        if (fill(p, 0, m_parts[p])) return true;
        if (!m_budget.spent) m_failed.add(k);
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
    std::vector<SituationKey> m_keys;  // per part, the situation before it (kept from step to step)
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
