// Loops below the team floor take a team only while teams have been faster than the calling thread
// alone, as the thread measures its own loops: a loop whose team holds it up runs alone, one whose
// team shares its work keeps the team. The loops' chunks sleep, so that which way is faster does
// not depend on the machine's speed or load.
#include "Core/Utilities/Threads.h"

#include "Common/LightLoopHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

using namespace Arvane3;

using light_loops::every_worker_sleeps;
using light_loops::ForcedFreeProcessors;
using light_loops::kMinute;
using light_loops::light_sum;
using light_loops::ManualTeamClock;
using light_loops::workers_asleep;

namespace {


/// The spin window of a minute while the object lives (a woken worker stays awake), with every
/// worker asleep first; then a loop at the floor wakes three workers for the light loops.
struct AwakeTeam {
    std::int64_t previous = set_worker_spin_ns(0);
    bool ready = false;
    AwakeTeam() {
        if (!workers_asleep(kMinute)) return;
        team_chunks(8, part_team_size(4, small_gate_team_floor()), 4, [](std::int64_t) {});
        // A woken worker takes its time: wait until the light loops find three awake.
        for (int i = 0; i < 2000 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ready = awake_team_of_four();
        }
    }
    ~AwakeTeam() { set_worker_spin_ns(previous); }

    /// Whether three workers are awake: a loop at the floor's work takes the awake workers of its
    /// rule's team (the costs measured so far are those of loops that ran nothing).
    static bool awake_team_of_four() {
        const std::size_t team = part_team_size(4, light_sum());
        return team == 4;
    }
};

/// Sums of 4 parts on the team part_team_size gives them, back to back for `span`, each part
/// running `part(member)`; returns the team of each loop in order.
template <class Part>
std::vector<std::size_t> light_loops_for(std::chrono::milliseconds span, const Part &part) {
    std::vector<std::size_t> teams;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        const std::size_t team = part_team_size(4, light_sum());
        teams.push_back(team);
        team_chunks(4, team, team, [&](std::int64_t) { part(team_member()); });
    }
    return teams;
}

/// The share of the loops in the second half of `teams` that ran on `size` threads.
double share_of_second_half(const std::vector<std::size_t> &teams, std::size_t size) {
    const std::size_t from = teams.size() / 2;
    std::size_t count = 0;
    for (std::size_t i = from; i < teams.size(); ++i) count += teams[i] == size;
    return teams.size() > from ? double(count) / double(teams.size() - from) : 0.0;
}

} // namespace

// The workers' parts sleep, the caller's is empty: a team makes each loop wait for them, alone the
// loop takes no time. Before the thread has measured both ways, the loops take the awake team
// (the rule); once it has, nearly all run alone (a few try the team again now and then).
TEST(LightLoopCosts, LoopsThatATeamHoldsUpRunAlone) {
    const ForcedFreeProcessors free(64);
    const AwakeTeam awake;
    ASSERT_TRUE(awake.ready) << "three workers did not stay awake";
    const auto teams = light_loops_for(std::chrono::milliseconds(600), [](std::size_t member) {
        if (member != 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    ASSERT_GT(teams.size(), 100u);
    EXPECT_EQ(teams.front(), 4u) << "before any measurement the loop takes the awake team";
    EXPECT_GT(share_of_second_half(teams, 1), 0.9) << teams.size() << " loops";
}

// Every part sleeps alike: a team of four runs a loop in a quarter of the time alone takes. After
// the epochs that measure both ways, most loops keep their team.
TEST(LightLoopCosts, LoopsThatATeamSpeedsUpKeepTheirTeam) {
    const ForcedFreeProcessors free(64);
    const AwakeTeam awake;
    ASSERT_TRUE(awake.ready) << "three workers did not stay awake";
    const auto teams = light_loops_for(std::chrono::milliseconds(1500), [](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    ASSERT_GT(teams.size(), 100u);
    bool ran_alone = false;
    for (std::size_t team : teams) ran_alone = ran_alone || team == 1;
    EXPECT_TRUE(ran_alone) << "no epoch measured the loops alone";
    EXPECT_GT(share_of_second_half(teams, 4), 0.6) << teams.size() << " loops";
}

// With one processor free the loops run alone, though workers are awake and a team would share
// their work: the busy-machine rule holds whatever the costs.
TEST(LightLoopCosts, WithOneFreeProcessorEveryLoopRunsAlone) {
    const ForcedFreeProcessors many(64);
    const AwakeTeam awake;
    ASSERT_TRUE(awake.ready) << "three workers did not stay awake";
    const ForcedFreeProcessors one(1);
    const auto teams = light_loops_for(std::chrono::milliseconds(300), [](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    ASSERT_FALSE(teams.empty());
    for (std::size_t team : teams) ASSERT_EQ(team, 1u);
}

// A run of light loops that keeps coming for ten spin windows wakes the team; a pause longer than a
// window begins a new run. The time since a loop was sized holds that loop itself, which is no
// pause: loops of a sum of 32 strings (about 2 ms of work at a nanosecond a unit, before anything is
// measured) sized 2.5 windows apart keep their run going and wake the team once it has lasted ten
// windows, while the same loops 4.5 windows apart (a pause of more than a window besides the loop)
// each begin a new run and wake nobody. The rules read the test's clock, which only the test moves.
TEST(LightLoopCosts, ALongLoopIsNoPauseOfItsRun) {
    const ForcedFreeProcessors free(64);
    const std::int64_t previous = set_worker_spin_ns(0);
    constexpr std::int64_t window = 1000000;
    ASSERT_TRUE(workers_asleep(window));
    const std::uint64_t strings = 32;
    const auto sized_apart = [&](std::int64_t apart) {
        const ManualTeamClock clock;
        clock.advance(10 * window);  // a pause after the loops before
        int woke_at = -1;
        for (int i = 0; i < 24 && woke_at < 0; ++i) {
            EXPECT_EQ(part_team_size(4, light_sum(), strings), 1u) << "loop " << i;
            if (!every_worker_sleeps()) woke_at = i;
            else clock.advance(apart);
        }
        return woke_at;
    };
    EXPECT_EQ(sized_apart(window * 9 / 2), -1) << "loops a pause apart woke the team";
    EXPECT_EQ(sized_apart(window * 5 / 2), 4) << "the loop ten windows after the first wakes the team";
    set_worker_spin_ns(previous);
}
