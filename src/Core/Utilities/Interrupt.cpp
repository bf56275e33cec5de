#include "Core/Utilities/Interrupt.h"

namespace Arvane3 {

namespace {

thread_local InterruptCheck installed_check = nullptr;
thread_local void *installed_context = nullptr;

} // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check, void *context) noexcept
    : previous_check_(installed_check), previous_context_(installed_context) {
    installed_check = check;
    installed_context = context;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
    installed_check = previous_check_;
    installed_context = previous_context_;
}

bool interrupt_pending() noexcept {
    const InterruptCheck check = installed_check;
    if (check == nullptr) return false;
    try {
        return check(installed_context);
    } catch (...) {
        // A check that cannot tell stops nothing.
        return false;
    }
}

void check_interrupt() {
    if (interrupt_pending()) throw OperationInterrupted();
}

} // namespace Arvane3
