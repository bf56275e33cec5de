// Teams sized by the processors free for the process: the measured estimate, its test hook, the
// thread counts built on it, and results that stay the same whatever it says.
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "OmpThreads.h"
#include "SimulatorTestUtil.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Random.h"

#include "Common/LightLoopHelpers.h"

#include <omp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

using namespace sim_test;

using light_loops::ManualTeamClock;
using light_loops::thread_view_missing;

namespace {

constexpr std::size_t kEveryProcessor = std::numeric_limits<std::size_t>::max();

/// free_processors() answers `count` while the object lives (0: the measured estimate).
using FreeProcessors = light_loops::ForcedFreeProcessors;

std::size_t allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

/// Why the estimate can take no sample here, or empty when it can: the system's busy time per
/// processor (the "cpuN" lines of /proc/stat) cannot be read, so free_processors() stays at every
/// processor of the process.
std::string busy_time_missing() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line) && line.compare(0, 3, "cpu") == 0)
        if (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) return {};
    return "the system's busy time per processor (/proc/stat) cannot be read here: the free-processor estimate "
           "takes no samples";
}

bool same_bits(const Vec &a, const Vec &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(C)) == 0;
}

QCircuit layered(std::size_t n, std::size_t layers) {
    QCircuit k;
    for (std::size_t l = 0; l < layers; ++l) {
        for (std::size_t q = 0; q < n; ++q) k << RY(q, 0.3 + 0.07 * double(q + l)) << RZ(q, 0.2 + 0.05 * double(q));
        for (std::size_t q = 0; q + 1 < n; ++q) k << CNOT(q, q + 1);
        k << H(0) << RX(n - 1, 0.4) << CZ(0, n - 1);
    }
    return k;
}

Vec final_state(const QProg &program) {
    CPUQVM<double> qvm;
    qvm.run(program, 1, NoiseModel());
    return qvm.get_state();
}

/// Threads of this process that are no team member (another library's pool), one per allowed
/// processor, spinning until the object is stopped or destroyed.
class SpinningThreads {
public:
    SpinningThreads() {
        for (std::size_t i = 0; i < allowed_processors(); ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~SpinningThreads() { stop(); }
    void stop() {
        m_stop.store(true);
        for (auto &t : m_threads)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

/// Read calls (read, pread, readv) the calling thread has made so far, as the system counts them
/// (the syscr line of /proc/self/task/<tid>/io), or -1 where it does not count them per thread.
/// A sample of the free-processor estimate reads the system's counters (/proc/stat), so the
/// thread that takes one makes read calls; a call that hands the sample to a worker makes none.
long long thread_read_calls() {
    const std::string path = "/proc/self/task/" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "/io";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char key[32];
    unsigned long long value = 0;
    long long calls = -1;
    while (std::fscanf(f, "%31s %llu", key, &value) == 2)
        if (std::strcmp(key, "syscr:") == 0) calls = static_cast<long long>(value);
    std::fclose(f);
    return calls;
}

/// Read calls the calling thread made in `work`, not counting those of the looks at the count
/// (each look reads the same small file the same way, so the reads of one look are measured by
/// two looks with nothing between them); -1 where the system does not count them.
template <class Work>
long long reads_during(Work &&work) {
    const long long first = thread_read_calls(), second = thread_read_calls();
    work();
    const long long third = thread_read_calls();
    if (first < 0 || second < 0 || third < 0) return -1;
    return (third - second) - (second - first);
}

/// Why a test cannot tell here which thread read the system's counters, or empty when it can: the
/// system does not count a thread's read calls (/proc/self/task/<tid>/io, absent without per-task
/// I/O accounting), or counts none for a read made between two looks.
std::string thread_reads_missing() {
    static const std::string why = [] {
        const long long reads = reads_during([] {
            char byte;
            std::FILE *f = std::fopen("/proc/self/stat", "r");
            if (f != nullptr) {
                std::setvbuf(f, nullptr, _IONBF, 0);
                (void)std::fread(&byte, 1, 1, f);
                std::fclose(f);
            }
        });
        if (reads < 0) return std::string("the system does not count a thread's read calls here (/proc/self/task/<tid>/io "
                                          "cannot be read): which thread took a sample cannot be told");
        if (reads < 1) return std::string("the system's count of a thread's read calls (/proc/self/task/<tid>/io) did not "
                                          "count a read: which thread took a sample cannot be told");
        return std::string();
    }();
    return why;
}

/// Waits up to `seconds` for a sample of the estimate after the `before`-th; true when one came.
bool sampled_after(std::uint64_t before, int seconds = 10) {
    for (int i = 0; i < 200 * seconds && free_processor_samples() <= before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return free_processor_samples() > before;
}

/// The estimate's window: a call this long after the last sample is due for the next, and a
/// request that has waited this long makes the callers take their samples.
constexpr std::int64_t kWindowNs = 80000000;
/// A step of the test's clock longer than a worker's spin window (1 ms): a worker that sees it
/// falls asleep.
constexpr std::int64_t kSleepStepNs = 2000000;

/// With the test's clock (ManualTeamClock): leaves every worker asleep and no request for a
/// sample open. A call a window and a half after the last sample asks the workers for the next
/// one, or takes it itself and leaves the request open (when a request has waited a whole
/// window); the team loop after it wakes the workers, and a worker goes back to sleep only while
/// no request is open: once they all sleep, one of them has taken it. False when the workers did
/// not fall asleep within a minute.
bool no_sample_wanted(const ManualTeamClock &clock) {
    if (!clock.let_workers_sleep(kSleepStepNs)) return false;
    clock.advance(kWindowNs * 3 / 2);
    free_processors();
    team_chunks(8, 4, 4, [](std::int64_t) {});
    return clock.let_workers_sleep(kSleepStepNs);
}

/// With the test's clock: the read calls that a call a window and a half after the last sample
/// makes on the calling thread (reads_during): none where it leaves the sample to the workers,
/// those of the sample where it takes it itself. A worker that the call wakes for the sample (an
/// estimate of one) may take it before the call returns, on one processor in the caller's place,
/// but it reads the counters on its own thread: the count tells the two apart whatever the load.
long long reads_of_a_call_after_the_window(const ManualTeamClock &clock) {
    clock.advance(kWindowNs * 3 / 2);
    return reads_during([] { free_processors(); });
}

/// The free-processor counts a test runs under: 1 to one past the OpenMP threads, and no limit.
std::vector<std::size_t> free_counts() {
    std::vector<std::size_t> counts;
    for (std::size_t k = 1; k <= static_cast<std::size_t>(omp_get_max_threads()) + 1; ++k) counts.push_back(k);
    counts.push_back(kEveryProcessor);
    return counts;
}

} // namespace

TEST(FreeProcessors, EstimateStaysWithinTheProcessorsOfTheProcess) {
    const std::size_t allowed = allowed_processors();
    for (int i = 0; i < 3; ++i) {
        const std::size_t free = free_processors();
        EXPECT_GE(free, 1u);
        EXPECT_LE(free, allowed);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        const FreeProcessors forced(3);
        EXPECT_EQ(free_processors(), 3u);
        EXPECT_EQ(set_free_processor_override(5), 3u);  // returns the previous setting
        EXPECT_EQ(free_processors(), 5u);
    }
    EXPECT_LE(free_processors(), allowed);
}

// Threads of this process that are no team member of it (another library's pool) are load: with
// as many of them spinning as there are processors, every processor is taken and the estimate
// falls to its floor of one.
TEST(FreeProcessors, SpinningThreadsOfAnotherPoolCountAsLoad) {
    if (!busy_time_missing().empty()) GTEST_SKIP() << busy_time_missing();
    SpinningThreads pool;
    // Two windows: the first one may have begun before the pool started.
    std::size_t free = 0;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        free = free_processors();
    }
    pool.stop();
    EXPECT_EQ(free, 1u);
}

// Once the pool has workers, a call after the estimate's window has passed leaves the new sample
// to a worker and goes on with the last estimate. The next team loop wakes the workers for it;
// while the estimate says one processor, which opens no team, a worker is woken for the sample at
// once. A sample left to workers that never come would keep the estimate where it is for ever.
TEST(FreeProcessors, WorkersTakeTheSamplesAndTheEstimateFollowsTheLoad) {
    if (!busy_time_missing().empty()) GTEST_SKIP() << busy_time_missing();
    if (allowed_processors() < 2) GTEST_SKIP() << "one processor";
    team_chunks(8, 4, 4, [](std::int64_t) {});  // the pool has workers
    free_processors();                           // and knows this thread
    SpinningThreads other;
    std::size_t free = 0;
    int sampled = 0;
    for (int i = 0; i < 12 && free != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const std::uint64_t before = free_processor_samples();
        free = free_processors();
        team_chunks(8, 4, 4, [](std::int64_t) {});
        sampled += sampled_after(before);
    }
    EXPECT_EQ(free, 1u);
    EXPECT_GT(sampled, 0);
    // No team loop from here on, and the load stays: the estimate of one wakes a worker for each
    // sample.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const std::uint64_t before = free_processor_samples();
        EXPECT_EQ(free_processors(), 1u);
        EXPECT_TRUE(sampled_after(before)) << "sample " << i;
    }
    other.stop();
}

// A sample reads the system's counters (a fraction of a millisecond): the first call after the
// window has passed does not take it on the calling thread; the workers take it (the next team
// loop wakes them; while the estimate says one processor, which opens no team, the call wakes one
// for it). The estimate's schedule reads the test's clock, and the workers sleep when each call
// comes; whether the call read the counters itself is told by the calling thread's read calls.
TEST(FreeProcessors, ACallAfterTheWindowLeavesTheSampleToTheWorkers) {
    if (!busy_time_missing().empty()) GTEST_SKIP() << busy_time_missing();
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    if (!thread_reads_missing().empty()) GTEST_SKIP() << thread_reads_missing();
    team_chunks(8, 4, 4, [](std::int64_t) {});  // the pool has workers
    free_processors();                           // and knows this thread
    const ManualTeamClock clock;
    for (int call = 0; call < 3; ++call) {
        ASSERT_TRUE(no_sample_wanted(clock));
        const std::uint64_t before = free_processor_samples();
        EXPECT_EQ(reads_of_a_call_after_the_window(clock), 0)
            << "call " << call << " took its sample on the calling thread";
        // The next team loop's workers take it (an estimate of one has woken one already): once
        // they all sleep again, no request is open.
        team_chunks(8, 4, 4, [](std::int64_t) {});
        ASSERT_TRUE(clock.let_workers_sleep(kSleepStepNs));
        EXPECT_GT(free_processor_samples(), before) << "call " << call << ": no worker took the sample";
    }
}

// A caller that asks for the estimate without running team loops (which would wake the workers
// for the samples it asks for): once a request has waited for a whole window, its calls after the
// window take the samples themselves, so that the estimate follows the load for it too. (Teams
// of two or more wake the workers, an estimate of one wakes one for its sample: either way the
// samples are taken.) The estimate's schedule reads the test's clock, and the workers sleep when
// each call comes.
TEST(FreeProcessors, ACallerThatRunsNoTeamLoopsGetsFreshSamples) {
    if (!busy_time_missing().empty()) GTEST_SKIP() << busy_time_missing();
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    team_chunks(8, 4, 4, [](std::int64_t) {});  // the pool has workers
    free_processors();                           // and knows this thread
    const ManualTeamClock clock;
    ASSERT_TRUE(no_sample_wanted(clock));
    const std::uint64_t before = free_processor_samples();
    // Four calls a window and a half apart: the first asks the workers, which do not come; the
    // others are past the window with that request still open. A call that the estimate of one
    // makes wake a worker for its sample waits for it, and the worker sleeps again before the
    // next call: a sample taken late would move the next one past that call.
    int taken_by_the_caller = 0;
    for (int i = 0; i < 4; ++i) {
        clock.advance(kWindowNs * 3 / 2);
        const std::uint64_t asked = free_processor_samples();
        std::size_t free = 0;
        taken_by_the_caller += reads_during([&] { free = free_processors(); }) > 0;
        if (free == 1) {
            EXPECT_TRUE(sampled_after(asked, 60)) << "call " << i << ": no sample came";
        }
        ASSERT_TRUE(clock.let_workers_sleep(kSleepStepNs));
    }
    EXPECT_GE(free_processor_samples() - before, 3u);
    // A team loop's workers take the open request, and the samples are theirs again: a call after
    // the window leaves its sample to them, as above.
    if (!thread_reads_missing().empty()) GTEST_SKIP() << thread_reads_missing();
    if (taken_by_the_caller == 0)
        GTEST_SKIP() << "the estimate said one processor at every call (one allowed, or other programs' load): each "
                        "woke a worker for its sample, so the calls never took the samples themselves, and the "
                        "workers' taking them back cannot be shown";
    ASSERT_TRUE(no_sample_wanted(clock));
    EXPECT_EQ(reads_of_a_call_after_the_window(clock), 0)
        << "the calls kept taking their samples after a team loop's workers took the request";
}

// Before its first window the estimate is every processor of the process; where that is one
// processor, it opens no team, so no team loop comes to wake the workers: a call after the window
// wakes a worker for its sample, as a measured estimate of one does. A child made by fork() starts
// its estimate anew; it runs on one processor of the parent's, and its estimate's schedule reads
// the test's clock.
TEST(FreeProcessors, OnOneProcessorTheFirstCallAfterTheWindowWakesAWorkerForItsSample) {
    if (!busy_time_missing().empty()) GTEST_SKIP() << busy_time_missing();
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    enum Outcome { kSampled = 0, kNoSample = 1, kAwake = 2, kNoAffinity = 3 };
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t mask, first;
        CPU_ZERO(&first);
        if (sched_getaffinity(0, sizeof(mask), &mask) != 0) _exit(kNoAffinity);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &first);
                break;
            }
        if (sched_setaffinity(0, sizeof(first), &first) != 0) _exit(kNoAffinity);
        team_chunks(8, 4, 4, [](std::int64_t) {});  // the child's own workers
        const ManualTeamClock clock;
        // The first call samples on this thread and knows it and the workers from then on; the
        // estimate waits for a window that began with them.
        free_processors();
        if (!clock.let_workers_sleep(kSleepStepNs)) _exit(kAwake);
        clock.advance(kWindowNs * 3 / 2);
        const std::uint64_t before = free_processor_samples();
        const bool one = free_processors() == 1;
        _exit(one && sampled_after(before, 60) ? kSampled : kNoSample);
    }
    ASSERT_GT(child, 0) << "fork failed";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    switch (WEXITSTATUS(status)) {
    case kSampled: break;
    case kNoSample: ADD_FAILURE() << "no sample came after the call: no worker was woken for it"; break;
    case kAwake: ADD_FAILURE() << "the child's workers did not fall asleep within a minute"; break;
    case kNoAffinity: ADD_FAILURE() << "the child could not run on one processor"; break;
    default: ADD_FAILURE() << "the child ended with status " << WEXITSTATUS(status);
    }
}

TEST(FreeProcessors, TeamSizesAreTheRuleLimitedByTheFreeProcessors) {
    const Threads eight(8);
    // No worker awake (a spin window of zero puts a spinning one to sleep at once), and a window of
    // a minute, which these quick calls do not fill: loops below the floor have no team.
    struct Window {
        std::int64_t previous = set_worker_spin_ns(0);
        ~Window() { set_worker_spin_ns(previous); }
    } window;
    // Worker 0 (the first the light loops would count) asleep: a worker that an earlier loop (or
    // test) left spinning sleeps as soon as it runs again. Asked with every processor free: the
    // measured estimate of a loaded machine, one processor, gives a light loop no team whether
    // worker 0 sleeps or not, and it would keep spinning through the minute's window set below.
    {
        const FreeProcessors every(kEveryProcessor);
        bool asleep = false;
        for (int i = 0; i < 12000 && !asleep; ++i) {
            asleep = part_team_size(4, small_gate_team_floor() / 2) == 1;
            if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(asleep) << "worker 0 did not fall asleep within a minute";
    }
    set_worker_spin_ns(std::int64_t(60) * 1000000000);
    for (std::size_t free : free_counts()) {
        const FreeProcessors forced(free);
        const std::size_t half = std::min<std::size_t>(4, free), all = std::min<std::size_t>(8, free);
        EXPECT_EQ(team_thread_count(std::size_t(1) << 20), half) << free;
        EXPECT_EQ(team_thread_count(512), 1u) << free;
        EXPECT_EQ(team_thread_count(4096, 4096), 1u) << free;
        EXPECT_EQ(team_thread_count(4097, 4096), half) << free;
        EXPECT_EQ(small_gate_thread_count(std::uint64_t(1) << 20, std::uint64_t(1) << 19), half) << free;
        EXPECT_EQ(small_gate_thread_count(1024, 512), 1u) << free;
        EXPECT_EQ(dense_thread_count(512, 5), 1u) << free;
        EXPECT_EQ(dense_thread_count(513, 5), all) << free;
        // Below the team floor's work (groups * 4^k under 4 * floor): one thread, no worker being awake.
        EXPECT_EQ(dense_thread_count(small_gate_team_floor() / 16 - 1, 3), 1u) << free;
        EXPECT_EQ(dense_thread_count(small_gate_team_floor() / 16, 3), all) << free;
        // Sums in parts: one thread below the floor (no worker is awake), otherwise as many as
        // parts and free allow.
        EXPECT_EQ(part_team_size(4, small_gate_team_floor() - 1), 1u) << free;
        EXPECT_EQ(part_team_size(4, small_gate_team_floor()), half) << free;
        EXPECT_EQ(available_threads(), all) << free;
        // Whole tasks: the whole team from 8 tasks per thread on.
        EXPECT_EQ(task_team_size(8, 64), 8u) << free;
        EXPECT_EQ(task_team_size(8, 63), all) << free;
        EXPECT_EQ(task_team_size(1, 1000), 1u) << free;
        // Loops that sum keep the rule's count, which no load changes.
        EXPECT_EQ(omp_thread_count(std::size_t(1) << 20), 4u) << free;
    }
    {
        const Threads one(1);
        const FreeProcessors forced(kEveryProcessor);
        EXPECT_EQ(available_threads(), 1u);
        EXPECT_EQ(dense_thread_count(1 << 20, 3), 1u);
        EXPECT_EQ(team_thread_count(1 << 20), 1u);
    }
    // Work shared out whole runs its loops on one thread, also without an active team.
    const FreeProcessors forced(kEveryProcessor);
    EXPECT_FALSE(serial_loops());
    {
        const SerialLoops serial;
        EXPECT_TRUE(serial_loops());
        {
            const SerialLoops nested;
            EXPECT_TRUE(serial_loops());
        }
        EXPECT_TRUE(serial_loops());
        EXPECT_EQ(omp_thread_count(std::size_t(1) << 20), 1u);
        EXPECT_EQ(team_thread_count(std::size_t(1) << 20), 1u);
        EXPECT_EQ(dense_thread_count(1 << 20, 3), 1u);
        EXPECT_EQ(small_gate_thread_count(std::uint64_t(1) << 20, std::uint64_t(1) << 19), 1u);
    }
    EXPECT_FALSE(serial_loops());
}

// States, sampled counts of a fixed seed, expectations and gradients are the same bit for bit
// whatever number of processors the estimate reports; the states and counts also equal those of
// one thread.
TEST(FreeProcessors, ResultsDoNotDependOnTheFreeProcessors) {
    // 18 qubits take the rewrite-and-fuse road (dense kernels), 16 the gate-by-gate road with the
    // small kernels above their team floor.
    const QProg fused(layered(18, 3)), unfused(layered(16, 3));
    Vec fused_one, unfused_one;
    {
        const Threads one(1);
        fused_one = final_state(fused);
        unfused_one = final_state(unfused);
    }

    QProg noisy(layered(10, 2));
    for (std::size_t q = 0; q < 10; ++q) noisy << Measurement(q, {q, q});
    NoiseModel model;
    QuantumError depolarising;
    depolarising.kind = QuantumError::PAULI_KIND;
    depolarising.pauli_probabilities = {{"I", 0.94}, {"X", 0.02}, {"Y", 0.02}, {"Z", 0.02}};
    model.single_gate_qubits[GateType::RY] = {};
    model.single_gate_errors.push_back({{depolarising}, -1, GateType::RY});
    // 300 shots keep the whole team of 8; 20 shots take a team cut to the free processors.
    auto counts_of_seed = [&](std::size_t shots) {
        reseed_uniform_engine(41);
        CPUQVM<double> qvm;
        qvm.run(noisy, shots, model);
        return qvm.get_result().counts;
    };
    std::unordered_map<std::string, size_t> counts_one, few_counts_one;
    {
        const Threads one(1);
        counts_one = counts_of_seed(300);
        few_counts_one = counts_of_seed(20);
    }

    // Parameter sets: 12 qubits, 6 sets; a single set at 16 qubits, whose sums (expectation,
    // inner products, tile sums) run in parts on a team.
    const std::size_t n = 12, sets = 6;
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2, n});
    for (std::size_t l = 0; l < 2; ++l) {
        for (std::size_t q = 0; q < n; ++q) vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{l, q}));
        for (std::size_t q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
    }
    Hamiltonian h;
    for (std::size_t q = 0; q < n; ++q) h.add_term({{q, PAULI_Z}}, 1.0 + 0.1 * double(q));
    h.add_term({{0, PAULI_X}, {n - 1, PAULI_X}}, 0.5);
    std::vector<double> data;
    for (std::size_t i = 0; i < sets * 2 * n; ++i) data.push_back(0.31 * double(i % 13) - 1.7);

    const std::size_t wide = 16;
    VariationalQuantumCircuit single;
    single.set_Param({wide});
    for (std::size_t q = 0; q < wide; ++q) single << variational_rx(q, single.Param(std::vector<std::size_t>{q}));
    for (std::size_t q = 0; q + 1 < wide; ++q) single << CNOT(q, q + 1);
    Hamiltonian hw;
    for (std::size_t q = 0; q < wide; ++q) hw.add_term({{q, PAULI_Z}}, 1.0);
    std::vector<double> wide_data;
    for (std::size_t q = 0; q < wide; ++q) wide_data.push_back(0.2 + 0.11 * double(q));

    const Threads eight(8);
    std::vector<double> expectations_all;
    TesselResult::ResN<TesselResult::ResGradientsAndExpectation> groups_all;
    TesselResult::ResGradientsAndExpectation single_all;
    {
        const FreeProcessors forced(kEveryProcessor);
        TesselResultOld evaluated = vqc(data.data(), {sets, 2, n});
        expectations_all = evaluated.expval_hamiltonian(h, 1, NoiseModel(), 8, "CPU");
        groups_all = vqc.get_gradients_and_expectation(data.data(), h, sets, DiffMethod::ADJOINT_DIFF);
        single_all = single.get_gradients_and_expectation(wide_data.data(), hw, DiffMethod::ADJOINT_DIFF);
    }
    for (std::size_t free : free_counts()) {
        const FreeProcessors forced(free);
        EXPECT_TRUE(same_bits(final_state(fused), fused_one)) << free;
        EXPECT_TRUE(same_bits(final_state(unfused), unfused_one)) << free;
        EXPECT_EQ(counts_of_seed(300), counts_one) << free;
        EXPECT_EQ(counts_of_seed(20), few_counts_one) << free;
        TesselResultOld evaluated = vqc(data.data(), {sets, 2, n});
        EXPECT_EQ(evaluated.expval_hamiltonian(h, 1, NoiseModel(), 8, "CPU"), expectations_all) << free;
        const auto groups = vqc.get_gradients_and_expectation(data.data(), h, sets, DiffMethod::ADJOINT_DIFF);
        ASSERT_EQ(groups.size(), sets);
        for (std::size_t k = 0; k < sets; ++k) {
            EXPECT_EQ(groups.at(k).gradients(), groups_all.at(k).gradients()) << free << " set " << k;
            EXPECT_EQ(groups.at(k).expectation_val(), groups_all.at(k).expectation_val()) << free << " set " << k;
        }
        const auto one_set = single.get_gradients_and_expectation(wide_data.data(), hw, DiffMethod::ADJOINT_DIFF);
        EXPECT_EQ(one_set.gradients(), single_all.gradients()) << free;
        EXPECT_EQ(one_set.expectation_val(), single_all.expectation_val()) << free;
    }
}

// The parts of a sum are the blocks that a static OpenMP schedule over `parts` threads gives each
// thread, each summed in ascending order and the part sums added in part order, on any number of
// free processors: a sum whose value depends on its order shows it.
TEST(FreeProcessors, SumsInPartsFollowTheStaticScheduleOnAnyTeam) {
    for (std::int64_t count : {0, 1, 7, 1000, 1003}) {
        for (std::int64_t parts : {1, 2, 3, 4, 8}) {
            std::vector<int> owner(static_cast<std::size_t>(count), -1);
            int team = 0;
#pragma omp parallel for num_threads(static_cast<int>(parts)) schedule(static)
            for (std::int64_t i = 0; i < count; ++i) {
                owner[static_cast<std::size_t>(i)] = omp_get_thread_num();
                if (i == 0) team = omp_get_num_threads();
            }
            if (count > 0 && team == parts)
                for (std::int64_t p = 0; p < parts; ++p) {
                    const auto [first, last] = static_part(count, p, parts);
                    for (std::int64_t i = 0; i < count; ++i)
                        EXPECT_EQ(owner[static_cast<std::size_t>(i)] == p, i >= first && i < last)
                            << count << " " << parts << " " << p << " " << i;
                }
            // Terms of mixed magnitudes: each order of addition rounds differently.
            auto term = [](std::int64_t i) { return (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 ? -1.0 : 1.0) + 0.1 * double(i); };
            double expected = 0.0;
            for (std::int64_t p = 0; p < parts; ++p) {
                const auto [first, last] = static_part(count, p, parts);
                double part = 0.0;
                for (std::int64_t i = first; i < last; ++i) part += term(i);
                expected += part;
            }
            for (std::size_t free : free_counts()) {
                const FreeProcessors forced(free);
                const double sum = sum_in_parts<double>(count, static_cast<std::size_t>(parts),
                                                        [&](double &acc, std::int64_t i) { acc += term(i); });
                EXPECT_EQ(std::memcmp(&sum, &expected, sizeof sum), 0) << count << " " << parts << " " << free;
            }
        }
    }
}
