#pragma once
// Helpers of the GPU backend tests: emulated devices of a given capacity, loading and reading
// the device state, random states, and the CPU simulator as the reference.
//
// Every test program uses its own GPU_USED block (a name with the process id, removed at exit),
// so parallel runs neither collide nor leave blocks behind.
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace gpu_test {

using namespace Arvane3;
using C = std::complex<double>;
using Vec = std::vector<C>;
using Qubits = std::vector<std::size_t>;

/// Free bytes of a device that can hold exactly `amplitudes` amplitudes above the reserve.
inline std::uint64_t holding(std::uint64_t amplitudes, std::uint64_t extra_bytes = 0) {
    return DeviceQPU::reserved_memory + 16 * amplitudes + extra_bytes;
}

/// Emulated devices holding the given numbers of amplitudes.
inline std::shared_ptr<EmulatedDevices> devices_holding(const std::vector<std::uint64_t> &amplitudes) {
    std::vector<std::uint64_t> free_bytes;
    for (auto a : amplitudes) free_bytes.push_back(holding(a));
    return std::make_shared<EmulatedDevices>(free_bytes);
}

/// Writes `state` into the slices of an initialised device state, each on its device's stream,
/// and waits for every device (a gate on one device reads the other slices).
inline void load_state(DeviceQPU &qpu, const Vec &state) {
    ASSERT_EQ(state.size(), qpu.amplitude_count());
    for (const auto &r : qpu.records()) {
        qpu.get_runtime().set_device(r->id);
        qpu.get_runtime().copy_to_device_async(r->state.get(), state.data() + r->offset, r->size * sizeof(C),
                                               r->stream);
    }
    for (const auto &r : qpu.records()) {
        qpu.get_runtime().set_device(r->id);
        qpu.get_runtime().synchronize(r->stream);
    }
}

inline Vec read_state(DeviceQPU &qpu) {
    Vec host;
    qpu.get_state(host);
    return host;
}

inline Vec random_vector(std::size_t size, std::mt19937_64 &rng) {
    std::normal_distribution<double> normal;
    Vec v(size);
    for (auto &x : v) x = C(normal(rng), normal(rng));
    return v;
}

inline double max_difference(const Vec &a, const Vec &b) {
    if (a.size() != b.size()) return 1e300;
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

/// The name prefix of this test program's GPU_USED blocks, and the name of its block for the
/// current user.
const std::string &block_prefix();
const std::string &block_name();

/// Removes the block `name` and its companion.
void unlink_blocks(const std::string &name);

/// Removes the test block (nothing may be attached), so the next state starts on a new, zeroed
/// one.
void use_fresh_block();

/// Block fields read through a fresh mapping of the test block (not the process's attachment).
struct BlockSnapshot {
    std::int32_t free_slots;
    std::uint8_t table_filled;
    std::int64_t attached;
    std::int32_t slot[32];
};
BlockSnapshot snapshot();

/// The block lists devices 0 to count - 1 as free, and `attached` attachments.
void expect_every_device_free(int count, std::int64_t attached);

} // namespace gpu_test
