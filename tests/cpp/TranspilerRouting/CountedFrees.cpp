// Global operator new and delete of the routing test program: malloc and free, with the frees
// counted while a count is open (CountedFrees.h). The library's allocations go through them too.
#include "CountedFrees.h"

#include <cstdlib>
#include <new>

namespace counted_frees {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> frees{0};
} // namespace counted_frees

namespace {

void *allocate(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void release(void *p) noexcept {
    if (p == nullptr) return;
    if (counted_frees::counting.load(std::memory_order_relaxed)) ++counted_frees::frees;
    std::free(p);
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
