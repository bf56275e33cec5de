// Interrupts of loops that share their work over a team of threads. The caller's interrupt check
// is asked on the caller's thread only; every other member of the team asks whether it has
// reported (run_team gives each a check of its own for the loop), and so stops at its next check
// once it has: a member does at most one more check's worth of work (one interval of a walk, or
// one unit) after the report, whatever the length of the set or shot it has in hand. The work is
// counted, never timed: by the units of the loops below, and for the library's loops (group
// gradients, list-form expectations, noisy shots) by the checks each member asks, which its walks
// ask after every interval of their work.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/Threads.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/SetLoop.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include "OmpThreads.h"
#include "InterruptTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Arvane3;

using interrupt_test::noisy_hadamards;
using interrupt_test::ForcedTeam;
using interrupt_test::quietly;
using interrupt_test::rotations_then_fixed_gates;
using interrupt_test::spread_values;
using interrupt_test::z0_x1;

namespace {

constexpr std::size_t kTeam = 4;

/// The caller's check: reports from its first call on once `ready()` holds (or from its
/// `after`-th call on, when `ready` is empty), and counts the calls made on other threads than the
/// one that made it.
struct CallerCheck {
    std::function<bool()> ready;
    int after = 1;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<int> foreign_calls{0};
    std::atomic<bool> reported{false};

    static bool check(void *self) {
        auto &c = *static_cast<CallerCheck *>(self);
        if (std::this_thread::get_id() != c.caller) ++c.foreign_calls;
        const int call = ++c.calls;
        if (c.reported.load()) return true;
        if (c.ready ? !c.ready() : call < c.after) return false;
        c.reported.store(true);
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// run_team itself: chunks of counted units.

/// Units a member's chunk runs at most (a bound for a loop that is never stopped).
constexpr std::int64_t kUnitCap = std::int64_t(1) << 20;

/// Waits, giving the processor away, until `done()` holds (or for a bounded number of turns).
template <class Done>
void wait_for(Done &&done) {
    for (int i = 0; i < 4000000 && !done(); ++i) std::this_thread::yield();
}

enum class Unit { walk, check, nested };

/// A little work, far longer than a store takes to reach the other processors (a unit that is
/// no longer than that could run a few times between the caller's report and the moment the loop's
/// flag, set right after it, can be seen), and the processor offered to other threads.
void some_work() {
    volatile double x = 1.0;
    for (int i = 0; i < 2000; ++i) x = x * 1.0000001 + 1e-9;
    std::this_thread::yield();
}

/// One unit of a chunk: some work and then an interval of a walk's work, a check between units,
/// or an interval of work inside a nested team loop (which runs on the member's thread).
void run_unit(Unit unit) {
    some_work();
    switch (unit) {
    case Unit::walk: check_interrupt_after_work(interrupt_work_interval); break;
    case Unit::check: check_interrupt(); break;
    case Unit::nested:
        team_chunks(2, kTeam, 2, [](std::int64_t) { check_interrupt_after_work(interrupt_work_interval / 2); });
        break;
    }
}

} // namespace

// Four chunks in four parts: the caller's own chunk waits until the members have begun theirs,
// which run units until they are stopped; then it ends, or runs units too. The caller's check
// reports at its first call, which comes while the caller waits for the members, or in the
// caller's first unit (or in a chunk it took from a member that did not come): the call ends with
// OperationInterrupted, and every chunk ran at most two units after the report (the one in hand
// when it came, and one while the loop's flag travels). The caller's check was never called on
// another thread, and the workers keep no check afterwards.
TEST(TeamInterrupt, MembersStopAtTheirNextCheck) {
    const ForcedTeam team(kTeam);
    struct Case {
        std::string what;
        Unit unit;
        bool caller_works;
    };
    const std::vector<Case> cases = {
        {"walk, the caller waits", Unit::walk, false},   {"walk, the caller works", Unit::walk, true},
        {"units, the caller waits", Unit::check, false}, {"units, the caller works", Unit::check, true},
        {"nested team, the caller waits", Unit::nested, false},
        {"nested team, the caller works", Unit::nested, true},
    };
    for (const auto &[what, unit, caller_works] : cases) {
        SCOPED_TRACE(what);
        CallerCheck check;
        std::atomic<std::int64_t> after[kTeam] = {};
        std::atomic<std::size_t> begun{0};
        {
            const ScopedInterruptCheck scope(&CallerCheck::check, &check);
            EXPECT_THROW(team_chunks(std::int64_t(kTeam), kTeam, kTeam,
                                     [&, unit = unit, caller_works = caller_works](std::int64_t c) {
                                         if (c == 0) {
                                             wait_for([&] { return begun.load() == kTeam - 1; });
                                             if (!caller_works) return;
                                         } else {
                                             ++begun;
                                         }
                                         for (std::int64_t i = 0; i < kUnitCap; ++i) {
                                             if (check.reported.load()) ++after[c];
                                             run_unit(unit);
                                         }
                                     }),
                         OperationInterrupted);
        }
        EXPECT_TRUE(check.reported.load());
        EXPECT_EQ(check.foreign_calls.load(), 0);
        for (std::size_t c = 0; c < kTeam; ++c) EXPECT_LE(after[c].load(), 2) << "chunk " << c;
    }
    // Without a check, and with one that never reports, nothing stops, on any member.
    for (const bool with_check : {false, true}) {
        CallerCheck never{[] { return false; }};
        std::optional<ScopedInterruptCheck> scope;
        if (with_check) scope.emplace(&CallerCheck::check, &never);
        std::atomic<int> pending{0}, units{0};
        team_chunks(64, kTeam, kTeam, [&](std::int64_t) {
            if (interrupt_pending()) ++pending;
            run_unit(Unit::walk);
            ++units;
        });
        EXPECT_EQ(pending.load(), 0);
        EXPECT_EQ(units.load(), 64);
        EXPECT_EQ(never.foreign_calls.load(), 0);
    }
}

// A report that the caller's check gives while the caller waits for its members, whose chunks ask
// no check, ends the loop and is kept: the caller's next checks report without calling the check
// again, until the check's scope ends, and a loop after it (as cleanup runs one) ends its chunks
// that ask no check. The check here reports at its first call only. (The caller's own chunk waits
// until the members have begun theirs; a chunk the caller takes itself has no work.)
TEST(TeamInterrupt, AReportWhileWaitingIsKept) {
    const ForcedTeam team(kTeam);
    struct Once {
        std::atomic<int> calls{0};
        static bool check(void *self) { return ++static_cast<Once *>(self)->calls == 1; }
    } once;
    {
        const ScopedInterruptCheck scope(&Once::check, &once);
        std::atomic<std::size_t> begun{0};
        EXPECT_THROW(team_chunks(std::int64_t(kTeam), kTeam, kTeam,
                                 [&](std::int64_t c) {
                                     if (c == 0) return wait_for([&] { return begun.load() == kTeam - 1; });
                                     if (team_member() == 0) return;
                                     ++begun;
                                     // No check here: wait until the caller has asked its own.
                                     wait_for([&] { return once.calls.load() > 0; });
                                 }),
                     OperationInterrupted);
        ASSERT_EQ(once.calls.load(), 1);
        std::atomic<int> ran{0};
        team_chunks(64, kTeam, kTeam, [&](std::int64_t) { ++ran; });
        EXPECT_EQ(ran.load(), 64);
        EXPECT_TRUE(interrupt_pending());
        EXPECT_THROW(check_interrupt(), OperationInterrupted);
        EXPECT_EQ(once.calls.load(), 1);
        {
            // A check installed inside starts without the report, and the report is back after it.
            const ScopedInterruptCheck none(nullptr, nullptr);
            EXPECT_FALSE(interrupt_pending());
        }
        EXPECT_TRUE(interrupt_pending());
    }
    EXPECT_FALSE(interrupt_pending());
}

// A report that comes while the caller waits for the last chunk of a member, a chunk that asks no
// check, ends the loop with OperationInterrupted once that chunk has run: nothing the interrupted
// call computed is returned. So for a team loop itself, and for the loop over whole sets (a group
// gradient, a list-form expectation) that runs on it. The caller's own chunk waits until a member
// has begun the other one, which asks no check and waits until the caller's check has reported;
// the check reports only then, so the report comes while the caller waits. A loop in which the
// caller took the other chunk itself (the member did not come) proves nothing and runs again.
TEST(TeamInterrupt, AReportWhileTheCallerWaitsForTheLastChunkEndsTheLoop) {
    const ForcedTeam team(kTeam);
    using Chunk = std::function<void(std::int64_t)>;
    const std::vector<std::pair<std::string, std::function<void(const Chunk &)>>> loops = {
        {"team loop", [](const Chunk &chunk) { team_chunks(2, 2, 2, chunk); }},
        {"loop over sets", [](const Chunk &chunk) {
             for_each_set(2, 2, [&](std::uint64_t k) { chunk(static_cast<std::int64_t>(k)); });
         }}};
    for (const auto &[what, loop] : loops) {
        SCOPED_TRACE(what);
        bool shown = false;
        for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
            std::atomic<bool> begun{false}, caller_took{false};
            CallerCheck check{[&] { return begun.load(); }};
            bool threw = false;
            {
                const ScopedInterruptCheck scope(&CallerCheck::check, &check);
                try {
                    loop([&](std::int64_t c) {
                        if (c == 0) return wait_for([&] { return begun.load(); });
                        if (team_member() == 0) return caller_took.store(true);
                        begun.store(true);
                        wait_for([&] { return check.reported.load(); });
                    });
                } catch (const OperationInterrupted &) {
                    threw = true;
                }
            }
            // The member's wait is bounded: one that ended before the report proves nothing either.
            if (caller_took.load() || !begun.load() || !check.reported.load()) continue;
            EXPECT_TRUE(threw) << "the loop returned though the caller's check reported while it waited";
            EXPECT_EQ(check.foreign_calls.load(), 0);
            shown = true;
        }
        if (!shown) GTEST_SKIP() << "no worker took the member's chunk in 20 attempts";
    }
}

// ---------------------------------------------------------------------------------------------
// The library's loops over whole sets and shots.

namespace {

constexpr std::size_t kQubits = 12;
constexpr std::size_t kSets = 8;
// Intervals of gate work in one set's (or shot's) forward walk.
constexpr std::size_t kIntervals = 48;

/// The checks the members other than the caller asked, and how many of them answered that the
/// caller's check had reported, per member.
struct MemberChecks {
    std::atomic<int> asked{0};
    std::atomic<int> stopped[256] = {};

    void clear() {
        asked.store(0);
        for (auto &s : stopped) s.store(0);
    }
};

MemberChecks member_checks;

void observe(std::size_t member, bool interrupted) {
    ++member_checks.asked;
    if (interrupted) ++member_checks.stopped[member % 256];
}

} // namespace

// Deep circuits of 12 qubits (each set or shot some fifty intervals of gate work) shared over a
// team of four: the group gradient of eight sets (one set per thread), the list-form expectation
// of the eight evaluated circuits, and 32 noisy shots. With a check that never reports the calls
// end, every member asking its check as it works. With a check that reports once a member has
// asked one, the call ends with OperationInterrupted, and each member got the report from at most
// one check: it stopped at the first check after the report, so it did at most one interval of
// gate work, or started no other set or shot, after it. The caller's check ran on its own thread
// only.
TEST(TeamInterrupt, SetsAndShotsStopOnEveryMember) {
    const ForcedTeam team(kTeam, &observe);
    VariationalQuantumCircuit vqc;
    QProg plain;
    rotations_then_fixed_gates(vqc, plain, kQubits, kIntervals);
    std::vector<double> data = spread_values(kSets * kQubits);
    TesselResultOld result = vqc(data.data(), {kSets, kQubits});
    const Hamiltonian h = z0_x1();
    const NoiseModel model = noisy_hadamards();

    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"group gradient", [&] { vqc.get_gradients(data.data(), h, kSets, DiffMethod::ADJOINT_DIFF); }},
        {"list-form expectation", [&] { result.expval_hamiltonian(h, 1, NoiseModel(), kTeam, "CPU"); }},
        {"noisy shots", [&] { quietly([&] { CPUQVM<double>().run(plain, 32, model); }); }},
    };
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        {
            member_checks.clear();
            CallerCheck never{[] { return false; }};
            const ScopedInterruptCheck scope(&CallerCheck::check, &never);
            call();
            EXPECT_GT(member_checks.asked.load(), 0) << "no member asked a check";
            EXPECT_EQ(never.foreign_calls.load(), 0);
            for (std::size_t m = 0; m < kTeam; ++m) EXPECT_EQ(member_checks.stopped[m].load(), 0);
        }
        member_checks.clear();
        CallerCheck check{[] { return member_checks.asked.load() > 0; }};
        {
            const ScopedInterruptCheck scope(&CallerCheck::check, &check);
            EXPECT_THROW(call(), OperationInterrupted);
        }
        EXPECT_TRUE(check.reported.load());
        EXPECT_EQ(check.foreign_calls.load(), 0);
        for (std::size_t m = 1; m < kTeam; ++m) EXPECT_LE(member_checks.stopped[m].load(), 1) << "member " << m;
    }
}
