#include "Core/QuantumMachine/CPUQVM.h"

#include "Core/Noise/NoiseCircuit.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Random.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/ThreadEnd.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

namespace Arvane3 {

namespace {

// Only gates and measurements: a flat copy of these nodes keeps every measurement at its top
// level, where the block fusion finds it.
bool only_gates_and_measurements(const std::vector<QProgNode> &nodes) {
    return std::all_of(nodes.begin(), nodes.end(), [](const QProgNode &node) {
        return node.index() == 0 || node.index() == 3;
    });
}

} // namespace

void CPUQVM<double>::run(QProg program, size_t shots, NoiseModel noise_model) {
    reset_walker();
    const size_t n = program.qubits_num();
    // A state of 64 or more qubits can never be held: refuse it with its size before anything
    // builds tables as long as the largest qubit index (the rewrite below, the result's qubits).
    if (n >= 64) {
        state.set_qubit_num(n);
        state.init_state();
    }
    auto nodes = program.flatten_static();
    // Every measurement's readout matrix, before anything of the run: one written through a
    // measurement's reference is refused here, and the result is left as it was.
    check_readout_matrices(nodes);
    pre_process_operations(nodes);
    const bool noisy = noise_model.is_enabled();

    // Wide programs are rewritten and fused into blocks, which moves every measurement after
    // all gates and turns gates into fused blocks. That keeps the program's meaning only when
    // every measurement may be deferred to the end, there is no Kraus channel (the pre-walk
    // refuses one that it reaches) and no noise keyed by gate kind applies.
    if (n >= fusion_min_qubits && m_sample_after_run && !noisy && only_gates_and_measurements(nodes)) {
        QProg flat;
        for (auto &node : nodes) flat << std::move(node);
        QProg fused;
        if (rewrite_and_fuse(flat, fused)) {
            nodes = fused.flatten_static();
        } else {
            nodes = flat.flatten_static();
        }
        reset_walker();
        pre_process_operations(nodes);
    }

    // A noisy run prepares its program once, each shot drawing its own Pauli errors into it.
    // Every error and readout matrix the program meets is checked here: a refusal comes before
    // any shot and leaves the result as it was.
    std::unique_ptr<NoisyProgram> prepared;
    if (noisy && shots > 0) prepared = std::make_unique<NoisyProgram>(NoiseCircuit::prepare(nodes, noise_model));

    result.qubits.resize(n);
    for (size_t q = 0; q < n; ++q) result.qubits[q] = q;
    result.reset();

    if (m_sample_after_run && !noisy) {
        share_final_state();
        state.set_qubit_num(n);
        state.init_state();
        start_walk();
        GateRun<QStateCPU<double>> gate_run(state);
        process_operations(nodes, false);
        gate_run.close();
        sample_shots(shots);
        return;
    }
    run_shots(nodes, n, shots, prepared.get());
}

bool CPUQVM<double>::walk_one_shot(const std::vector<QProgNode> &nodes, size_t n, const NoisyProgram *noisy,
                                   std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    const ScopedShotEngine shot_engine_scope(engine);
    state.set_qubit_num(n);
    state.init_state();
    m_amplitudes_checked = false;
    start_walk();
    GateRun<QStateCPU<double>> gate_run(state);
    if (noisy != nullptr) {
        m_sample_after_run = false;
        noisy->walk(*this);
    } else {
        process_operations(nodes, false);
    }
    gate_run.close();
    return finish_shot();
}

size_t CPUQVM<double>::shot_threads(size_t n, size_t shots) const {
    // A given initial state would have to be copied into every thread's simulator, and a
    // derived simulator may handle operations its own way, which the plain simulators of the
    // threads would not: both run their shots here.
    if (shots < 2 || serial_loops() || state.has_init_state() || n >= 48) return 1;
    if (typeid(*this) != typeid(CPUQVM<double>)) return 1;
    size_t threads = std::min<size_t>(size_t(std::max(omp_get_max_threads(), 1)), shots);
    // Every thread holds a state of its own: use at most half of the memory available.
    const size_t state_bytes = sizeof(std::complex<double>) << n;
    const size_t available = available_memory_bytes();
    if (available > 0) threads = std::min(threads, std::max<size_t>(available / 2 / state_bytes, 1));
    // A large state with fewer shots (or room) than the team a gate kernel would open runs its
    // shots one after the other, each gate on that team.
    if (n >= 16 && threads < omp_thread_count(size_t(1) << n)) return 1;
    return threads;
}

void CPUQVM<double>::run_shots(const std::vector<QProgNode> &nodes, size_t n, size_t shots,
                               const NoisyProgram *noisy) {
    if (shots == 0) return;  // nothing is walked; the result keeps the state of the run before
    share_final_state();
    // Shots run in rounds of at most shot_round shots: the seeds of a round are drawn, in shot
    // order, from the process-wide engine when the round starts (so shot s runs on the same
    // random stream whichever thread runs it, and however the shots are cut into rounds), and
    // each shot is counted as soon as it ends. Memory does not grow with the number of shots.
    constexpr size_t shot_round = size_t(1) << 14;

    // The shots share out over a team only where the thread rule says so; with few shots per
    // thread the team is then cut to the processors free now. Its members run every loop on their
    // own thread (a team cut down to one thread too), so the results do not depend on its size.
    //
    // The classical bits the run reports are those of the last shot that kept an outcome: a shot
    // that a projector or a channel of one operator ended wrote only the bits measured before it
    // ended, over the bits of an earlier shot (of the thread that ran it), so its bits are no
    // shot's. A shot that keeps its outcome has written every classical bit of the program, so
    // its bits are its own whatever the map held before it.
    const size_t shared = shot_threads(n, shots);
    if (shared <= 1) {
        std::map<size_t, bool> kept_cbits;
        for (size_t first = 0; first < shots; first += shot_round) {
            const std::vector<std::uint64_t> seeds = uniform_engine_outputs(std::min(shot_round, shots - first));
            for (const std::uint64_t seed : seeds) {
                check_interrupt();
                if (walk_one_shot(nodes, n, noisy, seed)) {
                    result.record_shot();
                    kept_cbits = result.cbits;
                }
            }
        }
        result.cbits = std::move(kept_cbits);
        return;
    }

    // Few shots: every member costs the set-up of its simulator and the caller waits for the last
    // shot to end, so each member gets four shots at least.
    const size_t threads = std::min(task_team_size(shared, shots), std::max<size_t>(1, shots / 4));
    // One simulator per thread, kept over the rounds. Each thread counts the shots it runs in
    // its own simulator's result; the counts are added up at the end.
    std::vector<std::unique_ptr<CPUQVM<double>>> workers(threads);
    // Each thread's last shot that kept an outcome (its number in the run, or none) and its bits.
    struct KeptBits {
        std::optional<size_t> shot;
        std::map<size_t, bool> cbits;
    };
    std::vector<KeptBits> kept(threads);
    for (size_t t = 0; t < threads; ++t) {
        workers[t] = std::make_unique<CPUQVM<double>>();
        workers[t]->reset_walker();
        workers[t]->m_sample_after_run = false;
    }
    size_t last_worker = 0;
    for (size_t first = 0; first < shots; first += shot_round) {
        // Between rounds, and inside a round before every shot of every member (the members other
        // than the calling thread ask whether its check has reported: run_team).
        check_interrupt();
        const std::vector<std::uint64_t> seeds = uniform_engine_outputs(std::min(shot_round, shots - first));
        const bool last_round = first + seeds.size() == shots;
        // Each thread's first failure with the shot it happened in.
        std::vector<std::pair<std::int64_t, std::exception_ptr>> errors(threads);
        std::atomic<bool> failed{false};
        const auto shot_count = static_cast<std::int64_t>(seeds.size());
        // Shots are handed out in small chunks in ascending order, so that threads the system
        // runs less often take fewer shots; the thread that takes the last shot runs no other
        // shot after it, so its state is that of the last shot.
        const std::int64_t chunk = std::max<std::int64_t>(1, shot_count / std::int64_t(16 * threads));
        team_chunks((shot_count + chunk - 1) / chunk, threads, 1, [&](std::int64_t c) {
            const auto t = team_member();
            prepare_thread_data();
            for (std::int64_t shot = c * chunk; shot < std::min(shot_count, (c + 1) * chunk); ++shot) {
                if (failed.load(std::memory_order_relaxed)) return;
                try {
                    // Every loop of the shot runs on this thread, as in a team of any size.
                    const SerialLoops serial;
                    check_interrupt();
                    CPUQVM<double> &worker = *workers[t];
                    if (worker.walk_one_shot(nodes, n, noisy, seeds[size_t(shot)])) {
                        worker.result.record_shot();
                        kept[t].shot = first + size_t(shot);
                        kept[t].cbits = worker.result.cbits;
                    }
                    if (last_round && shot + 1 == shot_count) last_worker = t;
                } catch (const ThreadEnding &) {
                    throw;  // the calling thread is being ended: the team stops the other shots
                } catch (...) {
                    if (!errors[t].second) errors[t] = {shot, std::current_exception()};
                    failed.store(true, std::memory_order_relaxed);
                }
            }
        });
        // The failure of the earliest shot reaches the caller.
        const std::pair<std::int64_t, std::exception_ptr> *earliest = nullptr;
        for (const auto &error : errors)
            if (error.second && (earliest == nullptr || error.first < earliest->first)) earliest = &error;
        if (earliest != nullptr) std::rethrow_exception(earliest->second);
    }

    for (const auto &worker : workers) {
        for (const auto &[key, count] : worker->result.counts) result.counts[key] += count;
        result.shots += worker->result.shots;
    }
    const KeptBits *last_kept = nullptr;
    for (const auto &bits : kept)
        if (bits.shot && (last_kept == nullptr || *bits.shot > *last_kept->shot)) last_kept = &bits;
    if (last_kept != nullptr) result.cbits = last_kept->cbits;
    CPUQVM<double> &last = *workers[last_worker];
    state.set_qubit_num(last.state.qubit_num());
    state.get_state().swap(last.state.get_state());
}

} // namespace Arvane3
