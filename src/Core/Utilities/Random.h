#pragma once
// The library's random numbers: the process-wide engine behind measurement collapse, shot
// sampling and the choice of Kraus operators, the engines that parallel shots install on their
// threads, and the draws made from them.
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace Arvane3 {

/// Raised where an outcome would be drawn from a state's probabilities that are not finite
/// numbers: the collapse of a measurement, the choice of a Kraus operator, the sampling of shots
/// from a final state. A state with a NaN or infinite amplitude (a NaN or infinite gate angle
/// makes one) has no outcome distribution, so no outcome is drawn and no shot counted: a run that
/// returns counts stops with this error, and a sampled expectation is NaN, as the exact one is.
/// It writes no error line.
class ProbabilitiesNotFinite : public std::runtime_error {
public:
    ProbabilitiesNotFinite();
};

/// A double drawn uniformly from [a, b) with the process-wide engine.
double uniform_real(double a, double b);

/// The outcome of measuring a qubit whose outcome 0 has probability `p0`, given a uniform draw
/// in [0, 1): 1 when the draw exceeds p0; never an outcome without weight (its renormalisation
/// would divide by zero). A p0 that is not a finite number raises ProbabilitiesNotFinite.
bool measured_one(double p0, double draw);

/// An index drawn from the weights (normalised unless they already sum to exactly 1) with the
/// given engine; an empty list counts as the single weight 1. Weights whose sum is not a finite
/// number (a faulty readout matrix or Pauli table) raise a runtime error.
std::size_t pick_by_probability(std::mt19937_64 &engine, const std::vector<double> &weights);

/// The running sums that pick_by_probability draws from (the weights normalised unless they sum
/// to exactly 1), so that many draws from one list of weights form them once. The same refusal
/// of weights whose sum is not a finite number.
std::vector<double> running_weights(const std::vector<double> &weights);
/// pick_by_probability from running sums formed by running_weights: the same index for the same
/// draw of the engine.
std::size_t pick_from_running(std::mt19937_64 &engine, const std::vector<double> &running);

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
/// operator), created on first use and seeded from the clock, and seeded anew (from the clock
/// and the process id) in a child made by fork(); on a thread with a shot engine installed, that
/// engine.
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

/// Test hook: makes the draws of uniform_real repeatable.
void reseed_uniform_engine(std::uint64_t seed);

} // namespace Arvane3
