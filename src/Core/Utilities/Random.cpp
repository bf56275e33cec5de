#include "Core/Utilities/Random.h"

#include "Core/Utilities/ForkSafe.h"
#include "Core/Utilities/ThreadLocals.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

namespace Arvane3 {

std::uint64_t clock_seed() {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<ticks>(now).count());
}

namespace {

std::mt19937_64 &shared_uniform_engine() {
    static std::mt19937_64 engine = [] {
        std::mt19937_64 e;
        e.seed(clock_seed());
        return e;
    }();
    return engine;
}

// Draws from the process-wide engines are taken under this lock: CPU and GPU simulators may run
// on several threads at once. A shot's own engine (installed on its thread) needs none. It is
// held across fork(), so that no child inherits it taken by a thread it does not have.
ForkSafeMutex &draw_mutex() {
    static ForkSafeMutex &m = *new ForkSafeMutex(ForkSafeMutex::AtFork::hold);
    return m;
}

// Built while the library is loaded (ForkSafe.h).
[[maybe_unused]] const bool engine_built = (shared_uniform_engine(), draw_mutex(), true);

// A child made by fork() starts with a copy of its parent's engine, and would draw the numbers
// the parent draws next, the same in every child (every worker of a process pool would sample the
// same shots): the child's engine is seeded anew from the clock and its process id.
void reseed_in_child() {
    shared_uniform_engine().seed(clock_seed() ^ (std::uint64_t(getpid()) * 0x9E3779B97F4A7C15u));
}

[[maybe_unused]] const bool fork_handler_registered = [] {
    return pthread_atfork(nullptr, nullptr, &reseed_in_child) == 0;
}();

/// 53 random bits scaled by 2^-53: exactly representable, so the result never reaches 1.
double unit_from(std::mt19937_64 &engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

/// Holds the draw lock for `engine` unless it is this thread's shot engine.
std::unique_lock<ForkSafeMutex> draw_lock(const std::mt19937_64 &engine) {
    if (&engine == thread_locals().shot_engine) return {};
    return std::unique_lock<ForkSafeMutex>(draw_mutex());
}

} // namespace

// The shot engine installed on a thread is a field of the thread's record (ThreadLocals.h).
std::mt19937_64 *shot_engine() { return thread_locals().shot_engine; }

ScopedShotEngine::ScopedShotEngine(std::mt19937_64 &engine) : m_previous(thread_locals().shot_engine) {
    thread_locals().shot_engine = &engine;
}

ScopedShotEngine::~ScopedShotEngine() { thread_locals().shot_engine = m_previous; }

std::mt19937_64 &uniform_engine() {
    if (std::mt19937_64 *engine = thread_locals().shot_engine) return *engine;
    return shared_uniform_engine();
}

void reseed_uniform_engine(std::uint64_t seed) {
    const std::lock_guard<ForkSafeMutex> hold(draw_mutex());
    shared_uniform_engine().seed(seed);
}

double uniform_unit(std::mt19937_64 &engine) {
    const auto hold = draw_lock(engine);
    return unit_from(engine);
}

double uniform_real(double a, double b) { return a + (b - a) * uniform_unit(uniform_engine()); }

ProbabilitiesNotFinite::ProbabilitiesNotFinite()
    : std::runtime_error("no outcome can be drawn: the outcome probabilities are not finite numbers (the state "
                         "holds NaN or infinite amplitudes, as a NaN or infinite gate angle gives).") {}

bool measured_one(double p0, double draw) {
    if (!std::isfinite(p0)) throw ProbabilitiesNotFinite();
    const bool one = draw > p0;
    if (one && !(1.0 - p0 > 0.0)) return false;
    if (!one && !(p0 > 0.0)) return true;
    return one;
}

std::vector<double> uniform_draws(std::size_t count) {
    std::vector<double> draws(count);
    std::mt19937_64 &engine = uniform_engine();
    const auto hold = draw_lock(engine);
    for (double &d : draws) d = unit_from(engine);
    return draws;
}

std::vector<std::uint64_t> uniform_engine_outputs(std::size_t count) {
    std::vector<std::uint64_t> outputs(count);
    std::mt19937_64 &engine = uniform_engine();
    const auto hold = draw_lock(engine);
    for (auto &x : outputs) x = engine();
    return outputs;
}

std::vector<double> running_weights(const std::vector<double> &weights) {
    std::vector<double> running = weights.empty() ? std::vector<double>{1.0} : weights;
    double sum = 0.0;
    for (double w : running) sum += w;
    // NaN or infinite weights would put every draw on the last index.
    if (!std::isfinite(sum)) throw std::runtime_error("the weights of a draw do not add up to a finite number.");
    if (sum != 1.0)
        for (double &w : running) w /= sum;
    for (std::size_t i = 1; i < running.size(); ++i) running[i] += running[i - 1];
    return running;
}

std::size_t pick_from_running(std::mt19937_64 &engine, const std::vector<double> &running) {
    const double x = uniform_unit(engine);
    // x lies in [0, 1): an index is taken only when the draw falls inside its own share, so an
    // index of weight 0 is never drawn.
    for (std::size_t i = 0; i + 1 < running.size(); ++i)
        if (x < running[i]) return i;
    return running.size() - 1;
}

std::size_t pick_by_probability(std::mt19937_64 &engine, const std::vector<double> &weights) {
    return pick_from_running(engine, running_weights(weights));
}

} // namespace Arvane3
