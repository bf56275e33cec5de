#pragma once
// Levels of nesting of a value whose nodes may hold values of its own type (circuits in
// circuits, programs in programs), counted without recursion.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace Arvane3 {

/// 1 for a value without nested values, one more per level below it. `nodes_of(value)` gives
/// the value's node list; a nested value is the node alternative `Index`.
template <std::size_t Index, class Value, class NodesOf>
std::uint64_t nesting_depth_of(const Value &root, NodesOf nodes_of) {
    std::uint64_t deepest = 0;
    std::vector<std::pair<const Value *, std::uint64_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [current, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        for (const auto &node : nodes_of(*current))
            if (node.index() == Index) pending.push_back({&std::get<Index>(node), level + 1});
    }
    return deepest;
}

} // namespace Arvane3
