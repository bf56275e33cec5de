#pragma once
// Loops over whole parameter sets (the circuits of an evaluation, the sets of a group gradient).
//
// On small states a team of threads per gate costs more than the gate: the team is started and
// joined thousands of times per set, and every barrier waits for the slowest thread whenever other
// work shares the processor. There each thread takes whole sets instead; the kernels inside a set
// then see that they already run inside a team and stay on one thread (omp_thread_count), so
// there is only one level of threads. Wide states keep the sets in order, each gate with its team.
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/ThreadEnd.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

namespace Arvane3 {

/// The widest state (in qubits) whose sets are shared out over threads. At 20 qubits a state is
/// 16 MiB; a gate on it is long enough to pay for a team.
constexpr std::size_t max_per_set_qubits = 20;

/// Threads for a loop over `sets` sets on states of `qubits` qubits: min(limit,
/// omp_get_max_threads(), sets) for at least two sets of at most max_per_set_qubits qubits, and 1
/// (sets in order) otherwise, also when the caller already runs inside a parallel region.
inline int per_set_threads(std::uint64_t sets, std::size_t qubits, std::size_t limit) {
    if (sets < 2 || qubits > max_per_set_qubits || serial_loops()) return 1;
    const auto available = static_cast<std::uint64_t>(std::max(omp_get_max_threads(), 1));
    return static_cast<int>(std::min<std::uint64_t>({static_cast<std::uint64_t>(limit), available, sets}));
}

/// Calls body(k) for every k < count, stopping with OperationInterrupted when an interrupt is
/// pending before a set starts, or when a set's own checks (those of its walks) report one; on a
/// team, every member stops at its next check once the caller's check has reported.
/// - threads < 2: in order, on the calling thread.
/// - otherwise: one team of `threads` threads (with few sets per thread fewer when fewer
///   processors are free, down to one, task_team_size), each set whole on one thread with every loop inside it on that thread, in any order;
///   body must write only what belongs to set k, and each set's result is the one it has in order.
/// When sets fail, every set before the lowest failing one still runs, no set after it is
/// started once the failure is known, and the exception of the lowest failing set is rethrown,
/// as the loop in order would have thrown it; `failed` (when given) receives that set's index.
template <class Body>
void for_each_set(std::uint64_t count, int threads, Body &&body, std::uint64_t *failed = nullptr) {
    if (threads < 2) {
        for (std::uint64_t k = 0; k < count; ++k) {
            check_interrupt();
            try {
                body(k);
            } catch (...) {
                if (failed) *failed = k;
                throw;
            }
        }
        return;
    }
    // Before the team starts, as the loop in order checks before its first set.
    check_interrupt();
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> first_failure{none};
    std::atomic<bool> interrupted{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto n = static_cast<std::int64_t>(count);
    const std::size_t team = task_team_size(static_cast<std::size_t>(threads), count);
    // One set a chunk, claimed in ascending order.
    team_chunks(n, team, 1, [&](std::int64_t i) {
        const auto k = static_cast<std::uint64_t>(i);
        prepare_thread_data();
        const SerialLoops serial;
        if (interrupted.load(std::memory_order_relaxed) || k > first_failure.load()) return;
        // The calling thread asks its own check; the other members ask whether it has reported
        // (run_team), here and in the walks of their sets.
        if (interrupt_pending()) {
            interrupted.store(true, std::memory_order_relaxed);
            return;
        }
        try {
            body(k);
        } catch (const OperationInterrupted &) {
            interrupted.store(true, std::memory_order_relaxed);
        } catch (const ThreadEnding &) {
            throw;  // the calling thread is being ended: the team stops its other sets (run_team)
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (k < first_failure.load()) {
                first_failure.store(k);
                failure = std::current_exception();
            }
        }
    });
    if (interrupted.load()) throw OperationInterrupted();
    if (failure) {
        if (failed) *failed = first_failure.load();
        std::rethrow_exception(failure);
    }
}

} // namespace Arvane3
