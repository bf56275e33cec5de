#pragma once
// Index arithmetic shared by the state-vector kernels.
//
// Bit q of an amplitude index is the value of qubit q. A gate on k target qubits mixes groups of
// 2^k amplitudes whose indices agree outside the targets; group g's base index is g with a zero
// bit inserted at every target position, taken in ascending order.
//
// The helpers are `static inline` on purpose: the AVX2 translation unit includes this header too,
// and internal linkage keeps its copies (built with AVX2 enabled) from being shared with code that
// must run on any x86-64 processor.
#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace state_index {

/// g with a zero bit inserted at position q (bits at and above q move up by one).
static inline std::uint64_t insert_zero_bit(std::uint64_t g, std::size_t q) {
    const std::uint64_t low = (std::uint64_t(1) << q) - 1;
    return ((g & ~low) << 1) | (g & low);
}

/// g with zero bits inserted at the k ascending positions `sorted`.
static inline std::uint64_t insert_zero_bits(std::uint64_t g, const std::size_t *sorted, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) g = insert_zero_bit(g, sorted[j]);
    return g;
}

/// Offset of member `i` of a group: bit j of i selects 2^(sorted[j]).
static inline std::uint64_t member_offset(std::uint64_t i, const std::size_t *sorted, std::size_t k) {
    std::uint64_t off = 0;
    for (std::size_t j = 0; j < k; ++j)
        if ((i >> j) & 1u) off |= std::uint64_t(1) << sorted[j];
    return off;
}

} // namespace state_index
} // namespace Arvane3
