#pragma once
// Process-wide services of the CPU state vector: the thread-count rule of its loops, the
// processor feature test that selects the AVX2/FMA kernels, and the random draws.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Arvane3 {

/// Threads for a loop of `count` iterations: 1 up to 512, otherwise half of
/// omp_get_max_threads(), and never fewer than one. Always 1 inside an active OpenMP team:
/// work already shared out over a team (one shot or one parameter set per thread) runs every
/// loop on its own thread instead of opening a team inside the team.
std::size_t omp_thread_count(std::size_t count);
/// The same rule with another serial limit: 1 up to `serial_limit` iterations (and inside an
/// active team), otherwise half of omp_get_max_threads(). For loops whose iterations are so
/// light that a team pays only from many more of them.
std::size_t omp_thread_count(std::size_t count, std::size_t serial_limit);

/// Bytes of memory the system can still give to this process without swapping (MemAvailable),
/// or 0 when unknown.
std::size_t available_memory_bytes();

/// Threads for a one- or two-qubit gate that updates `amplitudes` amplitudes in `groups` index
/// groups: one below the team floor (a team of threads costs more than it saves on less work than
/// that, and far more when the cores are shared), otherwise omp_thread_count(groups).
std::size_t small_gate_thread_count(std::uint64_t amplitudes, std::uint64_t groups);

/// The team floor of small_gate_thread_count, in amplitudes. The setter is a test hook that lets
/// the threaded loops run on small states; it returns the previous floor.
std::uint64_t small_gate_team_floor();
std::uint64_t set_small_gate_team_floor(std::uint64_t amplitudes);

/// True when the processor has AVX2 and FMA and the operating system saves the AVX register
/// state. Tested once per process; the answer is cached.
bool has_avx2_fma();

/// A double drawn uniformly from [a, b) with the process-wide engine.
double uniform_real(double a, double b);

/// The outcome of measuring a qubit whose outcome 0 has probability `p0`, given a uniform draw
/// in [0, 1): 1 when the draw exceeds p0; never an outcome without weight (its renormalisation
/// would divide by zero).
bool measured_one(double p0, double draw);

/// An index drawn from the weights (normalised unless they already sum to exactly 1) with the
/// given engine; an empty list counts as the single weight 1.
std::size_t pick_by_probability(std::mt19937_64 &engine, const std::vector<double> &weights);

/// `count` draws of uniform_real(0, 1), taken one after the other under a process-wide lock, so
/// that runs on several threads at once can share the engine.
std::vector<double> uniform_draws(std::size_t count);
/// `count` 64-bit outputs of the engine behind uniform_real, taken under the same lock.
std::vector<std::uint64_t> uniform_engine_outputs(std::size_t count);

/// A uniform draw in [0, 1) built from the top 53 bits of one 64-bit output of `engine`.
double uniform_unit(std::mt19937_64 &engine);

/// The system clock's current time in 100-nanosecond ticks, the seed of the random engines.
std::uint64_t clock_seed();

/// The engine behind uniform_real (measurement collapse, shot sampling, choice of a Kraus
/// operator), created on first use and seeded from the clock; on a thread with a shot engine
/// installed, that engine.
std::mt19937_64 &uniform_engine();

/// While an object of this type lives, every random draw of the simulator on the constructing
/// thread (measurement collapse, choice of a Kraus operator, readout, Pauli errors) comes from
/// `engine` instead of the process-wide engines. Shots run in parallel each install an engine of
/// their own, so that no two threads share an engine. Objects nest; the innermost wins.
class ScopedShotEngine {
public:
    explicit ScopedShotEngine(std::mt19937_64 &engine);
    ~ScopedShotEngine();
    ScopedShotEngine(const ScopedShotEngine &) = delete;
    ScopedShotEngine &operator=(const ScopedShotEngine &) = delete;

private:
    std::mt19937_64 *m_previous;
};

/// The shot engine installed on this thread, or null.
std::mt19937_64 *shot_engine();

/// Test hooks. `reseed_uniform_engine` makes the draws of uniform_real repeatable.
/// `force_scalar_kernels(true)` makes has_avx2_fma() answer false until it is called with false,
/// so both kernel families can run and be compared on one machine.
void reseed_uniform_engine(std::uint64_t seed);
void force_scalar_kernels(bool force);

} // namespace Arvane3
