// A caller's interrupt check that ends its thread (pthread_exit, as a host ends a thread that
// takes its lock back while it exits). The unwinding goes through every loop on the way: none
// keeps it (which would abort the process), each first stops its other members and waits for the
// chunks they run, so that nothing is left running on the ended thread's stack, and the team's
// slot and workers serve the next loops. The thread runs each call on a pthread of its own.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/Threads.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/SetLoop.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Transpiler/RoutingPass.h"

#include "InterruptTestUtil.h"
#include "OmpThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Arvane3;

using interrupt_test::ForcedTeam;
using interrupt_test::noisy_hadamards;
using interrupt_test::quietly;
using interrupt_test::rotations_then_fixed_gates;
using interrupt_test::spread_values;
using interrupt_test::z0_x1;

namespace {

constexpr std::size_t kTeam = 4;

/// Chunks (or trials) of the other members that are running now.
std::atomic<int> running_elsewhere{0};

/// Counts a chunk of another member as running for its life.
struct Running {
    Running() { ++running_elsewhere; }
    ~Running() { --running_elsewhere; }
};

/// One call on a thread of its own whose interrupt check ends the thread at its `end_at`-th call.
struct EndedCall {
    std::function<void()> call;
    int end_at = 1;
    std::atomic<int> checks{0};
    bool returned = false;        // the call came back: its thread was not ended in it
    bool unwound = false;         // the thread's stack was unwound to its start
    int running_at_unwind = -1;   // other members' chunks still running when it got there

    static bool check(void *self) {
        auto &c = *static_cast<EndedCall *>(self);
        if (++c.checks >= c.end_at) pthread_exit(nullptr);
        return false;
    }

    static void *thread(void *self) {
        auto &c = *static_cast<EndedCall *>(self);
        prepare_thread_data();
        struct AtStart {
            EndedCall &c;
            ~AtStart() {
                c.unwound = true;
                c.running_at_unwind = running_elsewhere.load();
            }
        } const at_start{c};
        const ScopedInterruptCheck scope(&EndedCall::check, &c);
        c.call();
        c.returned = true;
        return nullptr;
    }

    /// Runs the call on its thread and waits for the thread to end.
    void run() {
        pthread_t id;
        ASSERT_EQ(pthread_create(&id, nullptr, &EndedCall::thread, this), 0);
        ASSERT_EQ(pthread_join(id, nullptr), 0);
    }
};

/// Waits, giving the processor away, until `done()` holds (or for a bounded number of turns).
template <class Done>
bool wait_for(Done &&done) {
    for (int i = 0; i < 4000000; ++i) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

void some_work() {
    volatile double x = 1.0;
    for (int i = 0; i < 2000; ++i) x = x * 1.0000001 + 1e-9;
}

/// True when a team loop of kTeam chunks gets another member than the caller: the pool still has
/// a slot and workers for this thread's loops.
bool a_team_loop_gets_members() {
    std::atomic<bool> member{false};
    team_chunks(std::int64_t(kTeam), kTeam, kTeam, [&](std::int64_t c) {
        if (team_member() != 0) member.store(true);
        if (c == 0) wait_for([&] { return member.load(); });
    });
    return member.load();
}

} // namespace

// The thread is ended in its own chunk (its check is asked there once every other member has
// begun a chunk that works, asking checks, until it is stopped), and while it waits for members
// whose chunks ask no check (they end a little after the caller's check was asked). Each time the
// unwinding reaches the thread's start with no other chunk running, and the thread's later loops,
// more than the pool's slots of them, still get members. A run in which the caller took a
// member's chunk itself (no worker came) proves nothing and runs again.
TEST(ThreadEnd, ATeamLoopLetsTheUnwindingThroughOnceItsMembersHaveStopped) {
    const ForcedTeam team(kTeam);
    for (const bool in_own_chunk : {true, false}) {
        SCOPED_TRACE(in_own_chunk ? "in the caller's chunk" : "while the caller waits");
        // More runs than the pool has slots for one thread's loops, so that a loop that kept its
        // slot would leave the thread's later loops without members. Five runs in a row without
        // a worker end the attempts early (as they do once no slot is left).
        int shown = 0, missed = 0;
        for (int attempt = 0; attempt < 60 && shown < 12 && missed < 5; ++attempt) {
            std::atomic<std::size_t> begun{0};
            std::atomic<bool> caller_took{false};
            EndedCall ended;
            ended.call = [&] {
                team_chunks(std::int64_t(kTeam), kTeam, kTeam, [&](std::int64_t c) {
                    if (c == 0) {
                        wait_for([&] { return begun.load() == kTeam - 1; });
                        if (in_own_chunk) check_interrupt();
                        return;
                    }
                    if (team_member() == 0) return caller_took.store(true);
                    const Running running;
                    ++begun;
                    if (in_own_chunk) {
                        for (int i = 0; i < (1 << 20); ++i) {
                            some_work();
                            check_interrupt_after_work(interrupt_work_interval);
                        }
                    } else {
                        wait_for([&] { return ended.checks.load() > 0; });
                        for (int i = 0; i < 200; ++i) some_work();
                    }
                });
            };
            ended.run();
            if (caller_took.load() || begun.load() != kTeam - 1) {
                ++missed;
                continue;
            }
            missed = 0;
            ++shown;
            EXPECT_FALSE(ended.returned);
            EXPECT_TRUE(ended.unwound);
            EXPECT_EQ(ended.running_at_unwind, 0) << "a member's chunk was still running";
        }
        EXPECT_TRUE(a_team_loop_gets_members()) << "the ended loops kept the pool's slots";
        if (shown == 0) GTEST_SKIP() << "no worker took a member's chunk in " << missed << " attempts";
    }
}

// A routing race's caller is ended while its trials run: the trials give up and are joined before
// the unwinding leaves the race (a thread left joinable would end the process).
TEST(ThreadEnd, ARoutingRaceJoinsItsTrialsFirst) {
    EndedCall ended;
    ended.call = [] {
        TrialRace race(3);
        race.run([&race](int t) {
            const Running running;
            while (!race.stop_flag(t).load()) std::this_thread::yield();
        });
    };
    ended.run();
    EXPECT_FALSE(ended.returned);
    EXPECT_TRUE(ended.unwound);
    EXPECT_EQ(ended.running_at_unwind, 0);
}

// The library's loops over sets, shots and gates, ended at the first, an early and a later check
// of the call: the process goes on, and the same calls made afterwards on this thread give what
// they gave before. The checks of each call are first counted with a check that never ends it.
// The calling thread asks the first checks before its team starts and in its first chunk, so the
// call is always ended there; how many it asks in all depends on how many sets or shots the
// workers take from it, so a call that the later end point does not reach must have returned
// what it returned before.
TEST(ThreadEnd, SetsShotsAndGatesLetTheUnwindingThrough) {
    const ForcedTeam team(kTeam);
    constexpr std::size_t qubits = 12, sets = 8;
    VariationalQuantumCircuit vqc;
    QProg plain;
    rotations_then_fixed_gates(vqc, plain, qubits, 24);
    std::vector<double> data = spread_values(sets * qubits);
    const Hamiltonian h = z0_x1();
    const NoiseModel model = noisy_hadamards();

    std::vector<double> values;
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"group gradient",
         [&] {
             const auto g = vqc.get_gradients(data.data(), h, sets, DiffMethod::ADJOINT_DIFF);
             values.clear();
             for (const auto &set : g.data()) values.insert(values.end(), set.begin(), set.end());
         }},
        {"list-form expectation",
         [&] {
             TesselResultOld result = vqc(data.data(), {sets, qubits});
             values = result.expval_hamiltonian(h, 1, NoiseModel(), kTeam, "CPU");
         }},
        {"one set's gradient",
         [&] {
             values = vqc.get_gradients(data.data(), h, DiffMethod::ADJOINT_DIFF).gradients();
         }},
        {"noisy shots",
         [&] {
             quietly([&] {
                 CPUQVM<double> qvm;
                 qvm.run(plain, 32, model);
                 values = {double(qvm.get_result().shots)};
             });
         }},
    };
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        call();
        const std::vector<double> before = values;
        ASSERT_FALSE(before.empty());
        EndedCall counted;
        counted.end_at = 1 << 30;
        counted.call = call;
        counted.run();
        ASSERT_TRUE(counted.returned);
        const int checks = counted.checks.load();
        ASSERT_GE(checks, 3);
        for (const int end_at : {1, 3, checks * 2 / 3}) {
            SCOPED_TRACE("ended at check " + std::to_string(end_at) + " of " + std::to_string(checks));
            EndedCall ended;
            ended.end_at = end_at;
            ended.call = call;
            values.clear();
            ended.run();
            if (ended.returned && end_at > 3) {
                ASSERT_EQ(values.size(), before.size());
                for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(values[i], before[i], 1e-12) << i;
            } else {
                EXPECT_FALSE(ended.returned);
                EXPECT_TRUE(ended.unwound);
            }
            values.clear();
            call();
            ASSERT_EQ(values.size(), before.size());
            for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(values[i], before[i], 1e-12) << i;
        }
    }
    EXPECT_TRUE(a_team_loop_gets_members());
}
