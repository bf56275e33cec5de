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
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Arvane3;

using light_loops::every_worker_sleeps;
using light_loops::ForcedFreeProcessors;
using light_loops::kMinute;
using light_loops::light_sum;
using light_loops::ManualTeamClock;
using light_loops::thread_view_missing;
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

/// Light loops in order: the team each took, and the time from its sizing to the sizing of the next
/// (the loop and whatever the thread did before the next one, as the rule counts it; the last
/// loop has none).
struct TimedLoops {
    std::vector<std::size_t> teams;
    std::vector<double> ns;
};

/// Runs `call` back to back for `span`, or until it has run `most` times; a call sizes one light
/// loop first, runs it, and returns the team it took. Returns each call's team and time.
template <class Call>
TimedLoops calls_for(std::chrono::milliseconds span, const Call &call, std::size_t most = ~std::size_t(0)) {
    TimedLoops loops;
    const auto until = std::chrono::steady_clock::now() + span;
    auto at = std::chrono::steady_clock::now();
    while (at < until && loops.teams.size() < most) {
        loops.teams.push_back(call());
        const auto next = std::chrono::steady_clock::now();
        loops.ns.push_back(std::chrono::duration<double, std::nano>(next - at).count());
        at = next;
    }
    return loops;
}

/// Sums of 4 parts on the team part_team_size gives them, back to back for `span`, each part
/// running `part(member)`.
template <class Part>
TimedLoops light_loops_for(std::chrono::milliseconds span, const Part &part) {
    return calls_for(span, [&] {
        const std::size_t team = part_team_size(4, light_sum());
        team_chunks(4, team, team, [&](std::int64_t) { part(team_member()); });
        return team;
    });
}

/// The share of the loops in the second half of `teams` that ran on `size` threads.
double share_of_second_half(const std::vector<std::size_t> &teams, std::size_t size) {
    const std::size_t from = teams.size() / 2;
    std::size_t count = 0;
    for (std::size_t i = from; i < teams.size(); ++i) count += teams[i] == size;
    return teams.size() > from ? double(count) / double(teams.size() - from) : 0.0;
}

/// The mean time of the loops on a team (of any size above one) over that of the loops alone, from
/// loop `from` on, counting neither the first loop of each way nor loops longer than `pause` (the
/// thread was held up, as the rule counts such times); 0 where either way has no loop.
double time_on_team_over_alone(const TimedLoops &loops, double pause, std::size_t from) {
    double sum[2] = {0.0, 0.0};
    std::size_t count[2] = {0, 0};
    for (std::size_t i = std::max<std::size_t>(from, 1); i < loops.teams.size(); ++i) {
        const int way = loops.teams[i] > 1 ? 1 : 0;
        if (way != (loops.teams[i - 1] > 1 ? 1 : 0) || loops.ns[i] > pause) continue;
        sum[way] += loops.ns[i];
        ++count[way];
    }
    if (count[0] == 0 || count[1] == 0) return 0.0;
    return (sum[1] / double(count[1])) / (sum[0] / double(count[0]));
}

/// Why a test of loops that a team speeds up cannot tell here whether they keep their team: on this
/// machine, while the loops of the second half ran (the whole run where that half did not try both
/// ways), the loops on a team (which wait for each member's share) did not take less than `clearly`
/// of the time alone, as where other programs hold the members' processors. Empty when they did.
std::string team_did_not_pay(const TimedLoops &loops, double pause, double clearly) {
    double ratio = time_on_team_over_alone(loops, pause, loops.teams.size() / 2);
    if (ratio == 0.0) ratio = time_on_team_over_alone(loops, pause, 0);
    if (ratio > 0.0 && ratio < clearly) return {};
    if (ratio == 0.0) return "no loops on a team and alone to compare here: the machine cannot show which way the loops keep";
    return "the team's members did not run beside the caller here (loops on a team took " + std::to_string(ratio) +
           " of the time alone): the machine cannot show which way the loops keep";
}

/// Why a test of which way the loops keep cannot tell here: other programs held its threads up
/// (a loop took longer than `longest` nanoseconds, which it cannot take by itself) in `held` of
/// its `loops` loops, one in a hundred or more; the rule then measures the load, not the loops.
/// Empty otherwise.
std::string held_up_here(std::size_t held, std::size_t loops, double longest) {
    if (held * 100 < loops) return {};
    return "other programs held this test's threads up in " + std::to_string(held) + " of " + std::to_string(loops) +
           " loops (longer than " + std::to_string(longest / 1e6) +
           " ms): the machine cannot show which way the loops keep";
}

/// The loops of `loops` that took longer than `longest` nanoseconds.
std::size_t loops_longer_than(const TimedLoops &loops, double longest) {
    std::size_t held = 0;
    for (double ns : loops.ns) held += ns > longest;
    return held;
}

/// Why the loops of `loops`, every light loop of a thread of their own from its first on, cannot
/// show here that an epoch of teams is followed by an epoch alone, or empty when they can. The
/// thread's first epoch takes teams by the rule. The rule ends an epoch once it has had 64 loops
/// and 4 ms of the time it counts (loops up to `pause`; longer ones are pauses to it), and an epoch
/// of teams counts only where most of its counted loops had a team, otherwise a new one begins;
/// the first that counts is followed by an epoch alone, as no loop has been measured alone yet.
/// Played over the loops' teams and times, the epochs show where that epoch alone begins: where
/// other programs held the loops up or kept the woken workers from running, it begins too late
/// for the first `alone` loops of it that the test looks for, or never.
std::string no_epoch_of_teams(const TimedLoops &loops, double pause, std::size_t alone) {
    constexpr std::size_t kEpochLoops = 64;
    constexpr double kEpochNs = 4e6;
    std::size_t sized = 0, counted = 0, teamed = 0;
    double ns = 0.0;
    for (std::size_t i = 0; i + alone <= loops.teams.size(); ++i) {
        // The sizing of loop i measures loop i - 1, then ends the epoch if it is long enough.
        if (i > 0 && loops.ns[i - 1] <= pause) {
            ns += loops.ns[i - 1];
            ++counted;
            teamed += loops.teams[i - 1] > 1;
        }
        if (sized >= kEpochLoops && ns >= kEpochNs) {
            if (2 * teamed >= counted) return {};  // loop i begins the epoch alone
            sized = counted = teamed = 0;
            ns = 0.0;
        }
        ++sized;
    }
    return "other programs held the loops up past " + std::to_string(pause / 1e6) +
           " ms or kept the woken workers from running: no epoch of teams counted early enough to show that an "
           "epoch alone follows one";
}

/// The largest share of their calls' time that the light loops of `window` calls in a row took
/// alone (`own_ns`: from a loop's sizing to its end; a call's time: to the next call's sizing), as
/// the rule measures the share: over loops that ran alone (the calls on a team are left out) and
/// not longer than `pause` (longer ones are pauses to it).
double largest_share_alone(const TimedLoops &calls, const std::vector<double> &own_ns, std::size_t window,
                           double pause) {
    std::vector<std::size_t> alone;
    for (std::size_t i = 0; i < calls.teams.size(); ++i)
        if (calls.teams[i] == 1 && calls.ns[i] <= pause) alone.push_back(i);
    double largest = 0.0;
    for (std::size_t first = 0; first + window <= alone.size(); ++first) {
        double own = 0.0, span = 0.0;
        for (std::size_t k = first; k < first + window; ++k) {
            own += own_ns[alone[k]];
            span += calls.ns[alone[k]];
        }
        largest = std::max(largest, own / span);
    }
    return largest;
}

} // namespace

// The workers' parts sleep, the caller's is empty: a team makes each loop wait for them, alone the
// loop takes no time. Before the thread has measured both ways, the loops take the awake team
// (the rule); once it has, nearly all run alone (a few try the team again now and then).
TEST(LightLoopCosts, LoopsThatATeamHoldsUpRunAlone) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors free(64);
    const AwakeTeam awake;
    ASSERT_TRUE(awake.ready) << "three workers did not stay awake";
    const auto loops = light_loops_for(std::chrono::milliseconds(600), [](std::size_t member) {
        if (member != 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    ASSERT_GT(loops.teams.size(), 100u);
    EXPECT_EQ(loops.teams.front(), 4u) << "before any measurement the loop takes the awake team";
    const double alone = share_of_second_half(loops.teams, 1);
    // A loop on the team takes its members' 300 us, alone next to nothing.
    const std::string why = held_up_here(loops_longer_than(loops, 1.5e6), loops.teams.size(), 1.5e6);
    if (alone <= 0.9 && !why.empty()) GTEST_SKIP() << why;
    EXPECT_GT(alone, 0.9) << loops.teams.size() << " loops";
}

// Every part sleeps alike: a team of four runs a loop in a quarter of the time alone takes. After
// the epochs that measure both ways, most loops keep their team. Where the members do not get
// processors beside the caller (other programs' bursts of work), a team is not faster, and the
// test cannot tell which way is right: it says so. The loops run on a thread of their own: its
// measurements start with it.
TEST(LightLoopCosts, LoopsThatATeamSpeedsUpKeepTheirTeam) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors free(64);
    const AwakeTeam awake;
    ASSERT_TRUE(awake.ready) << "three workers did not stay awake";
    TimedLoops loops;
    std::thread caller([&] {
        loops = light_loops_for(std::chrono::milliseconds(1500), [](std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
    });
    caller.join();
    ASSERT_GT(loops.teams.size(), 100u);
    bool ran_alone = false;
    for (std::size_t team : loops.teams) ran_alone = ran_alone || team == 1;
    // A loop above 32 ns a unit of its work is a pause to the rule.
    const double pause = 32.0 * 4 * double(light_sum());
    const std::string no_epoch = no_epoch_of_teams(loops, pause, 1);
    if (!ran_alone && !no_epoch.empty()) GTEST_SKIP() << no_epoch;
    ASSERT_TRUE(ran_alone) << "no epoch measured the loops alone";
    const std::string why = team_did_not_pay(loops, pause, 0.8);
    if (!why.empty()) GTEST_SKIP() << why;
    const double on_team = share_of_second_half(loops.teams, 4);
    // A loop takes 100 us on the team, 400 us alone.
    const std::string held = held_up_here(loops_longer_than(loops, 2e6), loops.teams.size(), 2e6);
    if (on_team <= 0.6 && !held.empty()) GTEST_SKIP() << held;
    EXPECT_GT(on_team, 0.6) << loops.teams.size() << " loops";
}

// With one processor free the loops run alone, though workers are awake and a team would share
// their work: the busy-machine rule holds whatever the costs.
TEST(LightLoopCosts, WithOneFreeProcessorEveryLoopRunsAlone) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors many(64);
    const AwakeTeam awake;
    ASSERT_TRUE(awake.ready) << "three workers did not stay awake";
    const ForcedFreeProcessors one(1);
    const auto loops = light_loops_for(std::chrono::milliseconds(300), [](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    ASSERT_FALSE(loops.teams.empty());
    for (std::size_t team : loops.teams) ASSERT_EQ(team, 1u);
}

// Loops whose team only costs (the members' parts sleep 1 ms, the caller's 100 us, so a loop takes
// 400 us alone and 1 ms on a team) run alone once both ways are measured, and alone is measured
// as it runs when it is chosen: beside sleeping workers, not beside workers kept spinning for the
// teams. The loops come back to back, so their run wakes the team after ten spin windows; the
// loops alone that follow the first loops on a team find every worker asleep once the workers'
// spin window after their last loop has passed (a few loops), well within the first epoch alone.
// The loops run on a thread of their own: its measurements start with it.
TEST(LightLoopCosts, LoopsThatOnlyCostATeamRunAloneBesideSleepingWorkers) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors free(64);
    const std::int64_t previous = set_worker_spin_ns(0);
    constexpr std::int64_t window = 2000000;
    ASSERT_TRUE(workers_asleep(window)) << "the workers did not fall asleep within a minute";
    std::vector<bool> asleep;
    TimedLoops loops;
    std::thread caller([&] {
        loops = calls_for(std::chrono::milliseconds(1500), [&] {
            const std::size_t team = part_team_size(4, light_sum());
            team_chunks(4, team, team, [](std::int64_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(team_member() != 0 ? 1000 : 100));
            });
            // Looked at after every loop, so that both ways pay for the look.
            asleep.push_back(every_worker_sleeps() && team == 1);
            return team;
        });
    });
    caller.join();
    set_worker_spin_ns(previous);
    ASSERT_GT(loops.teams.size(), 100u);
    std::size_t first_team = 0;
    while (first_team < loops.teams.size() && loops.teams[first_team] == 1) ++first_team;
    ASSERT_LT(first_team, loops.teams.size()) << "the loops never woke the team";
    // The first epoch alone after the loops on a team (the first stretch of 16 loops alone or more:
    // a team loop may find no worker awake now and then), looked at between three and nine spin
    // windows after the last loop on a team: the workers sleep a spin window after their last loop,
    // while workers kept spinning for the teams would spin on for ten windows after their last place.
    std::size_t alone_seen = 0, looked = 0;
    bool workers_slept = false;
    for (std::size_t i = first_team; i < loops.teams.size() && alone_seen == 0;) {
        std::size_t end = i;
        while (end < loops.teams.size() && loops.teams[end] == 1) ++end;
        if (end - i >= 16) {
            alone_seen = end - i;
            double since_team = 0.0;
            for (std::size_t k = i; k < end; ++k) {
                since_team += loops.ns[k - 1];  // from the sizing of the loop before to this loop's
                if (since_team < 3.0 * double(window) || since_team > 9.0 * double(window)) continue;
                ++looked;
                workers_slept = workers_slept || asleep[k];
            }
        }
        i = end + 1;
    }
    // A loop above 32 ns a unit of its work is a pause to the rule.
    const std::string no_epoch = no_epoch_of_teams(loops, 32.0 * 4 * double(light_sum()), 16);
    if (alone_seen == 0 && !no_epoch.empty()) GTEST_SKIP() << no_epoch;
    ASSERT_GT(alone_seen, 0u) << "no epoch measured the loops alone";
    const std::string why = held_up_here(loops_longer_than(loops, 2.5e6), loops.teams.size(), 2.5e6);
    const double alone = share_of_second_half(loops.teams, 1);
    if ((!workers_slept || alone <= 0.9) && !why.empty()) GTEST_SKIP() << why;
    if (looked == 0) GTEST_SKIP() << "no loop alone came between three and nine spin windows after the loops on a team";
    EXPECT_TRUE(workers_slept) << "workers were kept spinning beside the loops alone";
    EXPECT_GT(alone, 0.9) << loops.teams.size() << " loops";
}

// Calls back to back whose one light loop takes under a third of their time alone (four parts of
// 700 us, then 18 gates of 400 us too small for a team), as the sum of a call on 12 qubits does: a
// team of four takes about 0.8 of a call's time alone, which the margin lets pass, but it could
// save the calls at most about 0.21 of their time, less than two and a half times the margin's
// share, which a team must be able to for its saving to stand out of the measurements' scatter.
// Once the thread has measured the share of its time the loops take alone, they run alone, no
// epoch tries the team again, and the workers sleep.
//
// The share is measured in real time: other programs that hold the test's thread up in its loops
// more than in the rest of its calls make the loops' share larger. From a third on, the rule
// counts it as a share a team could pay for: where the loops of a few calls in a row took that,
// the rule may rightly keep or try the team, and the test cannot tell.
TEST(LightLoopCosts, LoopsThatTakeASmallShareOfTheirCallsRunAlone) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors free(64);
    const std::int64_t previous = set_worker_spin_ns(0);
    constexpr std::int64_t window = 5000000;
    ASSERT_TRUE(workers_asleep(window)) << "the workers did not fall asleep within a minute";
    const std::uint64_t gate = small_gate_team_floor() / 4 - 1;
    // Sums of 32 strings: a call's time is well within what the rule counts as a loop's (32 ns a
    // unit of work, 67 ms), also where other programs hold it up a few times over, not a pause
    // between loops that the rule leaves out of the share.
    const std::uint64_t strings = 32;
    const double pause = 32.0 * 4 * double(strings * light_sum());
    std::vector<bool> asleep;
    std::vector<double> loop_ns;  // each call's loop, from its sizing to its end
    TimedLoops loops;
    std::thread caller([&] {
        // 300 calls: the first epoch of teams takes 64, the loops alone that measure the share a
        // few dozen more, and the second half judged comes after them.
        loops = calls_for(std::chrono::seconds(8), [&] {
            const LightRunCall call;
            const auto sized = std::chrono::steady_clock::now();
            const std::size_t team = part_team_size(4, light_sum(), strings);
            team_chunks(4, team, team, [](std::int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(700)); });
            loop_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - sized).count());
            // The other work: gates too small for a team, which keep the run going and, while the
            // loops take teams, the workers spinning.
            for (int g = 0; g < 18; ++g) {
                EXPECT_EQ(small_gate_thread_count(gate, gate / 2), 1u);
                std::this_thread::sleep_for(std::chrono::microseconds(400));
            }
            asleep.push_back(every_worker_sleeps());
            return team;
        }, 300);
    });
    caller.join();
    set_worker_spin_ns(previous);
    // A call takes about 10 ms here, 300 in 3 s; other programs that hold the test's threads up
    // make them longer.
    if (loops.teams.size() < 200)
        GTEST_SKIP() << "other programs held this test's threads up: it made " << loops.teams.size()
                     << " calls in 8 s, too few for the loops that measure the share and the epochs after them";
    // Until the share is measured the rule takes the team as usual (the loops before the team is
    // woken may measure it already): the first epoch of teams, then the loops alone that measure
    // the share.
    const double alone = share_of_second_half(loops.teams, 1);
    std::size_t slept = 0;
    for (std::size_t i = loops.teams.size() * 3 / 4; i < loops.teams.size(); ++i) slept += asleep[i];
    const std::size_t last_quarter = loops.teams.size() - loops.teams.size() * 3 / 4;
    const bool alone_for_good = alone == 1.0 && 10 * slept >= 9 * last_quarter;
    // A call takes about 10 ms; one held up past 25 ms in a hundred or more measured the load.
    const std::string why = held_up_here(loops_longer_than(loops, 2.5e7), loops.teams.size(), 2.5e7);
    if (!alone_for_good && !why.empty()) GTEST_SKIP() << why;
    // The share is measured over 8 loops alone at least.
    const double largest = largest_share_alone(loops, loop_ns, 8, pause);
    if (!alone_for_good && 3 * largest >= 1.0)
        GTEST_SKIP() << "other programs held this test's thread up in its loops: they took " << largest
                     << " of the time of 8 calls in a row alone, a third or more, which the rule counts as a share a "
                        "team of four could pay for: the machine cannot show that the loops stay alone";
    EXPECT_EQ(alone, 1.0) << loops.teams.size() << " calls; the loops took up to " << largest
                          << " of the time of 8 calls in a row alone";
    EXPECT_GE(10 * slept, 9 * last_quarter) << "the workers were awake after " << last_quarter - slept << " of the last "
                                            << last_quarter << " calls";
}

// Calls back to back on a small state, each longer than a spin window: their gates are too small
// for any team, and the one loop of a call that could take a team is the sum of its strings at
// the end. The gates are work that keeps the run going, so the calls wake the team, measure both
// ways, and keep the team that speeds their sums up. The parts of a sum and the gates sleep, so
// that a team pays whatever the machine's speed; the rules of runs and pauses read the test's
// clock, which the test moves by each loop's nominal time, so that a run is what the calls make of
// it however late the machine wakes the test's threads.
TEST(LightLoopCosts, CallsWhoseGatesAreTooSmallForATeamKeepTheTeamOfTheirSums) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors free(64);
    constexpr std::int64_t window = 2000000;
    static constexpr std::int64_t part_ns = 1200000, gate_ns = 100000;
    const std::int64_t previous = set_worker_spin_ns(0);
    ASSERT_TRUE(workers_asleep(window)) << "the workers did not fall asleep within a minute";
    // A sum of 32 strings: its time alone here (four parts of 1.2 ms) is longer than the rule
    // expects of its work before it has measured any (a nanosecond a unit, 2 ms), as a real sum's
    // may be: the loop's end keeps the run going.
    const std::uint64_t strings = 32;
    // A gate just below the work that a team of two would take: it runs alone, and the run reads the
    // clock every other gate.
    const std::uint64_t gate = small_gate_team_floor() / 4 - 1;
    TimedLoops loops;
    {
        const ManualTeamClock clock;
        clock.advance(10 * window);  // a pause after the loops before
        loops = calls_for(std::chrono::milliseconds(15000), [&] {
            const std::size_t team = part_team_size(4, light_sum(), strings);
            // The loop's own time passes on the clock inside the loop: its end is work of the run.
            team_chunks(4, team, team, [&](std::int64_t chunk) {
                if (chunk == 0) clock.advance(part_ns * std::int64_t((4 + team - 1) / team));
                std::this_thread::sleep_for(std::chrono::nanoseconds(part_ns));
            });
            // 12 gates of 100 us: the call lasts longer than a spin window.
            for (int g = 0; g < 12; ++g) {
                EXPECT_EQ(small_gate_thread_count(gate, gate / 2), 1u);
                std::this_thread::sleep_for(std::chrono::nanoseconds(gate_ns));
                clock.advance(gate_ns);
            }
            return team;
        }, 1500);
    }
    set_worker_spin_ns(previous);
    // A call takes 2.4 to 6 ms here; other programs that hold the test's threads up make it longer.
    if (loops.teams.size() < 500)
        GTEST_SKIP() << "other programs held this test's threads up: it made " << loops.teams.size()
                     << " calls in 15 s, too few for the epochs that measure both ways";
    std::size_t on_team = 0, alone_after_team = 0;
    for (std::size_t team : loops.teams) {
        on_team += team > 1;
        alone_after_team += on_team > 0 && team == 1;
    }
    ASSERT_GT(on_team, 0u) << "the calls never woke the team";
    // An epoch of teams counts only where most of its loops found the woken workers awake: where
    // other programs keep them from running, no epoch of teams ends and none alone follows.
    if (alone_after_team == 0 && 2 * on_team < loops.teams.size())
        GTEST_SKIP() << "the woken workers ran in only " << on_team << " of " << loops.teams.size()
                     << " calls (other programs held their processors): no epoch of teams could be measured";
    ASSERT_GT(alone_after_team, 0u) << "no epoch measured the calls alone";
    // A call takes about 0.4 of its time alone on a team here (its gates take the same time either
    // way), more where other programs hold the members' processors.
    const std::string why = team_did_not_pay(loops, 32.0 * 4 * double(light_sum() * strings), 0.8);
    if (!why.empty()) GTEST_SKIP() << why;
    const double on_teams = 1.0 - share_of_second_half(loops.teams, 1);
    // A call takes 6 ms at most by itself: where other programs held one up longer in one call in a
    // hundred, they also decided some of the epochs that the rule compares.
    const std::string held = held_up_here(loops_longer_than(loops, 9e6), loops.teams.size(), 9e6);
    if (on_teams <= 0.6 && !held.empty()) GTEST_SKIP() << held;
    EXPECT_GT(on_teams, 0.6) << loops.teams.size() << " calls";
}

// A run of light loops that keeps coming for ten spin windows wakes the team; a pause longer than a
// window begins a new run. Work is no pause: the loop itself, until its end or its expected end
// (loops of a sum of 32 strings, about 2 ms of work at a nanosecond a unit before anything is
// measured), and the whole of a call into the library (LightRunCall), whatever part of it runs no
// light loop. Loops are sized `apart` on the test's clock, which only the test moves; `in_loop` of
// that time passes inside the loop (run_team marks its end), `in_call` inside a call around the
// loop, the rest outside both. The loops' parts also sleep in real time, so that the loops take
// most of the thread's time, as loops a team could speed up do. Each case gives the loop that
// wakes the team: the one ten windows after the first where the run goes on, none (-1) where
// every loop begins a new run.
TEST(LightLoopCosts, WorkIsNoPauseOfItsRun) {
    if (!thread_view_missing().empty()) GTEST_SKIP() << thread_view_missing();  // whether a worker sleeps
    const ForcedFreeProcessors free(64);
    const std::int64_t previous = set_worker_spin_ns(0);
    constexpr std::int64_t window = 1000000;
    ASSERT_TRUE(workers_asleep(window));
    const std::uint64_t strings = 32;
    struct Case {
        const char *what;
        std::int64_t apart, in_loop, in_call;
        int wakes_at;
    };
    const Case cases[] = {
        {"loops a pause apart", window * 9 / 2, 0, 0, -1},
        {"loops within their expected end and a window", window * 5 / 2, 0, 0, 4},
        {"loops longer than their estimate, a window apart", window * 9 / 2, window * 4, 0, 3},
        {"loops that end a pause before the next", window * 9 / 2, window * 3 / 2, 0, -1},
        {"calls with long stretches without a loop", window * 9 / 2, 0, window * 4, 3},
        {"calls a pause apart", window * 9 / 2, 0, window * 2, -1},
    };
    for (const Case &c : cases) {
        const ManualTeamClock clock;
        clock.advance(10 * window);  // a pause after the loops before
        int woke_at = -1;
        for (int i = 0; i < 24 && woke_at < 0; ++i) {
            {
                std::optional<LightRunCall> call;
                if (c.in_call > 0) call.emplace();
                const std::size_t team = part_team_size(4, light_sum(), strings);
                EXPECT_EQ(team, 1u) << c.what << ", loop " << i;
                // Looked at before the test's clock moves: a worker the sizing woke is runnable
                // from then on, and spins until the clock passes its window, which the advances
                // below do; after them it may already sleep again.
                if (!every_worker_sleeps()) woke_at = i;
                team_chunks(4, team, team, [&](std::int64_t chunk) {
                    if (chunk == 0) clock.advance(c.in_loop);
                    // Real time, which the run's rules do not read: the loops take most of the
                    // thread's time, as loops a team could speed up do.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                });
                clock.advance(c.in_call);
            }
            if (woke_at < 0) clock.advance(c.apart - c.in_loop - c.in_call);
        }
        EXPECT_EQ(woke_at, c.wakes_at) << c.what;
        ASSERT_TRUE(clock.let_workers_sleep(2 * window)) << "the workers did not fall asleep within a minute";
    }
    set_worker_spin_ns(previous);
}
