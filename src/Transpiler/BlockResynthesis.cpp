// Two-qubit block resynthesis: each block of two or more two-qubit gates on one pair of qubits
// (with the one-qubit gates around them) is multiplied into one 4x4 unitary and replaced by an
// ORACLE gate, or by at most two U4 gates when the unitary is a product of one-qubit unitaries.
#include "Transpiler/OptimizationPass.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/Threads.h"

#include <Eigen/SVD>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Arvane3 {

using Eigen::Matrix2cd;
using Eigen::Matrix4cd;

namespace {

// A factorisation is used only when A ⊗ B reproduces the block to this Frobenius distance; a
// block that is merely close to a product (a small entangling angle) stays an oracle.
constexpr double product_tolerance = 1e-9;

bool is_marker(const QGate &gate) { return gate_type_value(gate.gate_type()) >= gate_type_value(GateType::BARRIER); }

Matrix4cd kron(const Matrix2cd &A, const Matrix2cd &B) {
    Matrix4cd k;
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c) k.block<2, 2>(2 * a, 2 * c) = A(a, c) * B;
    return k;
}

} // namespace

bool is_product_unitary(const Matrix4cd &U) {
    // R(2b+d, 2a+c) = U(2a+b, 2c+d): for U = A ⊗ B the outer product of B's and A's entries.
    Matrix4cd R;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c)
                for (int d = 0; d < 2; ++d) R(2 * b + d, 2 * a + c) = U(2 * a + b, 2 * c + d);
    const Eigen::JacobiSVD<Matrix4cd> svd(R);
    const auto &values = svd.singularValues();
    return std::count_if(values.data(), values.data() + values.size(), [](double s) { return s > 1e-6; }) == 1;
}

std::pair<Matrix2cd, Matrix2cd> factorize_product_unitary(const Matrix4cd &U) {
    Matrix2cd A;
    for (int a = 0; a < 2; ++a) {
        for (int c = 0; c < 2; ++c) {
            const Matrix2cd block = U.block<2, 2>(2 * a, 2 * c);
            A(a, c) = std::sqrt(block(0, 0) * block(1, 1) - block(1, 0) * block(0, 1));
        }
    }
    const Matrix2cd B = (std::norm(U(0, 0)) > 1e-10 || std::norm(U(0, 1)) > 1e-10) ? Matrix2cd(U.block<2, 2>(0, 0) / A(0, 0))
                                                                                  : Matrix2cd(U.block<2, 2>(0, 2) / A(0, 1));
    // Each square root is known up to its sign: keep the sign whose block fits better. (A
    // relative equality test fails for both signs when U is only nearly a product, and would
    // then flip entries at random.)
    for (int a = 0; a < 2; ++a) {
        for (int c = 0; c < 2; ++c) {
            const Matrix2cd block = U.block<2, 2>(2 * a, 2 * c);
            if ((block + A(a, c) * B).squaredNorm() < (block - A(a, c) * B).squaredNorm()) A(a, c) = -A(a, c);
        }
    }
    return {A, B};
}

void unitary_synthesis(const DAGQCircuit &dag, const Block2Q &block, std::size_t index, std::vector<QCircuit> &results,
                       std::vector<char> &replaced) {
    int two_qubit_gates = 0;
    for (const auto id : block.vertex_ids) {
        const QGate &g = dag.vertex_table[id]->gate;
        if (is_marker(g)) return;
        if (g.qubits().size() == 2) ++two_qubit_gates;
    }
    if (two_qubit_gates < 2) return;

    std::vector<std::uint64_t> s = block.qubits;
    std::sort(s.begin(), s.end());
    Matrix4cd U = Matrix4cd::Identity();
    const Matrix2cd I = Matrix2cd::Identity();
    for (const auto id : block.vertex_ids) {
        const QGate &g = dag.vertex_table[id]->gate;
        const Eigen::MatrixXcd m = g.matrix(true);
        // A block holding a projector has no unitary to resynthesise: it stays.
        if (!is_unitary_gate(g, m)) return;
        Matrix4cd K;
        if (g.qubits_num() == 1) {
            const std::uint64_t q = g.qubits().front();
            const Matrix2cd M = m;
            if (q == s[0]) K = kron(I, M);
            else if (q == s[1]) K = kron(M, I);
            else throw std::runtime_error("unitary_synthesis error");
        } else {
            K = m;
        }
        U = (K * U).eval();
    }

    if (is_product_unitary(U)) {
        const auto [A, B] = factorize_product_unitary(U);
        if ((kron(A, B) - U).norm() <= product_tolerance) {
            if (!is_phase_times_identity(A)) results[index] << U4(s[1], A);
            if (!is_phase_times_identity(B)) results[index] << U4(s[0], B);
            replaced[index] = 1;
            return;
        }
    }
    results[index] << make_oracle_gate({s[0], s[1]}, U);
    replaced[index] = 1;
}

bool resynthesize_2q_blocks(DAGQCircuit &dag) {
    const std::vector<Block2Q> blocks = dag.collect_2q_blocks();
    const std::size_t n = blocks.size();
    std::vector<QCircuit> results(n, QCircuit());
    std::vector<char> replaced(n, 0);

    if (n >= resynthesis_parallel_blocks) {
        // Contiguous shares; the n mod 4 leftovers go one each to the first workers. Every
        // worker is joined before anything is read, and the first failure is rethrown then.
        // The workers have no interrupt check of their own: the calling thread asks its check
        // while it waits and tells them to stop between two blocks.
        const std::size_t share = n / resynthesis_workers;
        std::vector<std::exception_ptr> failures(resynthesis_workers);
        std::vector<std::thread> workers;
        workers.reserve(resynthesis_workers);
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable finished;
        int running = 0;
        const auto join_all = [&] {
            for (auto &w : workers) w.join();
        };
        try {
            for (int k = 0; k < resynthesis_workers; ++k) {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    ++running;
                }
                try {
                    workers.emplace_back([&, k] {
                        prepare_thread_data();
                        try {
                            for (std::size_t i = k * share; i < (k + 1) * share; ++i) {
                                if (stop.load(std::memory_order_relaxed)) break;
                                unitary_synthesis(dag, blocks[i], i, results, replaced);
                            }
                            const std::size_t extra = resynthesis_workers * share + k;
                            if (extra < n && !stop.load(std::memory_order_relaxed))
                                unitary_synthesis(dag, blocks[extra], extra, results, replaced);
                        } catch (...) {
                            failures[k] = std::current_exception();
                        }
                        const std::lock_guard<std::mutex> lock(mutex);
                        --running;
                        finished.notify_one();
                    });
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    --running;
                    throw;
                }
            }
            // The check is asked at once and then every few milliseconds until all have finished.
            for (;;) {
                if (!stop.load(std::memory_order_relaxed) && interrupt_pending()) stop.store(true);
                std::unique_lock<std::mutex> lock(mutex);
                if (finished.wait_for(lock, std::chrono::milliseconds(5), [&] { return running == 0; })) break;
            }
        } catch (...) {
            stop.store(true);
            join_all();
            throw;
        }
        join_all();
        if (stop.load()) throw OperationInterrupted();
        for (const auto &failure : failures)
            if (failure) std::rethrow_exception(failure);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 64 == 0) check_interrupt();
            unitary_synthesis(dag, blocks[i], i, results, replaced);
        }
    }

    if (std::none_of(replaced.begin(), replaced.end(), [](char r) { return r != 0; })) return false;

    std::map<std::uint64_t, std::vector<QGate>> insertions;
    std::vector<std::uint64_t> removals;
    for (std::size_t j = 0; j < n; ++j) {
        if (!replaced[j]) continue;
        const auto &ids = blocks[j].vertex_ids;
        const auto anchor = *std::find_if(ids.rbegin(), ids.rend(),
                                          [&](std::uint64_t id) { return dag.vertex_table[id]->gate.qubits_num() == 2; });
        std::vector<QGate> gates = results[j].gate_operations(false);
        if (!gates.empty()) {
            auto &slot = insertions[anchor];
            slot.insert(slot.end(), gates.begin(), gates.end());
        }
        removals.insert(removals.end(), ids.begin(), ids.end());
    }
    dag.insert(insertions);
    dag.remove_vertexs_need_build(removals);
    dag.build();
    dag.renumber();
    return true;
}

} // namespace Arvane3
