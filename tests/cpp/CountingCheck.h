#pragma once
// Test helper: an interrupt check that counts its calls.
#include <atomic>

/// An interrupt check that reports an interrupt from its `after`-th call on.
struct CountingCheck {
    int after;
    std::atomic<int> calls{0};
    static bool check(void *self) {
        auto &c = *static_cast<CountingCheck *>(self);
        return ++c.calls >= c.after;
    }
};
