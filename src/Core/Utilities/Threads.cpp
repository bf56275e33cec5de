#include "Core/Utilities/Threads.h"

#include "Core/Utilities/ForkSafe.h"
#include "Core/Utilities/ThreadLocals.h"

#include <atomic>
#include <chrono>
#include <cpuid.h>
#include <cxxabi.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace Arvane3 {

// The team's side (ThreadPool.cpp): whether the calling thread runs a team's chunk, and the
// worker threads started so far.
bool inside_team();
std::size_t team_worker_threads(clockid_t *clocks, pid_t *tids, std::size_t capacity);
// Hands a new sample of the free-processor estimate to one of the pool's workers, waking one for
// it when `wake`; false when the caller takes it: no worker has been started, or no worker took a
// request for a whole `window` (nanoseconds; no team loop woke them) and none has since.
bool request_estimate_refresh(bool wake, std::int64_t now, std::int64_t window);
// Workers 0, 1, ... up to `limit` that are awake (started, and not asleep), counted up to the
// first that is not; wakes those of the first `count` workers that sleep (starting any not started
// yet); how long a worker spins after its last work before it sleeps.
std::size_t awake_workers(std::size_t limit);
void wake_workers(std::size_t count);
std::int64_t worker_spin_ns();
// Keeps the workers that had places in the loops of the last ten spin windows spinning, as a loop
// published at `now` (the team's time) would, though no loop is published.
void keep_workers_wanted(std::int64_t now);
// The time of the team's timing rules, where the steady clock reads `steady` now (defined below,
// beside set_team_clock; ThreadPool.cpp asks it too).
std::int64_t team_time(std::int64_t steady);

namespace {

std::atomic<bool> forked{false};

void reset_estimate_in_child();

/// Runs in a child made by fork(), on its only thread, before fork() returns there. The linear
/// algebra library sizes its own teams from the OpenMP thread count: it is told to use one. The
/// free-processor estimate starts anew: it followed the parent's threads.
void mark_forked_child() {
    forked.store(true, std::memory_order_relaxed);
    Eigen::setNbThreads(1);
    reset_estimate_in_child();
}

[[maybe_unused]] const bool fork_handler_registered = [] {
    return pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0;
}();

} // namespace

bool forked_child() { return forked.load(std::memory_order_relaxed); }

bool prepare_thread_data() noexcept {
    // The library's own record is in the thread's static block (ThreadLocals.h). The C++
    // runtime's exception state is allocated when the thread first touches it, and a failure
    // there ends the process: it is touched only once an allocation of far more than it takes
    // has just succeeded on this thread (the runtime takes a few dozen bytes, the system a page at
    // most), so that it cannot fail unless other threads take all of that in the moment between.
    // The runtime declares that function free of side effects, so its answer is stored where the
    // compiler cannot drop the call.
    ThreadLocals &here = thread_locals();
    if (here.thread_data_ready) return true;
    constexpr std::size_t kHeadroom = std::size_t(64) << 10;
    void *headroom = std::malloc(kHeadroom);
    if (headroom == nullptr) return false;
    std::free(headroom);
    abi::__cxa_eh_globals *volatile exception_state = abi::__cxa_get_globals();
    (void)exception_state;
    here.thread_data_ready = true;
    return true;
}

bool serial_loops() { return thread_locals().serial_scope || inside_team() || omp_in_parallel(); }

SerialLoops::SerialLoops() : m_previous(thread_locals().serial_scope) { thread_locals().serial_scope = true; }

SerialLoops::~SerialLoops() { thread_locals().serial_scope = m_previous; }

std::size_t omp_thread_count(std::size_t count) { return omp_thread_count(count, 512); }

std::size_t omp_thread_count(std::size_t count, std::size_t serial_limit) {
    if (count <= serial_limit || serial_loops()) return 1;
    // Half of the OpenMP threads; with a single thread available, half of it would be zero.
    const auto half = static_cast<std::size_t>(omp_get_max_threads() * 0.5);
    return half > 0 ? half : 1;
}

// ---------------------------------------------------------------------------------------------
// Processors free for this process.

namespace {

using MonoClock = std::chrono::steady_clock;

/// Processors this process may run on (its affinity mask), at least 1.
std::size_t allowed_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

/// Busy time in clock ticks summed over the processors of the affinity mask, from /proc/stat
/// (user, nice, system, irq, softirq and steal time of each "cpuN" line); false when unreadable.
bool busy_ticks(std::uint64_t &busy) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const bool masked = sched_getaffinity(0, sizeof(set), &set) == 0;
    std::FILE *f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return false;
    char line[512];
    busy = 0;
    bool any = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "cpu", 3) != 0) break;  // the cpu lines come first
        if (line[3] < '0' || line[3] > '9') continue;  // the summary line
        unsigned cpu = 0;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::sscanf(line + 3, "%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                        &iowait, &irq, &softirq, &steal) < 8)
            continue;
        if (masked && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))) continue;
        busy += user + nice + system + irq + softirq + steal;
        any = true;
    }
    std::fclose(f);
    return any;
}

/// The threads that run this process's parallel loops (the callers that open teams and the
/// members of their teams), with the CPU time each had when last read.
struct OwnThread {
    clockid_t clock;
    pid_t tid;
    std::uint64_t last_ns;
    std::uint64_t last_wait_ns;
    std::uint64_t last_slices;
};

/// Nanoseconds the thread `tid` of this process has spent runnable but waiting for a processor
/// and the number of times it got one (the second and third fields of its schedstat), or 0 where
/// the system does not report them.
std::pair<std::uint64_t, std::uint64_t> thread_wait_ns(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", static_cast<int>(tid));
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return {0, 0};
    unsigned long long running = 0, waiting = 0, slices = 0;
    const int read = std::fscanf(f, "%llu %llu %llu", &running, &waiting, &slices);
    std::fclose(f);
    return {read >= 2 ? waiting : 0, read == 3 ? slices : 0};
}

std::uint64_t thread_cpu_ns(clockid_t clock, bool &alive) {
    timespec ts{};
    alive = clock_gettime(clock, &ts) == 0;
    return alive ? std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec) : 0;
}

struct FreeProcessorEstimate {
    // Held while the estimate is refreshed. A forked child starts its estimate anew (its fork
    // handler clears what followed the parent's threads), so a fork does not wait for a refresh:
    // the child gets the lock anew.
    ForkSafeMutex lock{ForkSafeMutex::AtFork::renew};
    std::vector<OwnThread> own;
    bool sampled = false;
    MonoClock::time_point sampled_at;
    std::uint64_t busy = 0;
    // The load of the last few windows (processors taken by other work) and when each ended.
    std::pair<double, MonoClock::time_point> recent[4];
    std::size_t next_recent = 0;
    std::atomic<std::size_t> free{0};  // 0 until the first estimate: every allowed processor
    std::atomic<std::int64_t> refresh_after_ns{0};
};

FreeProcessorEstimate &estimate() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static FreeProcessorEstimate &e = *new FreeProcessorEstimate;
    return e;
}

std::atomic<std::size_t> free_override{0};
// Waits for a processor longer than this on average (in nanoseconds) come from sharing it with
// other runnable threads: a time slice is milliseconds long. Waking from sleep costs far less.
constexpr double kSharedProcessorWaitNs = 250000.0;
// Long enough for the per-processor tick counts (10 ms each) to be read to a tenth of a
// processor, short enough to follow a job that starts or stops.
std::atomic<std::int64_t> estimate_interval_ns{std::int64_t(80) * 1000000};
std::atomic<std::uint64_t> samples_taken{0};

// The clock of the team's timing rules (set_team_clock); null: the steady clock.
std::atomic<TeamClock> team_clock{nullptr};

/// The steady clock, in nanoseconds.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

/// The time of the team's timing rules: when samples are due and how long a request has waited,
/// and the light loops' runs and pauses. The windows of busy time themselves are measured on the
/// steady clock.
std::int64_t now_ns() { return team_time(steady_now_ns()); }

/// Adds a thread to the threads whose CPU time is this process's own work (a new one's CPU time
/// counts from its registration on); true when it was not known yet. Called with the estimate's
/// lock held.
bool register_thread(FreeProcessorEstimate &e, clockid_t clock, pid_t tid) {
    for (const auto &t : e.own)
        if (t.tid == tid) return false;
    bool alive = false;
    const std::uint64_t ns = thread_cpu_ns(clock, alive);
    if (!alive) return false;
    const auto [wait, slices] = thread_wait_ns(tid);
    e.own.push_back({clock, tid, ns, wait, slices});
    return true;
}

/// Registers the calling thread and the team's worker threads not registered yet; true when it
/// registered any. Called with the estimate's lock held.
bool register_team(FreeProcessorEstimate &e) {
    bool added = false;
    if (!thread_locals().estimate_registered) {
        clockid_t clock;
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0)
            added = register_thread(e, clock, static_cast<pid_t>(syscall(SYS_gettid)));
        thread_locals().estimate_registered = true;
    }
    constexpr std::size_t capacity = 256;
    clockid_t clocks[capacity];
    pid_t tids[capacity];
    const std::size_t workers = team_worker_threads(clocks, tids, capacity);
    for (std::size_t i = 0; i < workers; ++i) added = register_thread(e, clocks[i], tids[i]) || added;
    return added;
}

/// CPU time of this process's own threads since the last call, in nanoseconds, in `waited` the
/// time they spent waiting for a processor and in `slices` the times they got one; threads that
/// ended are dropped.
std::uint64_t own_cpu_delta(FreeProcessorEstimate &e, std::uint64_t &waited, std::uint64_t &slices) {
    std::uint64_t delta = 0;
    waited = 0;
    slices = 0;
    for (std::size_t i = 0; i < e.own.size();) {
        bool alive = false;
        const std::uint64_t ns = thread_cpu_ns(e.own[i].clock, alive);
        if (!alive) {
            e.own.erase(e.own.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        delta += ns - std::min(ns, e.own[i].last_ns);
        e.own[i].last_ns = ns;
        const auto [wait, got] = thread_wait_ns(e.own[i].tid);
        waited += wait - std::min(wait, e.own[i].last_wait_ns);
        slices += got - std::min(got, e.own[i].last_slices);
        e.own[i].last_wait_ns = wait;
        e.own[i].last_slices = got;
        ++i;
    }
    return delta;
}

/// Takes a new sample and, from the second one on, sets the estimate from the window between the
/// last two. The calling thread and the team's workers are registered first.
void refresh_estimate(FreeProcessorEstimate &e, std::int64_t now) {
    std::unique_lock<ForkSafeMutex> hold(e.lock, std::try_to_lock);
    if (!hold.owns_lock()) return;  // another thread refreshes it now
    e.refresh_after_ns.store(now + estimate_interval_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // A thread registered now ran in this window as well, and its CPU time there is not known:
    // the window only starts the next one, or that time would count as other work.
    const bool added = register_team(e);
    std::uint64_t busy = 0;
    if (!busy_ticks(busy)) return;
    samples_taken.fetch_add(1, std::memory_order_relaxed);
    const auto at = MonoClock::now();
    std::uint64_t own_waited = 0, own_slices = 0;
    const std::uint64_t own = own_cpu_delta(e, own_waited, own_slices);
    if (e.sampled && !added) {
        const double window = std::chrono::duration<double>(at - e.sampled_at).count();
        static const double tick = [] {
            const long hz = sysconf(_SC_CLK_TCK);
            return 1.0 / double(hz > 0 ? hz : 100);
        }();
        if (window > 0.0) {
            const double busy_seconds = double(busy - std::min(busy, e.busy)) * tick;
            double foreign = std::max(0.0, busy_seconds - double(own) * 1e-9) / window;
            // Busy time shows what other work got, not what it asked for: on a machine with more
            // runnable threads than processors, the share this process took is missing from it.
            // When this process's threads waited for processors (more than half a thread on
            // average, and long each time: a thread woken from sleep waits a few microseconds
            // for its processor to start it, a thread that shares a processor waits for the other
            // one's time slice), only the processors they got count as free.
            const double own_running = double(own) * 1e-9 / window;
            const double wait_per_slice = own_slices > 0 ? double(own_waited) / double(own_slices) : double(own_waited);
            if (double(own_waited) * 1e-9 / window > 0.5 && wait_per_slice > kSharedProcessorWaitNs)
                foreign = std::max(foreign, double(allowed_processor_count()) - std::max(1.0, std::floor(own_running)));
            e.recent[e.next_recent] = {foreign, at};
            e.next_recent = (e.next_recent + 1) % 4;
            // Other work comes in bursts (a build starts a compiler, a job its threads): the
            // largest load of the windows that ended in the last 400 ms counts, so a team shrinks
            // at once and grows back only once the load has stayed away for a while.
            double load = foreign;
            for (const auto &[taken_then, ended] : e.recent)
                if (at - ended <= std::chrono::milliseconds(400)) load = std::max(load, taken_then);
            const std::size_t allowed = allowed_processor_count();
            // A processor counts as taken from half of its time on.
            const auto taken = static_cast<std::size_t>(load + 0.5);
            e.free.store(taken < allowed ? allowed - taken : 1, std::memory_order_relaxed);
        }
    }
    e.sampled = true;
    e.sampled_at = at;
    e.busy = busy;
}

void reset_estimate_in_child() {
    // The estimate followed the parent's threads; the child measures its own.
    FreeProcessorEstimate &e = estimate();
    e.own.clear();
    e.sampled = false;
    e.next_recent = 0;
    for (auto &r : e.recent) r = {};
    e.free.store(0, std::memory_order_relaxed);
    e.refresh_after_ns.store(0, std::memory_order_relaxed);
    thread_locals().estimate_registered = false;
}

} // namespace

std::size_t free_processors() {
    const std::size_t forced = free_override.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    FreeProcessorEstimate &e = estimate();
    const std::int64_t now = now_ns();
    if (now >= e.refresh_after_ns.load(std::memory_order_relaxed)) {
        // A sample costs a fraction of a millisecond (it reads the system's counters): once the
        // calling thread is known to the estimate, a worker of the pool takes it, and this call
        // goes on with the estimate of the last window. Teams of two or more wake the workers
        // anyway; an estimate of one processor, which opens no team, wakes one for the sample.
        // A thread's first call, or one without workers, samples here; so do the calls while no
        // worker has taken a request for a whole window (the caller runs no team loops, which
        // would wake them): the estimate follows the load for a caller that only asks for it.
        // The estimate is one processor also before its first window where the process may run on
        // one processor only: no team loop comes to wake the workers there either.
        const std::int64_t interval = estimate_interval_ns.load(std::memory_order_relaxed);
        const std::size_t current = e.free.load(std::memory_order_relaxed);
        const bool one = (current != 0 ? current : allowed_processor_count()) == 1;
        if (thread_locals().estimate_registered && request_estimate_refresh(one, now, interval))
            e.refresh_after_ns.store(now + interval, std::memory_order_relaxed);
        else
            refresh_estimate(e, now);
    }
    const std::size_t free = e.free.load(std::memory_order_relaxed);
    return free != 0 ? free : allowed_processor_count();
}

void refresh_free_processor_estimate() { refresh_estimate(estimate(), now_ns()); }

// The first sample is taken when the library is loaded, so that the first estimate, one
// interval later, already covers a window.
[[maybe_unused]] const bool estimate_primed = [] {
    refresh_estimate(estimate(), now_ns());
    return true;
}();

std::uint64_t free_processor_samples() { return samples_taken.load(std::memory_order_relaxed); }

TeamClock set_team_clock(TeamClock clock) { return team_clock.exchange(clock, std::memory_order_relaxed); }

std::int64_t team_time(std::int64_t steady) {
    const TeamClock clock = team_clock.load(std::memory_order_relaxed);
    return clock == nullptr ? steady : clock();
}

std::size_t set_free_processor_override(std::size_t count) {
    return free_override.exchange(count, std::memory_order_relaxed);
}

std::size_t available_threads() {
    const auto max = static_cast<std::size_t>(std::max(omp_get_max_threads(), 1));
    return std::max<std::size_t>(1, std::min(max, free_processors()));
}

std::size_t team_thread_count(std::size_t count, std::size_t serial_limit) {
    const std::size_t threads = omp_thread_count(count, serial_limit);
    return threads <= 1 ? 1 : std::max<std::size_t>(1, std::min(threads, free_processors()));
}

std::size_t task_team_size(std::size_t team, std::uint64_t tasks) {
    if (team <= 1) return 1;
    if (tasks >= 8 * std::uint64_t(team)) return team;
    return std::max<std::size_t>(1, std::min(team, free_processors()));
}

namespace {

/// The light rule's work of a sum that walks `amplitudes` amplitudes `passes` times. A summed
/// amplitude costs about four of a gate's: it is read from two vectors (or as a pair) and
/// multiplied; the work saturates.
std::uint64_t sum_work(std::uint64_t amplitudes, std::uint64_t passes) {
    const std::uint64_t most = ~std::uint64_t(0);
    const std::uint64_t pass = amplitudes > most / 4 ? most : 4 * amplitudes;
    passes = std::max<std::uint64_t>(passes, 1);
    return pass > most / passes ? most : pass * passes;
}

} // namespace

std::size_t part_team_size(std::size_t parts, std::uint64_t amplitudes, std::uint64_t passes) {
    if (parts <= 1) return 1;
    if (amplitudes < small_gate_team_floor()) return light_loop_team(parts, sum_work(amplitudes, passes));
    return std::max<std::size_t>(1, std::min(parts, free_processors()));
}

std::size_t state_sum_team_size(std::size_t parts, std::uint64_t state_amplitudes, std::uint64_t amplitudes,
                                std::uint64_t passes) {
    if (parts <= 1) return 1;
    // A sum over a state below half the floor has many passes (strings), whose work the light rule
    // would count up to a team, while the gates of its call are too small to wake one: a team
    // woken for the sums keeps its workers spinning through those gates, and saves a few
    // microseconds a call at most. The sum wakes no worker; it takes those that larger loops of its
    // calls keep awake (the backward pass of a gradient).
    if (state_amplitudes < small_gate_team_floor() / 2)
        return light_loop_team(parts, sum_work(amplitudes, passes), false);
    return part_team_size(parts, amplitudes, passes);
}

std::size_t dense_thread_count(std::uint64_t groups, std::size_t k) {
    if (groups <= 512 || serial_loops()) return 1;
    // groups * 4^k, saturated: below 4 * floor the kernel is too short for a team.
    const std::uint64_t work = 2 * k < 64 && groups < (~std::uint64_t(0) >> (2 * k)) ? groups << (2 * k)
                                                                                     : ~std::uint64_t(0);
    if (work / 4 < small_gate_team_floor())
        return light_loop_team(static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)), work / 4);
    return available_threads();
}

std::size_t available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    const std::string key = "MemAvailable:";
    for (std::string line; std::getline(meminfo, line);) {
        if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size())) * 1024;  // kB
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
}

namespace {

// Measured with the team_floor rows of bench/kernels.cpp (H and CNOT on 10 to 18 qubits, best
// times): from 2^15 amplitudes (15 qubits, 512 KiB) on, a team of two beats one thread; below it
// one thread wins, and by milliseconds whenever the cores are shared.
std::atomic<std::uint64_t> team_floor{std::uint64_t(1) << 15};

} // namespace

namespace {

// What a team costs against the work of one loop depends on the machine (how fast its cores wake,
// how far apart their caches are, how fast one core runs a loop alone) and on its load; no
// constant holds on every machine. Each calling thread therefore measures its loops below the
// floor both ways and lets them take teams only while that has been faster here. It goes in
// epochs: in one, its light loops take teams by the rule above; in the other, every light loop
// runs alone, as on one thread, wakes no worker and keeps none spinning (workers spinning beside
// the caller slow it: alone is measured as it runs when it is chosen). A loop's cost is the time
// from its sizing to the sizing of the thread's next light loop: the loop, its team's start and
// join, the moves of the state between the members' caches, the workers' waking, and the thread's
// own work up to its next loop. An epoch adds up the costs and the work of its loops; the cost per
// unit of work of each way is averaged over its epochs, and the next epoch takes the faster way,
// teams only where they take at most kTeamMargin of the time alone (they cost a processor a
// member). Now and then an epoch tries the other way (after 4 epochs, then less often while the
// answer stays the same, down to every 16th; after 64 while one way takes 1.25 times the other's
// time or more: trying it costs more), so that the answer follows the load and the machine. The
// ways are compared whole, not loop by loop: how fast one loop runs on a team depends on where
// the loops before it left the state. Before both ways are measured, the loops take teams by the
// rule. Apart from the epochs, the thread measures the share of its time its loops alone take:
// where no team could save enough of it (kLeastTeamSaving), the loops run alone whatever the
// epochs measured.

constexpr std::uint32_t kEpochLoops = 64;          // an epoch has at least this many loops
constexpr std::int64_t kEpochNs = 4000000;          // and this much counted time
constexpr std::uint32_t kSettleLoops = 16;          // loops of an epoch that changed the way: not counted
constexpr std::uint8_t kFirstExploreEvery = 4;      // epochs
constexpr std::uint8_t kLastExploreEvery = 16;      // while the ways are within kFarApart of each other
constexpr std::uint8_t kLastExploreEveryFar = 64;   // otherwise: trying the slower way costs more
constexpr double kFarApart = 1.25;
// Teams keep their workers awake, spinning between loops: they cost the machine a processor each
// for the time they save the caller. They are taken only where they take at most this share of the
// time alone.
constexpr double kTeamMargin = 0.9;
// A team speeds up the loops themselves, nothing else: where the thread's loops alone take a share
// s of its time, a team of m members saves at most s (1 - 1/m) of it, and less in practice (the
// team's start and join, the state's moves between the members' caches): calls back to back from
// 10 to 14 qubits saved from nothing to three quarters of that bound, the less the smaller it was.
// Where the bound is below two and a half times the margin's saving, what a team saves falls short
// of the margin's tenth in about every other process, and is within the scatter of the epochs'
// measurements on a machine shared with other work: a team would win such draws as often as it
// loses them, at a processor a member. The loops run alone there, and no epoch tries a team. The
// share is measured on the loops alone, so it follows the work: loops that grow into a larger
// share of the thread's time take teams again.
constexpr double kLeastTeamSaving = 2.5 * (1.0 - kTeamMargin);
// The share is measured over at least this many loops alone and this much of the thread's time.
// Calls whose one such loop is a sum measure it within the first ten spin windows of a run, before
// its team is woken, up to about 11 qubits; larger calls wake the team first, and measure the share
// in the epoch alone that follows the first epoch of teams.
constexpr std::uint32_t kShareLoops = 8;
constexpr double kShareNs = 4e6;
// Once no team can pay, one can again only where it could save this many times kLeastTeamSaving.
constexpr double kShareHysteresis = 1.25;
// A loop's time above this many nanoseconds per unit of work (an amplitude of a one-qubit gate,
// under a nanosecond alone) is no loop's: the thread paused between the loops.
constexpr double kMaxNsPerWork = 32.0;

struct LightLoopCosts {
    double cost[2];   // average nanoseconds per unit of work: [0] alone, [1] teams; 0: unknown
    double ns[2];     // this epoch's counted time and work
    double work[2];
    std::uint32_t loops;    // loops sized in this epoch
    std::uint32_t counted;  // loops of this epoch counted, and those of them that had a team
    std::uint32_t teamed;
    bool alone;           // this epoch runs the light loops alone (otherwise by the rule)
    bool changed;         // this epoch's way differs from the last one's
    bool best_alone;      // alone is the faster way by the averages
    std::uint8_t explore_every;
    std::uint8_t since_explore;
    std::uint64_t epochs;  // ended so far
    // The last loop sized and not yet measured: when (steady clock), its work, and whether it had a
    // team.
    std::int64_t pending_at;
    std::int64_t pending_end;  // when its end was marked (0: not yet)
    std::uint64_t pending_work;
    bool pending_team;
    // The loops that ran alone as the thread's way (in an epoch alone, where no team could pay, or
    // before any loop of the thread had a team): their own time (sizing to end), and their time up
    // to the next loop's sizing, added up until they measure the share of the thread's time they
    // take; the share so measured (0: not yet). Loops that run alone in an epoch of teams are not
    // counted: they are the ones that found the workers asleep, after a stretch without loops.
    double alone_own_ns;
    double alone_span_ns;
    std::uint32_t alone_loops;
    double alone_share;
    bool pending_share;    // the pending loop measures the share if it runs alone
    bool had_team;         // a loop of this thread had a team
    // The share was found too small for a team (team_cannot_pay): outside an epoch alone, the
    // loops run alone and keep no worker spinning.
    bool share_too_small;
    // The rules the costs were measured under (test hooks change them): other rules, new costs.
    std::int64_t spin;
    std::uint64_t floor;
    std::size_t forced_free;
};

/// Frees a thread's costs when it ends (on that thread: a light loop sized after that, by another
/// key's destructor, measures anew).
pthread_key_t light_costs_key;
const bool light_costs_key_made = pthread_key_create(&light_costs_key, [](void *costs) {
    thread_locals().light_loop_costs = nullptr;
    delete static_cast<LightLoopCosts *>(costs);
}) == 0;

/// The calling thread's costs, measured under the rules now in force; null when there is no memory
/// for them (the loops then follow the rule alone).
LightLoopCosts *light_loop_costs(std::int64_t spin, std::uint64_t floor) {
    ThreadLocals &locals = thread_locals();
    auto *costs = static_cast<LightLoopCosts *>(locals.light_loop_costs);
    const std::size_t forced = free_override.load(std::memory_order_relaxed);
    if (costs == nullptr) {
        if (!light_costs_key_made) return nullptr;
        costs = new (std::nothrow) LightLoopCosts{};
        if (costs == nullptr) return nullptr;
        if (pthread_setspecific(light_costs_key, costs) != 0) {
            delete costs;
            return nullptr;
        }
        locals.light_loop_costs = costs;
    } else if (costs->spin == spin && costs->floor == floor && costs->forced_free == forced) {
        return costs;
    }
    *costs = LightLoopCosts{};
    costs->spin = spin;
    costs->floor = floor;
    costs->forced_free = forced;
    return costs;
}

/// Counts the time since the last loop was sized as that loop's cost.
void measure_pending(LightLoopCosts &c, std::int64_t steady) {
    if (c.pending_at == 0) return;
    const double ns = double(steady - c.pending_at);
    const double work = double(c.pending_work);
    const std::int64_t began = c.pending_at, ended = c.pending_end;
    c.pending_at = 0;
    if (ns < 0.0 || ns > kMaxNsPerWork * work) return;
    if (c.changed && c.loops <= kSettleLoops) return;  // the state moves to its new threads first
    const int way = c.alone ? 0 : 1;
    c.ns[way] += ns;
    c.work[way] += work;
    ++c.counted;
    c.teamed += c.pending_team;
    if (c.pending_team || !c.pending_share) return;
    // A loop whose end was not marked (a loop sized and not run) counts as its whole time.
    c.alone_own_ns += ended > began && ended <= steady ? double(ended - began) : ns;
    c.alone_span_ns += ns;
    if (++c.alone_loops >= kShareLoops && c.alone_span_ns >= kShareNs) {
        const double share = c.alone_own_ns / c.alone_span_ns;
        c.alone_share = c.alone_share > 0.0 ? 0.5 * (c.alone_share + share) : share;
        c.alone_own_ns = 0.0;
        c.alone_span_ns = 0.0;
        c.alone_loops = 0;
    }
}

/// Whether no team of `team` members could pay for the thread's loops: they take too small a share
/// of its time alone for a team to save kLeastTeamSaving of it. Once that holds, it holds until a
/// team could save a quarter more (kShareHysteresis): a share close to the bound, measured anew
/// every few loops, does not wake and put the workers to sleep by turns.
bool team_cannot_pay(LightLoopCosts &c, std::size_t team) {
    if (c.alone_share <= 0.0) return false;
    const double saving = c.alone_share * (1.0 - 1.0 / double(team));
    if (saving < kLeastTeamSaving) c.share_too_small = true;
    else if (saving >= kShareHysteresis * kLeastTeamSaving) c.share_too_small = false;
    return c.share_too_small;
}

/// Ends the epoch once it is long enough: folds its cost into the way's average and picks the
/// way of the next epoch.
void end_epoch(LightLoopCosts &c) {
    const int way = c.alone ? 0 : 1;
    if (c.loops < kEpochLoops || c.ns[way] < double(kEpochNs)) return;
    // An epoch of teams in which most loops had none (no worker awake yet, one processor free)
    // tells nothing of teams: it goes on as a new epoch.
    const bool measured = c.alone || 2 * c.teamed >= c.counted;
    if (measured) {
        const double cost = c.ns[way] / c.work[way];
        c.cost[way] = c.cost[way] > 0.0 ? 0.5 * (c.cost[way] + cost) : cost;
    }
    c.ns[way] = 0.0;
    c.work[way] = 0.0;
    c.counted = 0;
    c.teamed = 0;
    c.loops = 0;
    if (!measured) return;
    ++c.epochs;
    const bool last = c.alone;
    if (c.cost[1] == 0.0) {
        c.alone = false;  // no epoch of teams measured yet
    } else if (c.cost[0] == 0.0) {
        c.alone = true;
    } else {
        const bool best_alone = !(c.cost[1] <= kTeamMargin * c.cost[0]);
        if (best_alone != c.best_alone || c.explore_every == 0) {
            c.best_alone = best_alone;
            c.explore_every = kFirstExploreEvery;
            c.since_explore = 0;
        }
        if (++c.since_explore >= c.explore_every) {
            c.alone = !best_alone;
            c.since_explore = 0;
            // Ways far apart: the slower one is tried again only after kLastExploreEveryFar epochs.
            const double ratio = c.cost[1] / c.cost[0];
            const bool far = ratio * kFarApart < 1.0 || ratio > kFarApart;
            c.explore_every = far ? kLastExploreEveryFar
                                  : static_cast<std::uint8_t>(std::min<int>(kLastExploreEvery, 2 * c.explore_every));
        } else {
            c.alone = best_alone;
        }
    }
    c.changed = c.alone != last;
}

/// The time alone that a loop of `work` units is expected to take on this thread: its work times
/// the measured cost alone (1 ns a unit before that is measured), held to an hour (a sum's work is
/// saturated at 2^64 - 1 units; any pause judged against a spin window is far below an hour).
std::int64_t expected_time_alone(const LightLoopCosts *costs, std::uint64_t work) {
    constexpr double kLongestNs = 3600e9;
    const double per_unit = costs != nullptr && costs->cost[0] > 0.0 ? costs->cost[0] : 1.0;
    return static_cast<std::int64_t>(std::min(double(work) * per_unit, kLongestNs));
}

/// Brings the run of light loops up to date at the team's time `now`: a pause longer than the spin
/// window since its last work begins a new run. True when it did.
bool continue_run(ThreadLocals &run, std::int64_t now, std::int64_t spin) {
    const bool paused = run.light_call_depth == 0 && now - run.light_run_last > spin;
    if (paused) run.light_run_began = now;
    run.light_run_last = now;
    run.light_unseen_work = 0;
    return paused;
}

/// Brings the run up to date for the loops too small for a team that the calling thread ran since
/// it was last brought up to date (the work that keeps a call's run going between the loops that
/// take teams). While its light loops take teams, the workers that had places in them spin on, as
/// a team loop would keep them: a call whose only team loop is the sum at its end may last longer
/// than a spin window. Members of a team (a parameter set a thread) have no run of their own.
void keep_run_going(ThreadLocals &run) {
    if (inside_team()) {
        run.light_unseen_work = 0;
        return;
    }
    const std::int64_t now = now_ns();
    const bool paused = continue_run(run, now, worker_spin_ns());
    const auto *costs = static_cast<const LightLoopCosts *>(run.light_loop_costs);
    if (!paused && (costs == nullptr || !(costs->alone || costs->share_too_small))) keep_workers_wanted(now);
}

// Work of loops too small for a team that the run takes in before it reads the clock: half a
// millisecond even at the slowest a loop counts as one (kMaxNsPerWork), within a spin window, and a
// few microseconds as gates run here; the clock read costs the smallest gates well under 1% of
// their time.
constexpr std::uint64_t kUnseenWork = std::uint64_t(1) << 14;

// The fewest members' shares of work with which a light loop wakes its team (light_loop_team).
constexpr std::uint64_t kLeastLightTeam = 3;

/// The run has work until `now` (the team's time): the end of a loop or of a call.
void worked_until(ThreadLocals &run, std::int64_t now) {
    if (now > run.light_run_last) run.light_run_last = now;
}

} // namespace

LightRunCall::LightRunCall() {
    ThreadLocals &run = thread_locals();
    if (inside_team()) return;
    if (run.light_call_depth == 0) continue_run(run, now_ns(), worker_spin_ns());
    ++run.light_call_depth;
}

LightRunCall::~LightRunCall() {
    ThreadLocals &run = thread_locals();
    if (inside_team() || run.light_call_depth == 0) return;
    if (--run.light_call_depth == 0) worked_until(run, now_ns());
}

void light_loop_ended() {
    ThreadLocals &run = thread_locals();
    if (!run.light_loop_open) return;
    run.light_loop_open = false;
    if (inside_team()) return;
    const std::int64_t steady = steady_now_ns();
    worked_until(run, team_time(steady));
    auto *costs = static_cast<LightLoopCosts *>(run.light_loop_costs);
    if (costs != nullptr && costs->pending_at != 0) costs->pending_end = steady;
}

std::size_t light_loop_team(std::size_t team, std::uint64_t work, bool may_wake) {
    ThreadLocals &run = thread_locals();
    // At least an eighth of the floor's work per member: a team loop costs its members a microsecond
    // or two however little each does.
    const std::uint64_t floor = team_floor.load(std::memory_order_relaxed);
    const std::uint64_t per_member = floor / 8;
    // Members' shares of work in the loop (no limit without a floor).
    const std::uint64_t shares = per_member > 0 ? work / per_member : ~std::uint64_t(0);
    if (team > 1 && shares < team) team = std::max<std::uint64_t>(1, shares);
    // A loop with work for fewer than three members wakes no worker for itself: a team of two saves
    // at most half of a loop of a few microseconds, and the worker woken for it would spin through
    // every smaller loop of the call; measured, such teams saved under a tenth of the calls' time
    // in half the processes, at twice their processor time. It takes a worker that the larger loops
    // of its calls keep awake, and wakes the team where they have had one (below).
    may_wake = may_wake && shares >= kLeastLightTeam;
    if (team <= 1) {
        // Loops too small for a team (the gates of a call on a small state) are work that keeps the
        // run going: calls back to back whose only loop that could take a team is a sum at their end
        // still make one run. Their work is added up, and the clock read once it is worth a look.
        const std::uint64_t seen = run.light_unseen_work + work;
        run.light_unseen_work = seen < work ? ~std::uint64_t(0) : seen;
        if (run.light_unseen_work >= kUnseenWork) keep_run_going(run);
        return 1;
    }
    const std::int64_t steady = steady_now_ns();
    const std::int64_t now = team_time(steady), spin = worker_spin_ns();
    LightLoopCosts *costs = light_loop_costs(spin, floor);
    // The run counts this loop's own time alone as work, up to its expected end: a long loop run
    // alone (a sum of many strings) does not end the run of loops it belongs to, while calls spaced
    // by a pause of a spin window still begin a new one.
    continue_run(run, now, spin);
    run.light_run_last = now + expected_time_alone(costs, work);
    run.light_loop_open = true;
    if (costs != nullptr) {
        measure_pending(*costs, steady);
        end_epoch(*costs);
        ++costs->loops;
        costs->pending_at = steady;
        costs->pending_end = 0;
        costs->pending_work = work;
        costs->pending_team = false;
        const bool cannot_pay = !costs->alone && team_cannot_pay(*costs, team);
        costs->pending_share = costs->alone || cannot_pay || !costs->had_team;
        if (costs->alone || cannot_pay) {
            // Alone: no team, no worker woken for one, and none kept spinning. The loops run as on
            // one thread, so that alone is measured as it runs when it is chosen (workers spinning
            // beside the caller slow it); the teams of the next epoch of teams pay for waking them.
            // Where no team could pay, the loops run so in every epoch.
            return 1;
        }
    }
    // Work that has kept coming for ten spin windows (calls back to back, or a long call) wakes the
    // team's workers: this loop does not wait for them, the loops after it take them once they are
    // awake. A call of a few milliseconds after a pause stays alone: workers woken in its middle
    // come too late and too slowly to pay for their waking.
    // A loop that may not wake the team for itself (above) still wakes it on a thread whose loops
    // have had a team: the larger loops of its calls pay for one, and the loops of an epoch of
    // teams after an epoch alone take it back as soon as theirs would.
    const bool wake = (may_wake || (costs != nullptr && costs->had_team)) && spin > 0 &&
                      now - run.light_run_began >= 10 * spin;
    const std::size_t awake = awake_workers(team - 1);
    // Without an awake worker the loop runs alone whatever the free processors: the estimate is not
    // asked (a thread without workers would sample it itself, a fraction of a millisecond).
    if (awake == 0 && !wake) return 1;
    team = std::min(team, free_processors());
    if (team <= 1) return 1;
    if (wake) {
        wake_workers(team - 1);
    }
    const std::size_t members = 1 + std::min(awake, team - 1);
    if (costs != nullptr && members > 1) {
        costs->pending_team = true;
        costs->had_team = true;
    }
    return members;
}

std::size_t small_gate_thread_count(std::uint64_t amplitudes, std::uint64_t groups) {
    if (amplitudes < team_floor.load(std::memory_order_relaxed))
        return light_loop_team(omp_thread_count(groups), amplitudes);
    return team_thread_count(groups);
}

std::uint64_t small_gate_team_floor() { return team_floor.load(std::memory_order_relaxed); }

std::uint64_t set_small_gate_team_floor(std::uint64_t amplitudes) {
    return team_floor.exchange(amplitudes, std::memory_order_relaxed);
}

namespace {

// The processor test runs once; its answer and the flag that marks it computed are two bytes.
std::atomic<unsigned char> avx2_fma_answer{0};
std::atomic<unsigned char> avx2_fma_known{0};
std::atomic<bool> scalar_forced{false};

bool detect_avx2_fma() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax < 7) return false;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool fma = (ecx >> 12) & 1u;
    const bool osxsave = (ecx >> 27) & 1u;
    const bool avx = (ecx >> 28) & 1u;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool avx2 = (ebx >> 5) & 1u;
    if (!(fma && avx2 && avx && osxsave)) return false;
    // The operating system must save the XMM and YMM registers on a context switch
    // (XCR0 bits 1 and 2), otherwise AVX instructions fault.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    return (xcr0_lo & 0x6u) == 0x6u;
}

} // namespace

bool has_avx2_fma() {
    if (scalar_forced.load(std::memory_order_relaxed)) return false;
    if (!avx2_fma_known.load(std::memory_order_acquire)) {
        avx2_fma_answer.store(detect_avx2_fma() ? 1 : 0, std::memory_order_relaxed);
        avx2_fma_known.store(1, std::memory_order_release);
    }
    return avx2_fma_answer.load(std::memory_order_relaxed) != 0;
}

void force_scalar_kernels(bool force) { scalar_forced.store(force, std::memory_order_relaxed); }

} // namespace Arvane3
