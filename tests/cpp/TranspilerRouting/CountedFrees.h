#pragma once
// Test helper: counts the blocks of memory freed through operator delete on any thread while a
// count is open. The routing test program replaces the global operator new and delete
// (CountedFrees.cpp) with versions that forward to malloc and free and count.
#include <atomic>
#include <cstdint>

namespace counted_frees {

/// Whether frees are counted now, and how many were since the count was opened.
extern std::atomic<bool> counting;
extern std::atomic<std::uint64_t> frees;

/// Opens a count from zero.
inline void open() {
    frees = 0;
    counting = true;
}

/// Closes the count; returns the frees counted.
inline std::uint64_t close() {
    counting = false;
    return frees.load();
}

} // namespace counted_frees
