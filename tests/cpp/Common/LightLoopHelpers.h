#pragma once
// Helpers of the light-loop and free-processor tests and the benchmark rows: a sum light enough to
// stay below the team floor, whether the team's workers sleep (read from the system), the workers
// put to sleep before a row or test begins, and a clock of the team's rules that only the test
// moves.
#include "Core/Utilities/Threads.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace Arvane3 {
// The pool's worker threads started so far (ThreadPool.cpp).
std::size_t team_worker_threads(clockid_t *clocks, pid_t *tids, std::size_t capacity);
} // namespace Arvane3

namespace light_loops {

inline constexpr std::int64_t kMinute = std::int64_t(60) * 1000000000;

/// Amplitudes of a sum below the floor with work enough for four members.
inline std::uint64_t light_sum() { return Arvane3::small_gate_team_floor() / 2; }

/// True when thread `tid` of this process is blocked in a futex wait, as the system reports it: in
/// the sleeping state, in the futex call. A thread that another one wakes is runnable from the
/// moment the waking call returns, so a worker that a call of the test woke is seen awake right
/// after that call, whether or not it has run since.
inline bool blocked_in_futex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t name_end = line.rfind(')');  // the thread's name may hold spaces
    if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'S') return false;
    std::ifstream call(task + "/syscall");
    long number = -1;
    return static_cast<bool>(call >> number) && number == SYS_futex;
}

/// Why this process cannot tell whether a thread sleeps (blocked_in_futex), or empty when it can:
/// the system's view of a thread (/proc/self/task/<tid>/stat and syscall) cannot be read (some
/// containers hide it), or it never shows a thread of this process that waits on a condition
/// variable (a futex wait) as blocked there. Found out once per process, with a thread of its own.
inline const std::string &thread_view_missing() {
    static const std::string why = [] {
        std::mutex lock;
        std::condition_variable wake;
        bool done = false;
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [&] { return done; });
        });
        while (tid.load() == 0) std::this_thread::yield();
        const std::string task = "/proc/self/task/" + std::to_string(tid.load());
        const auto readable = [](const std::string &path) {
            std::ifstream file(path);
            std::string line;
            return static_cast<bool>(std::getline(file, line));
        };
        std::string reason;
        if (!readable(task + "/stat"))
            reason = "the system's view of a thread (/proc/self/task/<tid>/stat) cannot be read here";
        else if (!readable(task + "/syscall"))
            reason = "the system's view of a thread's system call (/proc/self/task/<tid>/syscall) cannot be read here";
        bool seen = !reason.empty();
        for (int i = 0; i < 1000 && !seen; ++i) {
            seen = blocked_in_futex(tid.load());
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!seen) reason = "the system's view of a thread (/proc/self/task/<tid>/stat and syscall) never showed a thread "
                            "waiting on a condition variable as blocked in a futex wait";
        {
            const std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        wake.notify_all();
        waiter.join();
        return reason;
    }();
    return why;
}

/// True when every worker the pool has started sleeps until a loop (or a request for a sample of
/// the free-processor estimate) wakes it: a worker waits in a futex only there, while no loop of a
/// test runs.
inline bool every_worker_sleeps() {
    clockid_t clocks[256];
    pid_t tids[256];
    const std::size_t workers = Arvane3::team_worker_threads(clocks, tids, 256);
    for (std::size_t w = 0; w < workers; ++w)
        if (!blocked_in_futex(tids[w])) return false;
    return true;
}

/// Starts the team's workers with a loop of a whole team, then lets them fall asleep (a spin window
/// of 2 ms) and sets the window to `window_after` (with kMinute, no loop below the floor wakes
/// them from then on, and a worker woken stays awake). Asleep: every worker waits in its futex
/// (every_worker_sleeps), and a light loop after a pause finds none awake. False when they did not
/// fall asleep within a minute, and at once where this process cannot tell whether a thread sleeps
/// (thread_view_missing).
inline bool workers_asleep(std::int64_t window_after) {
    if (!thread_view_missing().empty()) return false;
    Arvane3::set_worker_spin_ns(2000000);
    Arvane3::team_chunks(8, 4, 4, [](std::int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    bool asleep = false;
    for (int i = 0; i < 6000 && !asleep; ++i) {
        // Each look comes after a pause longer than the window: it wakes nobody.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        asleep = every_worker_sleeps() && Arvane3::part_team_size(4, light_sum()) == 1;
    }
    Arvane3::set_worker_spin_ns(window_after);
    return asleep;
}

/// While the object lives, the team's timing rules (set_team_clock) read a clock that stands still
/// until the test moves it: the spans they judge are the ones the test sets, however slowly the
/// machine runs the test. It starts at the steady clock's time, and since the team's time must not
/// go back, the object ends only once the steady clock has reached it. A worker woken while it
/// stands spins until the test moves it past the worker's spin window.
class ManualTeamClock {
public:
    ManualTeamClock() {
        time().store(steady_ns());
        m_previous = Arvane3::set_team_clock(&read);
    }
    ~ManualTeamClock() {
        const std::int64_t ahead = read() - steady_ns();
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
        Arvane3::set_team_clock(m_previous);
    }
    ManualTeamClock(const ManualTeamClock &) = delete;
    ManualTeamClock &operator=(const ManualTeamClock &) = delete;

    void advance(std::int64_t ns) const { time().fetch_add(ns); }

    /// Moves the clock on by `step` at a time, no faster than the steady clock, until every worker
    /// sleeps (every_worker_sleeps): each spinning worker falls asleep once it sees the clock a
    /// spin window past its last work (a `step` longer than the spin window, and than the time
    /// since the last publication of a loop, lets it), also one that runs only after a step.
    /// False when they did not within a minute, and at once where this process cannot tell
    /// whether a thread sleeps (thread_view_missing).
    bool let_workers_sleep(std::int64_t step) const {
        if (!thread_view_missing().empty()) return false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!every_worker_sleeps()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            advance(step);
            std::this_thread::sleep_for(std::chrono::nanoseconds(step));
        }
        return true;
    }

private:
    static std::int64_t steady_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static std::atomic<std::int64_t> &time() {
        static std::atomic<std::int64_t> now{0};
        return now;
    }
    static std::int64_t read() { return time().load(); }

    Arvane3::TeamClock m_previous;
};

/// free_processors() answers `count` while the object lives.
struct ForcedFreeProcessors {
    std::size_t previous;
    explicit ForcedFreeProcessors(std::size_t count) : previous(Arvane3::set_free_processor_override(count)) {}
    ~ForcedFreeProcessors() { Arvane3::set_free_processor_override(previous); }
};

} // namespace light_loops
