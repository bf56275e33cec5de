// A child made by fork() after the parent ran its loops on teams of threads: the child has none
// of the parent's threads, starts team threads of its own, and computes what the parent computed.
#include "OmpThreads.h"
#include "SimulatorTestUtil.h"
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/ForkSafe.h"
#include "Core/Utilities/Threads.h"
#include "Transpiler/DecompositionWeyl.h"

#include <Eigen/Dense>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using namespace sim_test;

namespace {

/// What the child must compute again: the final state of a layered circuit, the expectation of
/// Z0 Z1 on it, the counts of noisy shots of a fixed seed, and a matrix product of the linear
/// algebra library (which sizes its teams from the OpenMP thread count).
struct Outcome {
    Vec state;
    double expectation = 0.0;
    std::unordered_map<std::string, size_t> counts;
    Eigen::MatrixXcd product;
    bool operator==(const Outcome &o) const {
        return state == o.state && expectation == o.expectation && counts == o.counts && product == o.product;
    }
};

/// 16 qubits: every gate of the run shares its groups out over a team, and so do the 4000 shots
/// and the product of two 192 x 192 matrices.
Outcome compute() {
    constexpr size_t n = 16;
    QProg layered;
    for (int layer = 0; layer < 3; ++layer) {
        for (size_t q = 0; q < n; ++q) layered << RY(q, 0.3 + 0.2 * double(q + layer));
        for (size_t q = 0; q + 1 < n; ++q) layered << CNOT(q, q + 1);
    }
    Outcome out;
    CPUQVM<double> qvm;
    qvm.run(layered, 1, NoiseModel());
    out.state = qvm.get_state();
    QStateCPU<double> state;
    state.init_state(n, out.state);
    const Vec zz = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    out.expectation = state.get_expectation_value({0, 1}, zz);

    QProg bell;
    bell << H(0) << CNOT(0, 1) << RY(1, 0.9) << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
    NoiseModel model;
    QuantumError flip;
    flip.kind = QuantumError::PAULI_KIND;
    flip.pauli_probabilities = {{"I", 0.8}, {"X", 0.2}};
    model.single_gate_qubits[GateType::RY] = {};
    model.single_gate_errors.push_back({{flip}, -1, GateType::RY});
    reseed_uniform_engine(11);
    CPUQVM<double> noisy;
    noisy.run(bell, 4000, model);
    out.counts = noisy.get_result().counts;

    Eigen::MatrixXcd m(192, 192);
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) m(i, j) = C(std::sin(double(i + 2 * j)), std::cos(double(3 * i - j)));
    out.product = m * m;
    return out;
}

/// The threads that run the chunks of a team of four over chunks that take a millisecond each.
std::size_t threads_of_a_team() {
    std::mutex lock;
    std::set<std::thread::id> seen;
    team_chunks(64, 4, 4, [&](std::int64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> hold(lock);
        seen.insert(std::this_thread::get_id());
    });
    return seen.size();
}

/// The exit status of the child `pid`, waiting until `deadline` at most; a child still running
/// then is killed, and a child ended by a signal, gives -1.
int exit_status_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(ForkedChild, ComputesOnTeamsOfItsOwnAndGetsTheParentsResults) {
    // Teams in the parent whatever the machine: four OpenMP threads, all of them counted free,
    // and teams on states of 2^10 amplitudes and more.
    Threads four(4);
    const size_t free_before = set_free_processor_override(4);
    const std::uint64_t floor_before = set_small_gate_team_floor(std::uint64_t(1) << 10);
    ASSERT_FALSE(forked_child());
    const Outcome parent = compute();
    EXPECT_EQ(parent.counts.size(), 4u);

    const pid_t pid = fork();
    if (pid == 0) {
        // gtest is not used in the child: its exit status tells what it found.
        int status = 0;
        try {
            if (!forked_child() || available_threads() != 4 || threads_of_a_team() < 2) status = 3;
            else if (!(compute() == parent)) status = 4;
        } catch (...) {
            status = 5;
        }
        _exit(status);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_status_by(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0)
        << "-1: the child hung (killed after 60 s) or died; 3: no team of several threads; 4: other results";
    // The parent goes on with its teams.
    EXPECT_FALSE(forked_child());
    EXPECT_TRUE(compute() == parent);
    EXPECT_GE(threads_of_a_team(), 2u);
    set_small_gate_team_floor(floor_before);
    set_free_processor_override(free_before);
}

TEST(ForkedChild, DrawsAfterForksDuringDrawsOnAnotherThread) {
    // Another thread draws one number after the other, each under the process-wide draw lock,
    // while the process forks twenty times: a child, which has none of that thread, must still be
    // able to draw.
    std::atomic<bool> stop{false};
    std::atomic<long> drawn{0};
    std::thread drawer([&] {
        while (!stop.load()) {
            (void)uniform_real(0.0, 1.0);
            ++drawn;
        }
    });
    while (drawn.load() == 0) std::this_thread::yield();
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            const double x = uniform_real(0.0, 1.0);
            _exit(x >= 0.0 && x < 1.0 ? 0 : 3);
        }
        if (pid > 0) children.push_back(pid);
    }
    stop = true;
    drawer.join();
    ASSERT_EQ(children.size(), 20u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int hung_or_failed = 0;
    for (const pid_t pid : children) hung_or_failed += exit_status_by(pid, deadline) != 0;
    EXPECT_EQ(hung_or_failed, 0) << "children that hung (killed after 60 s) or drew wrongly";
}

namespace {

/// Forks `forks` times while `threads` other threads run `operation` over and over, each taking
/// the process-wide lock it takes; each child runs `operation` once. Returns the number of
/// children that did not end with status 0 within 60 s (a child that waits for a lock held by a
/// thread it does not have is killed then).
int children_stuck_during(const std::function<void()> &operation, int threads = 2, int forks = 20) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < threads; ++t)
        busy.emplace_back([&] {
            while (!stop.load()) {
                operation();
                ++done;
            }
        });
    while (done.load() < 2 * threads) std::this_thread::yield();
    std::vector<pid_t> children;
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            int status = 0;
            try {
                operation();
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        if (pid > 0) children.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto &t : busy) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int stuck = forks - static_cast<int>(children.size());
    for (const pid_t pid : children) stuck += exit_status_by(pid, deadline) != 0;
    return stuck;
}

/// A two-qubit unitary with no special form: its Weyl decomposition seeds its engine from the
/// process-wide random device.
Eigen::Matrix4cd generic_two_qubit_unitary() {
    Eigen::Matrix4cd m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m(i, j) = C(std::sin(1.0 + i + 3.0 * j), std::cos(2.0 * i - j));
    return Eigen::HouseholderQR<Eigen::Matrix4cd>(m).householderQ();
}

/// Sends the process's error output to /dev/null while it lives.
class QuietErrors {
public:
    QuietErrors() : saved_(dup(2)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietErrors() {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

} // namespace

TEST(ForkedChild, FindsNoProcessWideLockTakenByAThreadItHasNot) {
    // Each operation takes one of the process-wide locks a call may take; other threads take it
    // over and over while the process forks.
    set_device_runtime_factory([] { return std::shared_ptr<DeviceRuntime>(); });
    const Eigen::Matrix4cd u = generic_two_qubit_unitary();
    QuietErrors quiet;
    // A decomposition holds its lock for a small part of its time: more forks catch it there.
    const std::vector<std::tuple<const char *, std::function<void()>, int>> operations = {
        {"circuit names", [] { QCircuit circuit; }, 20},
        {"random draws", [] { (void)uniform_real(0.0, 1.0); }, 20},
        {"decomposition seeds", [&u] { WeylDecomposition w(u); }, 100},
        {"device runtime factory", [] { (void)default_device_runtime(); }, 20},
        {"error lines", [] { write_error_line(__FILE__, __LINE__, __PRETTY_FUNCTION__, "a line"); }, 20},
    };
    for (const auto &[name, operation, forks] : operations)
        EXPECT_EQ(children_stuck_during(operation, 2, forks), 0)
            << name << ": children hung (killed after 60 s) or failed";
    set_device_runtime_factory(nullptr);
}

namespace {

/// What a child finds when it takes `mutex`: 0 taken (and given back), 1 refused with the
/// message for an object in use at the fork, 2 not taken without an error, 3 another error.
int child_takes(CallMutex &mutex) {
    try {
        if (!mutex.try_lock_for(std::chrono::milliseconds(200))) return 2;
        mutex.unlock();
        return 0;
    } catch (const std::runtime_error &e) {
        return std::strstr(e.what(), "in use by another thread when the process was forked") != nullptr ? 1 : 3;
    }
}

/// Forks and returns the child's status from child_takes(mutex), -1 if it hung.
int fork_and_take(CallMutex &mutex) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child_takes(mutex));
    return exit_status_by(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

} // namespace

TEST(ForkedChild, RefusesAnObjectAnotherThreadWasInsideAtTheFork) {
    CallMutex mutex;
    std::mutex step;
    std::unique_lock<std::mutex> go(step);
    std::atomic<int> stage{0};
    // Another thread holds the object's lock across the fork, and a third waits for it.
    std::thread holder([&] {
        std::unique_lock<CallMutex> held(mutex, std::try_to_lock);
        ASSERT_TRUE(held.owns_lock());
        stage = 1;
        const std::lock_guard<std::mutex> wait_for_parent(step);
    });
    while (stage.load() == 0) std::this_thread::yield();
    std::thread waiter([&] {
        std::unique_lock<CallMutex> taken(mutex, std::defer_lock);
        while (!taken.try_lock_for(std::chrono::milliseconds(10))) {}
        stage = 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fork_and_take(mutex), 1) << "2: the child waited in vain; -1: it hung";
    EXPECT_EQ(fork_and_take(mutex), 1);
    go.unlock();
    holder.join();
    waiter.join();
    EXPECT_EQ(stage.load(), 2);
    // Given back before the fork, the lock serves the child; so does one the forking thread holds.
    EXPECT_EQ(fork_and_take(mutex), 0);
    {
        std::unique_lock<CallMutex> mine(mutex, std::try_to_lock);
        ASSERT_TRUE(mine.owns_lock());
        const pid_t pid = fork();
        if (pid == 0) {
            mine.unlock();
            _exit(child_takes(mutex));
        }
        EXPECT_EQ(exit_status_by(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0);
    }
    // The parent goes on using the object.
    EXPECT_EQ(child_takes(mutex), 0);
    EXPECT_FALSE(mutex.left_in_use_by_fork());
}
