#pragma once
// Interrupting long operations between units of work.
//
// A caller that can be interrupted (the Python module: Ctrl-C) installs a check on its own
// thread for the length of one call. Long loops of the core (over parameter sets, gradient
// groups, shots, terms) ask interrupt_pending() or check_interrupt() between two units of work;
// on a thread without a check (every plain C++ caller) that is one thread-local read. Walks of
// many small steps (the gates of a circuit) count the work of each step instead and ask the check
// once that work adds up to about a millisecond (check_interrupt_after_work), whatever the size
// of the state they work on. A team loop (run_team, Threads.h) whose caller has a check gives each
// of its members a check of their own for the loop, which reads a flag of the loop: the caller
// sets it once its own check reports (asked in the caller's units of work, and about every
// millisecond while the caller waits for the members' units), so that every member stops at its
// next check too. Once a check has reported an interrupt, the loop throws OperationInterrupted
// and the caller that installed the check turns it into its own error. Nothing the interrupted
// call would have returned is returned.
#include <cstdint>
#include <exception>

namespace Arvane3 {

/// Thrown when the installed check reported an interrupt.
class OperationInterrupted : public std::exception {
public:
    const char *what() const noexcept override { return "operation interrupted"; }
};

/// Returns true when the operation running on this thread must stop. `context` is the pointer
/// given at installation. The check is called only on the thread that installed it, also while
/// that thread runs a team loop (whose members ask the loop's flag instead, never this check). An
/// exception it throws counts as no report. It may end its thread (a host that exits ends a
/// thread that takes its lock back, by unwinding the thread's stack: ThreadEnd.h): that unwinding
/// passes through every loop on the way, each of which first stops its other members and waits
/// for their chunks, and from then on every check of the thread reports without calling the check
/// again, so that the cleanup on the way never asks it. A report that comes while the thread
/// waits for its team's members ends that team loop with OperationInterrupted and is kept: the
/// thread's next check reports at once, without calling the check again.
using InterruptCheck = bool (*)(void *context);

/// Installs `check` (null: none) for the calling thread until the end of the scope; the check
/// installed before is restored then, with the work it had counted (check_interrupt_after_work)
/// and a report kept for it. The new check starts with no work counted and no report.
class ScopedInterruptCheck {
public:
    ScopedInterruptCheck(InterruptCheck check, void *context) noexcept;
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck &) = delete;
    ScopedInterruptCheck &operator=(const ScopedInterruptCheck &) = delete;

private:
    InterruptCheck previous_check_;
    void *previous_context_;
    std::uint64_t previous_work_;
    bool previous_reported_;
};

/// True when the check installed on this thread reports an interrupt; false without a check.
/// Throws nothing but the unwinding that ends the thread, which a check may start (InterruptCheck).
bool interrupt_pending();

/// Throws OperationInterrupted when interrupt_pending().
void check_interrupt();

/// The work between two checks of the walks that count their work: 2^20 amplitude updates, half a
/// millisecond to a millisecond of one processor's time.
inline constexpr std::uint64_t interrupt_work_interval = std::uint64_t(1) << 20;

/// Adds `work` (in amplitude updates) to the work the calling thread has counted since its last
/// such check, and once that reaches interrupt_work_interval, starts the count anew and calls
/// check_interrupt(). On a thread without a check nothing is counted (one thread-local read).
void check_interrupt_after_work(std::uint64_t work);

/// The work of copying one gate or node of a circuit or program (its name, qubit and angle lists),
/// counted by the loops that copy or flatten long circuits before a walk: on a small state those
/// copies take longer than the walk itself.
inline constexpr std::uint64_t node_copy_work = 256;

} // namespace Arvane3
