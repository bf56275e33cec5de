#include "Core/Utilities/Interrupt.h"

#include "Core/Utilities/ThreadEnd.h"
#include "Core/Utilities/ThreadLocals.h"

namespace Arvane3 {

// The check installed on a thread, its context and the work counted toward its next call are
// fields of the thread's record (ThreadLocals.h).

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check, void *context) noexcept
    : previous_check_(thread_locals().interrupt_check), previous_context_(thread_locals().interrupt_context),
      previous_work_(thread_locals().interrupt_work), previous_reported_(thread_locals().interrupt_reported) {
    thread_locals().interrupt_check = check;
    thread_locals().interrupt_context = context;
    thread_locals().interrupt_work = 0;
    thread_locals().interrupt_reported = false;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
    thread_locals().interrupt_check = previous_check_;
    thread_locals().interrupt_context = previous_context_;
    thread_locals().interrupt_work = previous_work_;
    thread_locals().interrupt_reported = previous_reported_;
}

bool interrupt_pending() {
    const InterruptCheck check = thread_locals().interrupt_check;
    if (check == nullptr) return false;
    // A report that came while this thread waited for its team's members stands.
    if (thread_locals().interrupt_reported) return true;
    try {
        return check(thread_locals().interrupt_context);
    } catch (const ThreadEnding &) {
        // The check is ending this thread: the cleanup on the way out (a team loop that finishes
        // its chunks, a destructor that applies gates) finds an interrupt reported and never asks
        // the check again.
        thread_locals().interrupt_reported = true;
        throw;
    } catch (...) {
        // A check that cannot tell stops nothing.
        return false;
    }
}

void check_interrupt() {
    if (interrupt_pending()) throw OperationInterrupted();
}

void check_interrupt_after_work(std::uint64_t work) {
    ThreadLocals &locals = thread_locals();
    if (locals.interrupt_check == nullptr) return;
    if (work < interrupt_work_interval - locals.interrupt_work) {
        locals.interrupt_work += work;
        return;
    }
    locals.interrupt_work = 0;
    check_interrupt();
}

} // namespace Arvane3
