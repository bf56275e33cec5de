#pragma once
// Locks that survive fork().
//
// A child made by fork() has only the thread that forked. A lock that another thread of the
// parent held at that moment stays taken in the child for good, and the child's first wait for it
// never ends. Two kinds of lock are made safe here:
//
// - Process-wide locks (name counters, the random engines' draws, the device-runtime factory, the
//   random device of the decompositions, error output, the free-processor estimate): a
//   ForkSafeMutex. Each is either held across the fork (the forking thread waits for it before
//   the fork and gives it back in parent and child, so the child finds the data it guards whole)
//   or made anew in the child (for a lock whose data the child never reads, or that guards
//   nothing but output, and which the fork should not wait for).
//
// - The lock of one object that serves one operation at a time (a variational circuit's
//   Parameter, a result's stored values): a CallMutex. An operation holds it for its whole length,
//   which a fork cannot wait for; and the object's state in the child may be half changed. In a
//   child made while another thread held or was taking it, every attempt to take it throws
//   instead: the object must be built again.
//
// Tables built on first use are a third kind of process-wide lock (the compiler guards the first
// use of a function-local static, and a fork during that first use leaves the guard taken): the
// library builds each of them while it is loaded, before any other thread can call it.
//
// The locks held across a fork are leaves: a thread that holds one takes no other of them (nor
// any lock another fork handler takes) before giving it back, so the forking thread, which takes
// them one after the other, never waits for a thread that waits for it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace Arvane3 {

class ForkSafeMutex {
public:
    enum class AtFork {
        /// The forking thread takes the lock before the fork and gives it back after it, in parent
        /// and child.
        hold,
        /// The fork does not wait for the lock; the child gets it anew, free.
        renew,
    };

    explicit ForkSafeMutex(AtFork at_fork = AtFork::hold);
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex &) = delete;
    ForkSafeMutex &operator=(const ForkSafeMutex &) = delete;

    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    friend struct ForkHandlers;
    std::mutex m_mutex;
    const AtFork m_at_fork;
};

/// The lock of an object that serves one operation at a time. Every thread that tries to take it
/// is known from before its try until it fails or gives the lock back, so that a fork can tell
/// which objects other threads were inside. In a child made by fork() while another thread of the
/// parent held it or was taking it (and then got it), try_lock() and try_lock_for() throw
/// std::runtime_error ("the object was in use by another thread when the process was forked ...")
/// instead of waiting for a thread the child does not have.
class CallMutex {
public:
    CallMutex() = default;
    CallMutex(const CallMutex &) = delete;
    CallMutex &operator=(const CallMutex &) = delete;

    bool try_lock();
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period> &timeout) {
        check_usable();
        const User user(*this);
        if (!m_mutex.try_lock_for(timeout)) return false;
        taken(user);
        return true;
    }
    void unlock();

    /// True in a child made by fork() while another thread was inside the object.
    bool left_in_use_by_fork() const { return m_left_by_fork.load(std::memory_order_relaxed); }

private:
    friend struct ForkHandlers;

    /// Lists the calling thread as a user of the lock for its own lifetime, unless taken().
    class User {
    public:
        explicit User(CallMutex &mutex);
        ~User();
        User(const User &) = delete;
        User &operator=(const User &) = delete;

    private:
        friend class CallMutex;
        CallMutex &m_mutex;
        mutable bool m_kept = false;
    };

    void check_usable() const;
    /// Drops the calling thread's latest entry as a user of this lock.
    void unlist();
    /// Keeps the calling thread listed until unlock(), and records it as the holder.
    void taken(const User &user);

    std::timed_mutex m_mutex;
    // The thread that holds the lock, set after it takes it and cleared before it gives it back:
    // in a child the forking thread knows it holds the lock when this names it.
    std::atomic<std::thread::id> m_holder{};
    std::atomic<bool> m_left_by_fork{false};
};

} // namespace Arvane3
