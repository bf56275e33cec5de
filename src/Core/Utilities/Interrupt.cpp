#include "Core/Utilities/Interrupt.h"

#include "Core/Utilities/ThreadLocals.h"

namespace Arvane3 {

// The check installed on a thread and its context are fields of the thread's record
// (ThreadLocals.h).

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check, void *context) noexcept
    : previous_check_(thread_locals().interrupt_check), previous_context_(thread_locals().interrupt_context) {
    thread_locals().interrupt_check = check;
    thread_locals().interrupt_context = context;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
    thread_locals().interrupt_check = previous_check_;
    thread_locals().interrupt_context = previous_context_;
}

bool interrupt_pending() noexcept {
    const InterruptCheck check = thread_locals().interrupt_check;
    if (check == nullptr) return false;
    try {
        return check(thread_locals().interrupt_context);
    } catch (...) {
        // A check that cannot tell stops nothing.
        return false;
    }
}

void check_interrupt() {
    if (interrupt_pending()) throw OperationInterrupted();
}

} // namespace Arvane3
