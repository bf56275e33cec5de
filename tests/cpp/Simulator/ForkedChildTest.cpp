// A child made by fork() after the parent ran its loops on teams of threads: the child has none
// of the parent's threads, starts team threads of its own, and computes what the parent computed.
#include "OmpThreads.h"
#include "SimulatorTestUtil.h"
#include "Core/Utilities/Threads.h"

#include <Eigen/Dense>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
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
