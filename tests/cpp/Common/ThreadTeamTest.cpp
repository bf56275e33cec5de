// The library's thread teams: every chunk runs exactly once, member indices are unique within a
// loop, callers on several threads share the workers, exceptions reach the caller, and a loop
// never waits for a member that is not running.
#include "Core/Utilities/Threads.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Arvane3;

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

// A member whose chunks are slow (here: each takes 2 ms on the worker, as on a processor shared
// with other work) leaves the tail of its part to the caller, which takes it from the end.
TEST(ThreadTeam, TheCallerTakesTheTailOfASlowMembersPart) {
    const std::int64_t chunks = 64;
    std::vector<std::atomic<int>> runs(chunks);
    std::atomic<int> by_member{0};
    team_chunks(chunks, 2, 2, [&](std::int64_t c) {
        runs[static_cast<std::size_t>(c)].fetch_add(1);
        if (team_member() != 0) {
            by_member.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto &r : runs) EXPECT_EQ(r.load(), 1);
    // The member's part is 32 chunks; it runs the few it began before the caller took the rest.
    EXPECT_LT(by_member.load(), 16);
}
