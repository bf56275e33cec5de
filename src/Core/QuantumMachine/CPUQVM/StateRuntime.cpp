#include "Core/QuantumMachine/CPUQVM/StateRuntime.h"

#include <atomic>
#include <chrono>
#include <cpuid.h>
#include <omp.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

namespace Arvane3 {

std::size_t omp_thread_count(std::size_t count) { return omp_thread_count(count, 512); }

std::size_t omp_thread_count(std::size_t count, std::size_t serial_limit) {
    if (count <= serial_limit || omp_in_parallel()) return 1;
    // Half of the OpenMP threads; with a single thread available, half of it would be zero.
    const auto half = static_cast<std::size_t>(omp_get_max_threads() * 0.5);
    return half > 0 ? half : 1;
}

std::size_t available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    const std::string key = "MemAvailable:";
    for (std::string line; std::getline(meminfo, line);) {
        if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size())) * 1024;  // kB
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 0;
}

namespace {

// Measured with the team_floor rows of bench/kernels.cpp (H and CNOT on 10 to 18 qubits, best
// times): from 2^15 amplitudes (15 qubits, 512 KiB) on, a team of two beats one thread; below it
// one thread wins, and by milliseconds whenever the cores are shared.
std::atomic<std::uint64_t> team_floor{std::uint64_t(1) << 15};

} // namespace

std::size_t small_gate_thread_count(std::uint64_t amplitudes, std::uint64_t groups) {
    if (amplitudes < team_floor.load(std::memory_order_relaxed)) return 1;
    return omp_thread_count(groups);
}

std::uint64_t small_gate_team_floor() { return team_floor.load(std::memory_order_relaxed); }

std::uint64_t set_small_gate_team_floor(std::uint64_t amplitudes) {
    return team_floor.exchange(amplitudes, std::memory_order_relaxed);
}

namespace {

// The processor test runs once; its answer and the flag that marks it computed are two bytes.
std::atomic<unsigned char> avx2_fma_answer{0};
std::atomic<unsigned char> avx2_fma_known{0};
std::atomic<bool> scalar_forced{false};

bool detect_avx2_fma() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax < 7) return false;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool fma = (ecx >> 12) & 1u;
    const bool osxsave = (ecx >> 27) & 1u;
    const bool avx = (ecx >> 28) & 1u;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool avx2 = (ebx >> 5) & 1u;
    if (!(fma && avx2 && avx && osxsave)) return false;
    // The operating system must save the XMM and YMM registers on a context switch
    // (XCR0 bits 1 and 2), otherwise AVX instructions fault.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    return (xcr0_lo & 0x6u) == 0x6u;
}

} // namespace

bool has_avx2_fma() {
    if (scalar_forced.load(std::memory_order_relaxed)) return false;
    if (!avx2_fma_known.load(std::memory_order_acquire)) {
        avx2_fma_answer.store(detect_avx2_fma() ? 1 : 0, std::memory_order_relaxed);
        avx2_fma_known.store(1, std::memory_order_release);
    }
    return avx2_fma_answer.load(std::memory_order_relaxed) != 0;
}

void force_scalar_kernels(bool force) { scalar_forced.store(force, std::memory_order_relaxed); }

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
// on several threads at once. A shot's own engine (installed on its thread) needs none.
std::mutex &draw_mutex() {
    static std::mutex m;
    return m;
}

thread_local std::mt19937_64 *installed_shot_engine = nullptr;

/// 53 random bits scaled by 2^-53: exactly representable, so the result never reaches 1.
double unit_from(std::mt19937_64 &engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

/// Holds the draw lock for `engine` unless it is this thread's shot engine.
std::unique_lock<std::mutex> draw_lock(const std::mt19937_64 &engine) {
    if (&engine == installed_shot_engine) return {};
    return std::unique_lock<std::mutex>(draw_mutex());
}

} // namespace

std::mt19937_64 *shot_engine() { return installed_shot_engine; }

ScopedShotEngine::ScopedShotEngine(std::mt19937_64 &engine) : m_previous(installed_shot_engine) {
    installed_shot_engine = &engine;
}

ScopedShotEngine::~ScopedShotEngine() { installed_shot_engine = m_previous; }

std::mt19937_64 &uniform_engine() {
    if (std::mt19937_64 *engine = installed_shot_engine) return *engine;
    return shared_uniform_engine();
}

void reseed_uniform_engine(std::uint64_t seed) {
    std::lock_guard<std::mutex> hold(draw_mutex());
    shared_uniform_engine().seed(seed);
}

double uniform_unit(std::mt19937_64 &engine) {
    const auto hold = draw_lock(engine);
    return unit_from(engine);
}

double uniform_real(double a, double b) { return a + (b - a) * uniform_unit(uniform_engine()); }

bool measured_one(double p0, double draw) {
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

std::size_t pick_by_probability(std::mt19937_64 &engine, const std::vector<double> &weights) {
    std::vector<double> cumulative = weights.empty() ? std::vector<double>{1.0} : weights;
    double sum = 0.0;
    for (double w : cumulative) sum += w;
    if (sum != 1.0)
        for (double &w : cumulative) w /= sum;
    for (std::size_t i = 1; i < cumulative.size(); ++i) cumulative[i] += cumulative[i - 1];
    const double x = uniform_unit(engine);
    // x lies in [0, 1): an index is taken only when the draw falls inside its own share, so an
    // index of weight 0 is never drawn.
    for (std::size_t i = 0; i + 1 < cumulative.size(); ++i)
        if (x < cumulative[i]) return i;
    return cumulative.size() - 1;
}

} // namespace Arvane3
