#pragma once
// Process-wide services of the CPU state vector: the thread-count rule of its loops, the
// processor feature test that selects the AVX2/FMA kernels, and the random draws.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Arvane3 {

/// Threads for a loop of `count` iterations: 1 up to 512, otherwise half of
/// omp_get_max_threads(), and never fewer than one.
std::size_t omp_thread_count(std::size_t count);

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

/// A uniform draw in [0, 1) built from the top 53 bits of one 64-bit output of `engine`.
double uniform_unit(std::mt19937_64 &engine);

/// The system clock's current time in 100-nanosecond ticks, the seed of the random engines.
std::uint64_t clock_seed();

/// The engine behind uniform_real (measurement collapse, shot sampling, choice of a Kraus
/// operator), created on first use and seeded from the clock.
std::mt19937_64 &uniform_engine();

/// Test hooks. `reseed_uniform_engine` makes the draws of uniform_real repeatable.
/// `force_scalar_kernels(true)` makes has_avx2_fma() answer false until it is called with false,
/// so both kernel families can run and be compared on one machine.
void reseed_uniform_engine(std::uint64_t seed);
void force_scalar_kernels(bool force);

} // namespace Arvane3
