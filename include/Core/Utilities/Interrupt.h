#pragma once
// Interrupting long operations between units of work.
//
// A caller that can be interrupted (the Python module: Ctrl-C) installs a check on its own
// thread for the length of one call. Long loops of the core (over parameter sets, gradient
// groups, shots, terms) ask interrupt_pending() or check_interrupt() between two units of work;
// on a thread without a check (every OpenMP worker thread, every plain C++ caller) that is one
// thread-local read. Once a check has reported an interrupt, the loop throws
// OperationInterrupted and the caller that installed the check turns it into its own error.
// Nothing the interrupted call would have returned is returned.
#include <exception>

namespace Arvane3 {

/// Thrown when the installed check reported an interrupt.
class OperationInterrupted : public std::exception {
public:
    const char *what() const noexcept override { return "operation interrupted"; }
};

/// Returns true when the operation running on this thread must stop. `context` is the pointer
/// given at installation. The check is called only on the thread that installed it, also inside
/// OpenMP teams (as the team's first thread), which neither an exception nor the end of the
/// thread may leave: a check must not end its thread.
using InterruptCheck = bool (*)(void *context);

/// Installs `check` (null: none) for the calling thread until the end of the scope; the check
/// installed before is restored then.
class ScopedInterruptCheck {
public:
    ScopedInterruptCheck(InterruptCheck check, void *context) noexcept;
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck &) = delete;
    ScopedInterruptCheck &operator=(const ScopedInterruptCheck &) = delete;

private:
    InterruptCheck previous_check_;
    void *previous_context_;
};

/// True when the check installed on this thread reports an interrupt; false without a check.
/// Never throws, so it may be called inside an OpenMP region.
bool interrupt_pending() noexcept;

/// Throws OperationInterrupted when interrupt_pending().
void check_interrupt();

} // namespace Arvane3
