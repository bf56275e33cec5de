#pragma once
// Long native calls without the interpreter lock, and the locks that keep objects shared by
// several Python threads consistent.
//
// A long call (evaluation, gradients, expectations) converts its arguments while it holds the
// interpreter lock, runs the native operation without it, so other Python threads go on, and
// builds its Python result after taking it back. On the main thread it can be interrupted:
// between two units of work (parameter sets, gradient groups, shots, terms, and in a walk over
// gates about every millisecond of its work) the core asks the check installed here, which now
// and then takes the lock back briefly to run the pending signal handlers (Ctrl-C); an exception
// they raise (KeyboardInterrupt) ends the call and is raised in place of its result.
//
// While the interpreter exits, a thread other than the exiting one that takes the lock back is
// ended there: on Linux its stack is unwound by a forced unwinding (abi::__forced_unwind). So
// the lock is taken back in the plain flow of a call, never in a destructor (which may not throw
// and would turn the unwinding into std::terminate), and every catch-all on the way up lets the
// unwinding through. Interrupt checks, which take the lock in the middle of a call (also while
// the call's thread runs a team loop, whose other members only read a flag that the check's
// report sets), are installed on the interpreter's main thread only, which normally runs the
// exit itself. Where another thread ends the interpreter (a host that embeds it), the check's
// thread is ended in the check, and the core lets that unwinding through as well: each team loop
// on the way stops its members and waits for their chunks before it lets it go on.
//
// A variational circuit serves one operation at a time (its Parameter is bound per set), and so
// does a TSLResult's list of stored values: each method holds the object's mutex for its whole
// native operation. A thread never waits for such a mutex while it holds the interpreter lock,
// because the holder may need the lock to check for signals. In a child made by fork() while
// another thread was inside the object, taking the mutex raises RuntimeError instead (CallMutex).
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "Core/Utilities/ForkSafe.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/Threads.h"

namespace Arvane3 {

namespace released_call {

/// How often a long call on the main thread takes the interpreter lock back to run pending
/// signal handlers: a Ctrl-C is answered within this time after the current unit of work.
constexpr std::chrono::milliseconds check_interval{50};

/// Python runs signal handlers only on its main thread, in the main interpreter; elsewhere there
/// is nothing to check. The interpreter itself keeps which thread that is: the thread that
/// started it, and in a child made by os.fork() the thread that forked. Asking it imports nothing
/// and changes nothing the program sees (the `threading` module, imported by a call, would take
/// the calling thread for the main thread when the program had not imported it yet). Called with
/// the interpreter lock held.
inline bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

/// Runs work() with the interpreter lock released, then takes the lock back and raises what
/// work() raised. Called with the interpreter lock held. While the interpreter exits, taking the
/// lock back ends this thread (unless it is the exiting one) by unwinding its stack from here.
template <class Work>
void released(Work &&work) {
    PyThreadState *const state = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        // The whole call is work of the thread's run of light loops: calls back to back make one
        // run, whatever part of a call runs no loop below the team floor.
        const LightRunCall call;
        work();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
        throw;  // this thread is being ended: it does not touch the interpreter again
#endif
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
}

/// Waits until try_acquire(timeout) succeeds, with the interpreter lock released; on the main
/// thread the pending signal handlers run between two tries, and the exception one raises
/// (KeyboardInterrupt for Ctrl-C) ends the wait and is raised. Called with the interpreter lock
/// held.
template <class TryAcquire>
void wait_interruptibly(TryAcquire &&try_acquire) {
    const bool main = on_main_thread();
    std::optional<pybind11::error_already_set> raised;
    released([&] {
        while (!try_acquire(check_interval)) {
            if (!main) continue;
            pybind11::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                raised.emplace();  // takes the raised exception over
                break;
            }
        }
    });
    if (raised) throw *raised;
}

} // namespace released_call

/// Holds `mutex` for one method; while another thread holds it, waits with the interpreter
/// lock released, and on the main thread stops waiting on Ctrl-C (KeyboardInterrupt).
class CallLock {
public:
    explicit CallLock(CallMutex &mutex) : lock_(mutex, std::try_to_lock) {
        if (!lock_.owns_lock())
            released_call::wait_interruptibly([this](std::chrono::milliseconds timeout) { return lock_.try_lock_for(timeout); });
    }

private:
    std::unique_lock<CallMutex> lock_;
};

/// The same for two mutexes (one when both are the same), taken together without deadlock:
/// never one held while waiting for the other.
class CallLockPair {
public:
    CallLockPair(CallMutex &a, CallMutex &b) : first_(a, std::defer_lock) {
        if (&a != &b) second_ = std::unique_lock<CallMutex>(b, std::defer_lock);
        if (try_both(std::chrono::milliseconds(0))) return;
        released_call::wait_interruptibly([this](std::chrono::milliseconds timeout) { return try_both(timeout); });
    }

private:
    /// Waits up to `timeout` for the first mutex, then tries the second; gives the first back
    /// when the second is taken, and the next try starts with the other one.
    bool try_both(std::chrono::milliseconds timeout) {
        if (!second_.mutex()) return timeout.count() == 0 ? first_.try_lock() : first_.try_lock_for(timeout);
        auto &wait = flip_ ? second_ : first_;
        auto &other = flip_ ? first_ : second_;
        flip_ = !flip_;
        if (!(timeout.count() == 0 ? wait.try_lock() : wait.try_lock_for(timeout))) return false;
        if (other.try_lock()) return true;
        wait.unlock();
        return false;
    }

    std::unique_lock<CallMutex> first_;
    std::unique_lock<CallMutex> second_;
    bool flip_ = false;
};

namespace released_call {

struct SignalCheck {
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() + check_interval;
    std::optional<pybind11::error_already_set> raised;
};

/// The interrupt check of a call on the main thread (see the file comment).
inline bool signal_raised(void *context) {
    auto &check = *static_cast<SignalCheck *>(context);
    if (check.raised) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < check.next) return false;
    check.next = now + check_interval;
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) check.raised.emplace();  // takes the raised exception over
    return check.raised.has_value();
}

} // namespace released_call

/// Runs operation() without the interpreter lock and returns its result. The caller holds the
/// interpreter lock and has converted every argument. An interrupted operation raises the
/// exception of the signal handler (KeyboardInterrupt for Ctrl-C) and returns nothing.
template <class Operation>
auto without_gil(Operation &&operation) -> decltype(operation()) {
    released_call::SignalCheck check;
    const InterruptCheck installed = released_call::on_main_thread() ? &released_call::signal_raised : nullptr;
    std::optional<decltype(operation())> result;
    try {
        released_call::released([&] {
            ScopedInterruptCheck scope(installed, &check);
            result.emplace(operation());
        });
    } catch (const OperationInterrupted &) {
        // Raised below; the interpreter lock is held again here.
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (...) {
        // A signal handler's exception comes first.
        if (check.raised) throw *check.raised;
        throw;
    }
    if (check.raised) throw *check.raised;
    if (!result) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw pybind11::error_already_set();
    }
    return std::move(*result);
}

} // namespace Arvane3
