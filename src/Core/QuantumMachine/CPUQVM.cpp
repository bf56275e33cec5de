#include "Core/QuantumMachine/CPUQVM.h"

#include "Core/Noise/NoiseCircuit.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <typeinfo>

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
    auto nodes = program.flatten_static();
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

    result.qubits.resize(n);
    for (size_t q = 0; q < n; ++q) result.qubits[q] = q;
    result.reset();

    if (m_sample_after_run && !noisy) {
        share_final_state();
        state.set_qubit_num(n);
        state.init_state();
        process_operations(nodes, false);
        sample_shots(shots);
        return;
    }
    run_shots(nodes, n, shots, noisy ? &noise_model : nullptr);
}

void CPUQVM<double>::walk_one_shot(const std::vector<QProgNode> &nodes, size_t n, NoiseCircuit *rewriter,
                                   std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    const ScopedShotEngine shot_engine_scope(engine);
    state.set_qubit_num(n);
    state.init_state();
    if (rewriter != nullptr) {
        m_sample_after_run = false;
        const auto noisy_nodes = rewriter->rewrite(nodes).flatten_static();
        process_operations(noisy_nodes, false);
    } else {
        process_operations(nodes, false);
    }
}

size_t CPUQVM<double>::shot_threads(size_t n, size_t shots) const {
    // A given initial state would have to be copied into every thread's simulator, and a
    // derived simulator may handle operations its own way, which the plain simulators of the
    // threads would not: both run their shots here.
    if (shots < 2 || omp_in_parallel() || state.has_init_state() || n >= 48) return 1;
    if (typeid(*this) != typeid(CPUQVM<double>)) return 1;
    size_t threads = std::min<size_t>(size_t(std::max(omp_get_max_threads(), 1)), shots);
    // Every thread holds a state of its own: use at most half of the memory available.
    const size_t state_bytes = sizeof(std::complex<double>) << n;
    const size_t available = available_memory_bytes();
    if (available > 0) threads = std::min(threads, std::max<size_t>(available / 2 / state_bytes, 1));
    return threads;
}

void CPUQVM<double>::run_shots(const std::vector<QProgNode> &nodes, size_t n, size_t shots,
                               const NoiseModel *noise_model) {
    if (shots == 0) return;  // nothing is walked; the result keeps the state of the run before
    // One seed per shot, drawn in shot order from the process-wide engine: shot s runs on the
    // same random stream whichever thread runs it.
    std::vector<std::uint64_t> seeds(shots);
    for (auto &seed : seeds) seed = uniform_engine()();
    share_final_state();

    const size_t threads = shot_threads(n, shots);
    if (threads <= 1) {
        std::unique_ptr<NoiseCircuit> rewriter;
        if (noise_model != nullptr) {
            rewriter = std::make_unique<NoiseCircuit>();
            rewriter->model = *noise_model;
        }
        for (size_t shot = 0; shot < shots; ++shot) {
            walk_one_shot(nodes, n, rewriter.get(), seeds[shot]);
            result.record_shot();
        }
        return;
    }

    // One team; each thread runs a contiguous block of shots on a simulator of its own (every
    // kernel inside runs on that thread alone) and keeps each shot's classical bits. The shots
    // are then recorded in shot order, and the last shot's state becomes this simulator's.
    std::vector<std::map<size_t, bool>> shot_bits(shots);
    std::vector<std::unique_ptr<CPUQVM<double>>> workers(threads);
    std::vector<std::exception_ptr> errors(threads);
    std::atomic<bool> failed{false};
    int team = 0;
#pragma omp parallel num_threads(static_cast<int>(threads))
    {
        const int t = omp_get_thread_num();
#pragma omp single
        team = omp_get_num_threads();
        const size_t begin = shots * size_t(t) / size_t(team), end = shots * size_t(t + 1) / size_t(team);
        try {
            workers[size_t(t)] = std::make_unique<CPUQVM<double>>();
            CPUQVM<double> &worker = *workers[size_t(t)];
            worker.reset_walker();
            worker.m_sample_after_run = false;
            std::unique_ptr<NoiseCircuit> rewriter;
            if (noise_model != nullptr) {
                rewriter = std::make_unique<NoiseCircuit>();
                rewriter->model = *noise_model;
            }
            for (size_t shot = begin; shot < end && !failed.load(std::memory_order_relaxed); ++shot) {
                worker.walk_one_shot(nodes, n, rewriter.get(), seeds[shot]);
                shot_bits[shot] = worker.result.cbits;
            }
        } catch (...) {
            errors[size_t(t)] = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    for (const auto &error : errors)
        if (error) std::rethrow_exception(error);

    for (size_t shot = 0; shot < shots; ++shot) {
        result.cbits = std::move(shot_bits[shot]);
        result.record_shot();
    }
    CPUQVM<double> &last = *workers[size_t(team - 1)];
    state.set_qubit_num(last.state.qubit_num());
    state.get_state().swap(last.state.get_state());
}

} // namespace Arvane3
