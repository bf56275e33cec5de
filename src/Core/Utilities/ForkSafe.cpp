#include "Core/Utilities/ForkSafe.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Arvane3 {

namespace {

/// Every ForkSafeMutex of the process, in the order they were made, and the users of the
/// CallMutex objects. Never destroyed: a thread may still take a lock while the process exits.
struct Registry {
    std::mutex lock;  // the list below; held across the fork by the handlers themselves
    std::vector<ForkSafeMutex *> locks;
    // The threads trying or holding a CallMutex, one entry per try, under `users_lock`.
    ForkSafeMutex *users_lock = nullptr;
    std::vector<std::pair<CallMutex *, std::thread::id>> users;
};

Registry &registry();

} // namespace

struct ForkHandlers {
    /// Before fork(), on the forking thread: takes the list, then every lock held across the fork,
    /// in the order they were made.
    static void prepare() {
        Registry &r = registry();
        r.lock.lock();
        for (ForkSafeMutex *m : r.locks)
            if (m->m_at_fork == ForkSafeMutex::AtFork::hold) m->m_mutex.lock();
    }

    static void parent() {
        Registry &r = registry();
        for (auto it = r.locks.rbegin(); it != r.locks.rend(); ++it)
            if ((*it)->m_at_fork == ForkSafeMutex::AtFork::hold) (*it)->m_mutex.unlock();
        r.lock.unlock();
    }

    /// In the child, on its only thread. The users list is whole (its lock was held across the
    /// fork): an object whose lock another thread held then is marked; the entries of threads the
    /// child does not have are dropped.
    static void child() {
        Registry &r = registry();
        const std::thread::id self = std::this_thread::get_id();
        auto &users = r.users;
        std::size_t kept = 0;
        for (auto &entry : users) {
            CallMutex *m = entry.first;
            if (entry.second == self) {
                users[kept++] = entry;
                continue;
            }
            if (m->m_holder.load(std::memory_order_relaxed) == self) continue;  // the forking thread holds it
            // That thread was about to take the lock, held it, or had just given it back: the
            // lock tells which, since no thread of the child can take it now.
            if (m->m_mutex.try_lock())
                m->m_mutex.unlock();
            else
                m->m_left_by_fork.store(true, std::memory_order_relaxed);
        }
        users.resize(kept);
        for (ForkSafeMutex *m : r.locks) {
            if (m->m_at_fork == ForkSafeMutex::AtFork::hold)
                m->m_mutex.unlock();
            else
                new (&m->m_mutex) std::mutex;  // whoever held it is not in this process
        }
        r.lock.unlock();
    }
};

namespace {

Registry &registry() {
    static Registry &r = *[] {
        auto *made = new Registry;
        pthread_atfork(&ForkHandlers::prepare, &ForkHandlers::parent, &ForkHandlers::child);
        return made;
    }();
    return r;
}

ForkSafeMutex &users_lock() {
    static ForkSafeMutex &lock = *[] {
        auto *made = new ForkSafeMutex(ForkSafeMutex::AtFork::hold);
        registry().users_lock = made;
        return made;
    }();
    return lock;
}

// Built while the library is loaded, before any thread can fork or take a lock.
[[maybe_unused]] const bool built_at_load = (users_lock(), true);

} // namespace

ForkSafeMutex::ForkSafeMutex(AtFork at_fork) : m_at_fork(at_fork) {
    Registry &r = registry();
    const std::lock_guard<std::mutex> hold(r.lock);
    r.locks.push_back(this);
}

ForkSafeMutex::~ForkSafeMutex() {
    Registry &r = registry();
    const std::lock_guard<std::mutex> hold(r.lock);
    r.locks.erase(std::remove(r.locks.begin(), r.locks.end(), this), r.locks.end());
}

CallMutex::User::User(CallMutex &mutex) : m_mutex(mutex) {
    Registry &r = registry();
    const std::lock_guard<ForkSafeMutex> hold(users_lock());
    r.users.emplace_back(&mutex, std::this_thread::get_id());
}

CallMutex::User::~User() {
    if (!m_kept) m_mutex.unlist();
}

void CallMutex::unlist() {
    Registry &r = registry();
    const std::thread::id self = std::this_thread::get_id();
    const std::lock_guard<ForkSafeMutex> hold(users_lock());
    for (auto it = r.users.rbegin(); it != r.users.rend(); ++it) {
        if (it->first == this && it->second == self) {
            r.users.erase(std::next(it).base());
            return;
        }
    }
}

void CallMutex::check_usable() const {
    if (left_in_use_by_fork())
        throw std::runtime_error(
            "the object was in use by another thread when the process was forked: its state in this "
            "process may be half changed, and it must be rebuilt here");
}

void CallMutex::taken(const User &user) {
    user.m_kept = true;
    m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool CallMutex::try_lock() {
    check_usable();
    const User user(*this);
    if (!m_mutex.try_lock()) return false;
    taken(user);
    return true;
}

void CallMutex::unlock() {
    // Given back before the entry goes: a fork in between finds the lock free and the object whole.
    m_holder.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
    unlist();
}

} // namespace Arvane3
