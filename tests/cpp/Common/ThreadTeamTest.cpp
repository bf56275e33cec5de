// The library's thread teams: every chunk runs exactly once, member indices are unique within a
// loop, callers on several threads share the workers, exceptions reach the caller, and a loop
// never waits for a member that is not running.
#include "Core/Utilities/Threads.h"
#include "Core/Variational/PauliKernels.h"

#include "Common/LightLoopHelpers.h"
#include "OmpThreads.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Arvane3;

using light_loops::every_worker_sleeps;
using light_loops::kMinute;
using light_loops::light_sum;
using light_loops::ManualTeamClock;
using light_loops::thread_view_missing;
using light_loops::workers_asleep;

namespace {

/// Runs `loops` loops of `chunks` chunks on teams of `threads` and checks each chunk ran once and
/// no member index was used by two threads at the same time.
void check_loops(std::size_t threads, std::size_t parts, int loops, std::int64_t chunks) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(chunks));
    std::vector<std::atomic<int>> busy(threads);
    std::atomic<int> overlaps{0}, out_of_range{0};
    for (int loop = 0; loop < loops; ++loop) {
        for (auto &r : runs) r.store(0);
        team_chunks(chunks, threads, parts, [&](std::int64_t c) {
            const std::size_t m = team_member();
            if (m >= threads) {
                out_of_range.fetch_add(1);
                return;
            }
            if (busy[m].fetch_add(1) != 0) overlaps.fetch_add(1);
            runs[static_cast<std::size_t>(c)].fetch_add(1);
            for (volatile int spin = 0; spin < 50; ++spin) {
            }
            busy[m].fetch_sub(1);
        });
        for (std::int64_t c = 0; c < chunks; ++c) ASSERT_EQ(runs[static_cast<std::size_t>(c)].load(), 1) << "loop " << loop << " chunk " << c;
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(out_of_range.load(), 0);
}

} // namespace

TEST(ThreadTeam, EveryChunkRunsOnceOnUniqueMembers) {
    for (const std::size_t threads : {2u, 4u, 8u})
        for (const std::size_t parts : {std::size_t(1), threads}) check_loops(threads, parts, 2000, 37);
    check_loops(4, 4, 200, 1000);
    check_loops(3, 3, 2000, 2);
}

// One caller's loops change their shape from one loop to the next (threads, parts, chunks), as a
// gate after a sum does: a part that the loop before did not have, or had with other chunks, is
// whole in the new loop, and every chunk runs once. Some chunks are slow, so that members take
// chunks from other members' parts.
TEST(ThreadTeam, LoopsOfChangingShapeRunEveryChunkOnce) {
    std::vector<std::atomic<int>> runs(400);
    int wrong = 0;
    for (int loop = 0; loop < 3000; ++loop) {
        const std::size_t threads = 2 + std::size_t(loop % 7);
        const std::size_t parts = 1 + std::size_t(loop * 13 % 64);
        const std::int64_t chunks = std::int64_t(parts) + loop * 31 % 300;
        for (std::int64_t c = 0; c < chunks; ++c) runs[static_cast<std::size_t>(c)].store(0);
        team_chunks(chunks, threads, parts, [&](std::int64_t c) {
            runs[static_cast<std::size_t>(c)].fetch_add(1);
            if (c % 97 == 5) std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        for (std::int64_t c = 0; c < chunks; ++c) wrong += runs[static_cast<std::size_t>(c)].load() != 1;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ThreadTeam, CallersOnSeveralThreadsShareTheWorkers) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 12; ++t)
        callers.emplace_back([&] {
            for (int loop = 0; loop < 300; ++loop) {
                std::vector<std::atomic<int>> runs(64);
                team_chunks(64, 4, 4, [&](std::int64_t c) { runs[static_cast<std::size_t>(c)].fetch_add(1); });
                for (auto &r : runs)
                    if (r.load() != 1) wrong.fetch_add(1);
            }
        });
    for (auto &c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadTeam, ParallelForCoversTheRangeInContiguousPieces) {
    for (const std::int64_t count : {1, 2, 7, 100, 4097}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        parallel_for(count, 4, [&](std::int64_t first, std::int64_t last) {
            EXPECT_LT(first, last);
            for (std::int64_t i = first; i < last; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
        });
        for (auto &h : hits) EXPECT_EQ(h.load(), 1) << count;
    }
}

TEST(ThreadTeam, ALoopInsideAChunkRunsOnItsThread) {
    std::atomic<int> foreign{0};
    team_chunks(8, 4, 4, [&](std::int64_t) {
        EXPECT_TRUE(serial_loops());
        const auto me = std::this_thread::get_id();
        const std::size_t outer = team_member();
        team_chunks(16, 4, 4, [&](std::int64_t) {
            if (std::this_thread::get_id() != me || team_member() != 0) foreign.fetch_add(1);
        });
        EXPECT_EQ(team_member(), outer);
    });
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_FALSE(serial_loops());
}

TEST(ThreadTeam, TheFirstExceptionReachesTheCallerAfterEveryStartedChunk) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> running{0}, after{0};
        EXPECT_THROW(team_chunks(64, 4, 4,
                                 [&](std::int64_t c) {
                                     running.fetch_add(1);
                                     if (c == 5) throw std::runtime_error("chunk 5");
                                     std::this_thread::sleep_for(std::chrono::microseconds(20));
                                     running.fetch_sub(1);
                                     after.fetch_add(1);
                                 }),
                     std::runtime_error);
        // Nothing of the loop runs once it has returned.
        const int finished = after.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(running.load(), 1);  // the failed chunk only
        EXPECT_EQ(after.load(), finished);
    }
}

// A member that does not get to run (here: every worker is held inside another caller's chunks
// until this loop is over) does not hold a loop up: the caller takes the chunks itself. Were the
// loop to wait for a member, it would wait for ever; a watchdog then lets the workers go.
TEST(ThreadTeam, ALateMemberHoldsNobodyUp) {
    std::atomic<bool> release{false}, watchdog_fired{false};
    std::atomic<int> blocked{0};
    std::thread occupier([&] {
        team_chunks(16, 16, 16, [&](std::int64_t) {
            blocked.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
    });
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!release.exchange(true)) watchdog_fired.store(true);
    });
    while (blocked.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::atomic<int>> runs(32);
    team_chunks(32, 8, 8, [&](std::int64_t c) { runs[static_cast<std::size_t>(c)].fetch_add(1); });
    release.store(true);
    occupier.join();
    watchdog.join();
    EXPECT_FALSE(watchdog_fired.load());
    for (auto &r : runs) EXPECT_EQ(r.load(), 1);
}

// A member that stalls in its part (here: its first chunk waits, up to ten seconds, until every
// other chunk has run, as a member whose processor is taken would) leaves the rest of its part to
// the caller, which takes it from the end: the member runs the one chunk it began, or none when
// it came after the caller had taken its whole part.
TEST(ThreadTeam, TheCallerTakesTheTailOfAStalledMembersPart) {
    const std::int64_t chunks = 64;
    std::vector<std::atomic<int>> runs(chunks);
    std::atomic<int> ran{0}, by_member{0}, by_caller_in_members_part{0};
    team_chunks(chunks, 2, 2, [&](std::int64_t c) {
        runs[static_cast<std::size_t>(c)].fetch_add(1);
        if (team_member() != 0) {
            by_member.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ran.load() < chunks - 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        } else if (c >= chunks / 2) {
            by_caller_in_members_part.fetch_add(1);
        }
        ran.fetch_add(1);
    });
    for (auto &r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(by_member.load(), 1);
    EXPECT_GE(by_caller_in_members_part.load(), chunks / 2 - 1);
}

// Loops below the team floor take the workers that are awake and wake none for themselves, so
// that a call after a pause runs alone while the loops of calls back to back share the work.
namespace {

/// The workers' spin window (and the light loops' pause) while the object lives.
struct SpinWindow {
    std::int64_t previous;
    explicit SpinWindow(std::int64_t ns) : previous(set_worker_spin_ns(ns)) {}
    ~SpinWindow() { set_worker_spin_ns(previous); }
};

using FreeProcessors = light_loops::ForcedFreeProcessors;

/// Runs a sum of 4 parts on the team part_team_size gives it, each part `part_us` long; returns the
/// members that ran parts, on how many threads.
std::pair<std::set<std::size_t>, std::size_t> light_loop(std::size_t team, int part_us) {
    std::set<std::size_t> members;
    std::set<std::thread::id> threads;
    std::mutex lock;
    team_chunks(4, team, team, [&](std::int64_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(part_us));
        const std::lock_guard<std::mutex> hold(lock);
        members.insert(team_member());
        threads.insert(std::this_thread::get_id());
    });
    return {members, threads.size()};
}

/// Runs a loop of `team` chunks on a team of `team`, one part each, whose chunks wait for each
/// other until all have begun (up to ten seconds): a member waiting in its chunk takes no other,
/// so every member runs one chunk, and each worker with a place in the loop takes it, whatever
/// the machine's load. Returns the members that ran chunks and on how many threads; no members
/// when they did not all come within ten seconds.
std::pair<std::set<std::size_t>, std::size_t> meeting_loop(std::size_t team) {
    std::set<std::size_t> members;
    std::set<std::thread::id> threads;
    std::mutex lock;
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> met{true};
    team_chunks(static_cast<std::int64_t>(team), team, team, [&](std::int64_t) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            members.insert(team_member());
            threads.insert(std::this_thread::get_id());
        }
        arrived.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < team)
            if (std::chrono::steady_clock::now() > give_up) {
                met = false;
                return;
            } else {
                std::this_thread::yield();
            }
    });
    if (!met.load()) return {};
    return {members, threads.size()};
}

} // namespace

// A loop after a pause longer than the spin window runs alone and wakes no worker, though the
// loops before the pause had kept coming long enough to wake the team. The rules read the test's
// clock, which stands still unless the test moves it: the runs and the pause are the spans the
// test sets. Whether a call woke a worker is read from the system: a worker it woke is runnable
// from the moment the call returns, whether or not it has run yet.
TEST(LightLoops, AfterAPauseALoopRunsAloneAndWakesNoWorker) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    constexpr std::int64_t window = 1000000;
    ASSERT_TRUE(workers_asleep(window));
    const ManualTeamClock clock;
    // Loops a tenth of a window apart after a pause: the one ten windows after the first wakes the
    // team (and runs alone, as the loops before it did).
    clock.advance(2 * window);
    int woke_at = -1;
    for (int i = 0; i <= 200 && woke_at < 0; ++i) {
        EXPECT_EQ(part_team_size(4, light_sum()), 1u) << "loop " << i;
        if (!every_worker_sleeps()) woke_at = i;
        else clock.advance(window / 10);
    }
    ASSERT_EQ(woke_at, 100);
    // The pause: the woken workers spin for a window past their last work, then sleep. The clock
    // moves on by two windows at a time until every worker sleeps.
    ASSERT_TRUE(clock.let_workers_sleep(2 * window));
    const std::size_t team = part_team_size(4, light_sum());
    EXPECT_EQ(team, 1u);
    EXPECT_TRUE(every_worker_sleeps()) << "the first loop after the pause woke a worker";
    const auto [members, threads] = light_loop(team, 100);
    EXPECT_EQ(members, std::set<std::size_t>{0});
    EXPECT_EQ(threads, 1u);
    // Nobody was woken: the next loop too has no member but the caller, and neither has a gate's.
    EXPECT_EQ(part_team_size(4, light_sum()), 1u);
    EXPECT_EQ(small_gate_thread_count(small_gate_team_floor() / 2, small_gate_team_floor() / 4),
              std::size_t(1));
    EXPECT_TRUE(every_worker_sleeps()) << "a loop after the pause woke a worker";
}

// Calls back to back on a state below half the floor: their gates have work for two members, too
// little to wake a team, and their sums, however many strings they add up, wake none either. No
// loop of the calls takes a team or wakes a worker, however long the calls keep coming. The same
// calls on a state of half the floor wake the team once they have kept coming for ten spin windows.
TEST(LightLoops, CallsOnAStateBelowHalfTheFloorWakeNoWorker) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const Threads eight(8);
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    constexpr std::int64_t window = 1000000;
    const std::uint64_t f = small_gate_team_floor();
    std::mt19937_64 rng(5);
    for (const std::uint64_t size : {f / 4, f / 2}) {
        const std::size_t qubits = state_qubit_count(size);
        std::vector<std::complex<double>> psi(size);
        std::normal_distribution<double> normal;
        for (auto &a : psi) a = {normal(rng), normal(rng)};
        std::vector<PauliTermMasks> strings;
        std::uniform_int_distribution<int> letter(0, 3);
        for (int t = 0; t < 25; ++t) {
            std::map<std::uint64_t, std::int32_t> letters;
            for (std::size_t q = 0; q < qubits; ++q) letters[q] = letter(rng);
            strings.push_back(pauli_term_masks(letters));
        }
        ASSERT_TRUE(workers_asleep(window));
        const ManualTeamClock clock;
        clock.advance(2 * window);
        int woke_at = -1, gate_teams = 0, sum_teams = 0;
        for (int call = 0; call <= 200 && woke_at < 0; ++call) {
            for (int g = 0; g < 8; ++g) gate_teams += small_gate_thread_count(size, size / 2) > 1;
            sum_teams += state_sum_team_size(4, size, size / 2, strings.size()) > 1;
            light_loop_ended();
            pauli_string_expectations(psi.data(), size, strings, 4);
            if (!every_worker_sleeps()) woke_at = call;
            else clock.advance(window / 10);
        }
        if (size < f / 2) {
            EXPECT_EQ(woke_at, -1) << "calls on a state of " << size << " amplitudes woke a worker";
            EXPECT_EQ(gate_teams + sum_teams, 0) << gate_teams << " gates and " << sum_teams << " sums took a team";
        } else {
            EXPECT_EQ(woke_at, 100) << "calls on a state of " << size << " amplitudes";
        }
    }
}

// Loops with work for two members wake no team for themselves, but on a thread whose loops have
// had a team (a larger loop of its calls took one) they wake it as larger loops would: after a
// pause that let the workers sleep, ten spin windows of them back to back wake it again.
TEST(LightLoops, TwoMemberLoopsWakeTheTeamOnlyOnAThreadThatHadOne) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const Threads eight(8);
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    constexpr std::int64_t window = 1000000;
    const std::uint64_t f = small_gate_team_floor();
    ASSERT_TRUE(workers_asleep(window));
    const ManualTeamClock clock;
    // The loops' parts sleep, so that the loops take most of the thread's time, as a call's do, and
    // a team could pay for them.
    const auto part = [](std::int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(500)); };
    // Two-member gates a tenth of a window apart, after a pause, for twenty windows.
    const auto wakes_at = [&] {
        clock.advance(2 * window);
        for (int i = 0; i <= 200; ++i) {
            const std::size_t team = small_gate_thread_count(f / 4, f / 8);
            team_chunks(2, team, 2, part);
            if (!every_worker_sleeps()) return i;
            clock.advance(window / 10);
        }
        return -1;
    };
    EXPECT_EQ(wakes_at(), -1) << "two-member loops woke the team on a thread that never had one";
    // Four-member loops, the run now long enough, wake the team, and the next one takes it.
    std::size_t team = 1;
    for (int i = 0; i < 2000 && team < 2; ++i) {
        team = small_gate_thread_count(f / 2, f / 4);
        team_chunks(4, team, 4, part);
    }
    ASSERT_GE(team, 2u) << "the four-member loops took no team";
    ASSERT_TRUE(clock.let_workers_sleep(2 * window));
    EXPECT_EQ(wakes_at(), 100) << "two-member loops on a thread that had a team";
}

TEST(LightLoops, ALoopAfterALoopThatWokeTheTeamRunsOnTheSpinningWorkers) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    ASSERT_TRUE(workers_asleep(kMinute));
    // A loop at the floor wakes its team; with a spin window of a minute they stay awake.
    std::atomic<int> ran{0};
    team_chunks(8, part_team_size(4, small_gate_team_floor()), 4, [&](std::int64_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 8);
    std::size_t team = 1;
    for (int i = 0; i < 2000 && team < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a woken worker takes its time
        team = part_team_size(4, light_sum());
    }
    ASSERT_EQ(team, 4u);
    // A loop on that team whose parts wait for each other: every member runs one. (How soon the
    // spinning workers join a loop whose parts do not wait is measured by bench_threads
    // --light-loops.)
    const auto [members, threads] = meeting_loop(team);
    EXPECT_EQ(members, (std::set<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(threads, 4u);
    // The fixed-block sum is the same whatever the team.
    const std::int64_t count = static_cast<std::int64_t>(light_sum());
    const auto body = [](double &acc, std::int64_t i) { acc += 1.0 / double(i + 1); };
    const double teamed = sum_in_parts<double>(count, 4, body);
    double by_parts = 0.0;
    for (std::int64_t p = 0; p < 4; ++p) {
        const auto [first, last] = static_part(count, p, 4);
        double acc = 0.0;
        for (std::int64_t i = first; i < last; ++i) acc += 1.0 / double(i + 1);
        by_parts += acc;
    }
    EXPECT_EQ(teamed, by_parts);
}

// Each member of a light loop gets an eighth of the floor's work at least: a one-qubit gate's
// amplitude counts once, a summed amplitude four times (once for every pass of a loop that sums
// several strings), a dense group of k qubits 4^k / 4 times.
TEST(LightLoops, EachMemberGetsAnEighthOfTheFloorsWork) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const Threads eight(8);
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    ASSERT_TRUE(workers_asleep(kMinute));
    team_chunks(8, 8, 8, [](std::int64_t) {});  // wakes seven workers, awake from now on
    const std::uint64_t f = small_gate_team_floor();
    std::size_t awake = 1;
    for (int i = 0; i < 2000 && awake < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        awake = part_team_size(8, f / 2);
    }
    ASSERT_EQ(awake, 8u);
    const struct {
        const char *loop;
        std::size_t team;
        std::size_t expected;
    } cases[] = {
        {"gate on floor/8 amplitudes", small_gate_thread_count(f / 8, f / 16), 1},
        // Work for two members takes awake workers (it only wakes none).
        {"gate on floor/4 amplitudes", small_gate_thread_count(f / 4, f / 8), 2},
        {"gate on 3 floor/8 amplitudes", small_gate_thread_count(3 * f / 8, f / 8), 3},
        {"gate on floor/2 amplitudes", small_gate_thread_count(f / 2, f / 4), 4},  // half of 8 threads
        {"sum of floor/64 amplitudes", part_team_size(4, f / 64), 1},
        {"sum of floor/16 amplitudes", part_team_size(4, f / 16), 2},
        {"sum of floor/8 amplitudes", part_team_size(4, f / 8), 4},
        {"sums of eight strings over floor/64 amplitudes in one loop", part_team_size(4, f / 64, 8), 4},
        {"sums of four strings over floor/64 amplitudes in one loop", part_team_size(4, f / 64, 4), 2},
        // Sums over a state below half the floor wake no worker, but take awake ones.
        {"sums of 64 strings over a state of floor/4 amplitudes", state_sum_team_size(4, f / 4, f / 8, 64), 4},
        {"sums of 64 strings over a state of floor/2 amplitudes", state_sum_team_size(4, f / 2, f / 4, 64), 4},
        {"sums of 2^62 strings over floor/64 amplitudes (the work saturates)", part_team_size(4, f / 64, std::uint64_t(1) << 62), 4},
        {"three-qubit dense gate, floor/128 groups", dense_thread_count(f / 128, 3), 1},
        {"three-qubit dense gate, floor/32 groups", dense_thread_count(f / 32, 3), 4},
        {"three-qubit dense gate, floor/16 - 1 groups", dense_thread_count(f / 16 - 1, 3), 7},
        {"three-qubit dense gate, floor/16 groups (at the floor)", dense_thread_count(f / 16, 3), 8},
    };
    for (const auto &c : cases) EXPECT_EQ(c.team, c.expected) << c.loop;
}

// Loops below the floor that keep coming for ten spin windows, as calls back to back make them,
// wake the team: the first loops run alone, later ones on the team.
TEST(LightLoops, LoopsBackToBackWakeTheTeam) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    // A window of 50 ms, longer than a busy machine keeps a thread waiting for a processor: a
    // caller that waits longer starts its run of loops anew.
    ASSERT_TRUE(workers_asleep(50000000));
    std::vector<std::size_t> teams;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up && (teams.empty() || teams.back() < 4)) {
        teams.push_back(part_team_size(4, light_sum()));
        light_loop(teams.back(), 20);
    }
    ASSERT_FALSE(teams.empty());
    EXPECT_EQ(teams.front(), 1u);
    EXPECT_EQ(teams.back(), 4u);
}

// The loops of calls back to back take teams of different sizes: a gate on two members between
// sums on four. The workers that only the sums take stay awake while the loops keep coming, and
// fall asleep once no loop has had a place for them for ten spin windows.
//
// The rule is about time: a worker stays awake while loops come less than a window apart and one
// of the last ten windows had a place for it. The test measures the times it gave the rule (when
// the workers had their places, the longest pause between two loops) and holds the rule's answer
// to them; a machine that held the caller up for most of a window gave the rule other times, and
// the test tries again. The window, 150 ms, is longer than a busy machine keeps a thread waiting.
TEST(LightLoops, WorkersThatOnlyTheLargerLoopsTakeStayAwakeBetweenThem) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    using Clock = std::chrono::steady_clock;
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    constexpr std::int64_t window_ns = 150000000;
    const std::chrono::nanoseconds window(window_ns);
    ASSERT_TRUE(workers_asleep(window_ns));
    // Loops of two members back to back for `span`, each run by `loop`; returns the start of the
    // last one and, in `longest`, the longest time from the start of a loop (the first: `since`)
    // to the next.
    const auto two_member_loops_for = [](std::chrono::nanoseconds span, Clock::time_point since,
                                         Clock::duration &longest, const auto &loop) {
        const auto until = Clock::now() + span;
        Clock::time_point last = since;
        do {
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
            loop();
        } while (Clock::now() < until);
        return last;
    };
    // A loop publishes its time for the rule at most every eighth of a window: within a window of
    // the start of the loop before, a pause of up to 3/4 of a window leaves a margin.
    const auto fits = [&](Clock::duration pause) { return pause < window * 3 / 4; };
    bool kept = false;
    for (int attempt = 0; attempt < 20 && !kept; ++attempt) {
        // A loop of four parts that wait for each other: workers 0, 1 and 2 each run one.
        const auto placed = Clock::now();
        ASSERT_EQ(meeting_loop(4).first, (std::set<std::size_t>{0, 1, 2, 3}));
        // Loops of two members, back to back, for three windows: only worker 0 has a place in them.
        Clock::duration longest{0};
        const auto last = two_member_loops_for(3 * window, placed, longest, [] {
            team_chunks(8, 2, 2, [](std::int64_t) {});
        });
        const std::size_t team = part_team_size(4, light_sum());
        const auto checked = Clock::now();
        longest = std::max(longest, checked - last);
        if (!fits(longest) || checked - placed > 8 * window) continue;  // the caller was held up
        EXPECT_EQ(team, 4u) << "workers 1 and 2 fell asleep while loops kept coming: longest pause "
                            << std::chrono::duration<double, std::milli>(longest).count() << " ms";
        kept = true;
    }
    if (!kept) GTEST_SKIP() << "the machine held the caller up for most of a spin window in every attempt";
    // Without a place for ten windows they sleep, though the loops go on. Worker 0 stays awake:
    // each loop waits for it (meeting_loop), so it has its place in every one.
    const auto began = Clock::now();
    std::size_t team = 4;
    while (team != 2 && Clock::now() - began < std::chrono::seconds(30)) {
        Clock::duration longest{0};
        const auto last = two_member_loops_for(window, Clock::now(), longest, [] {
            if (meeting_loop(2).first != std::set<std::size_t>{0, 1}) ADD_FAILURE() << "worker 0 did not take its place";
        });
        team = part_team_size(4, light_sum());
        if (team < 2 && fits(Clock::now() - last)) {
            ADD_FAILURE() << "worker 0 fell asleep though each loop had a place for it";
            break;
        }
    }
    EXPECT_EQ(team, 2u);
}

// The system may run a woken worker on the processor of the caller that woke it. Pinned there
// together, the worker stays awake (spinning, its window a minute) and the loops of the two, whose
// chunks wait for each other, go on: each member runs its chunk, so the spinning worker does not
// keep the caller from the processor for good. (How much of the processor the caller keeps beside
// the spinning worker is measured by bench_threads --light-loops, as a share of what it gets
// alone.)
TEST(LightLoops, AWorkerSpinningOnTheCallersProcessorLetsTheCallerRun) {
    // Whether a worker sleeps is read from the system.
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();
    const FreeProcessors free(64);
    const SpinWindow restore(set_worker_spin_ns(0));
    ASSERT_TRUE(workers_asleep(kMinute));  // from now on a woken worker spins for a minute
    clockid_t clocks[256];
    pid_t tids[256];
    const std::size_t workers = team_worker_threads(clocks, tids, 256);
    ASSERT_GE(workers, 1u);
    // The caller and every worker on the caller's processor, as the system may place them.
    cpu_set_t caller_set, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(caller_set), &caller_set), 0);
    std::vector<cpu_set_t> worker_sets(workers);
    for (std::size_t w = 0; w < workers; ++w) ASSERT_EQ(sched_getaffinity(tids[w], sizeof(cpu_set_t), &worker_sets[w]), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    for (std::size_t w = 0; w < workers; ++w) sched_setaffinity(tids[w], sizeof(one), &one);
    // A loop of two wakes worker 0, which then spins beside the caller.
    team_chunks(2, 2, 2, [](std::int64_t) {});
    std::size_t team = 1;
    for (int i = 0; i < 2000 && team < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        team = part_team_size(2, light_sum());
    }
    // Loops of the two on the one processor, each member running its chunk.
    int met = 0;
    for (int loop = 0; loop < 20; ++loop) met += meeting_loop(2).first == std::set<std::size_t>{0, 1};
    const std::size_t awake_after = part_team_size(2, light_sum());
    set_worker_spin_ns(0);  // the worker sleeps before it gets its processors back
    for (int i = 0; i < 1000 && part_team_size(2, light_sum()) > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sched_setaffinity(0, sizeof(caller_set), &caller_set);
    for (std::size_t w = 0; w < workers; ++w) sched_setaffinity(tids[w], sizeof(cpu_set_t), &worker_sets[w]);
    ASSERT_EQ(team, 2u) << "worker 0 did not stay awake";
    EXPECT_EQ(met, 20);
    EXPECT_EQ(awake_after, 2u) << "worker 0 fell asleep beside the caller";
}
