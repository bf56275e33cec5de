#include "Core/QuantumCircuit/QuantumRegister.h"

#include "Core/Utilities/Error.h"
#include "Core/Utilities/ForkSafe.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Arvane3 {

namespace {

// Numbers the registers built without a name. Circuits (and their registers) are built on
// several threads at once, so the counter is atomic.
std::atomic<std::uint64_t> register_counter{0};

struct UniqueNameCounters {
    // Every circuit made takes it: held across a fork, so that a child never waits for it.
    ForkSafeMutex mutex;
    // Each count is the two's-complement bit pattern of a signed 32-bit value, kept unsigned
    // so that stepping past 2147483647 wraps to -2147483648 without signed overflow.
    std::map<std::string, std::uint32_t> counts;
};

UniqueNameCounters &unique_name_counters() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static UniqueNameCounters &counters = *new UniqueNameCounters;
    return counters;
}

// Built while the library is loaded (ForkSafe.h).
[[maybe_unused]] const bool counters_built = (unique_name_counters(), true);

} // namespace

std::string detail::unique_name_text(const std::string &base, std::uint32_t count_bits) {
    const std::int64_t value = count_bits < 0x80000000u
                                   ? static_cast<std::int64_t>(count_bits)
                                   : static_cast<std::int64_t>(count_bits) - (std::int64_t{1} << 32);
    return base + "_" + std::to_string(value);
}

std::string make_unique_name(const std::string &base) {
    auto &counters = unique_name_counters();
    const std::lock_guard<ForkSafeMutex> lock(counters.mutex);
    std::uint32_t &count = counters.counts[base];
    const std::uint32_t current = count;
    count = current + 1u;
    return detail::unique_name_text(base, current);
}

QuantumRegister::QuantumRegister(int qubit_count, std::string register_name,
                                 std::vector<std::uint64_t> register_qubits) {
    if (!register_qubits.empty() &&
        static_cast<std::int64_t>(register_qubits.size()) != static_cast<std::int64_t>(qubit_count)) {
        ARVANE_ERROR_AND_THROW_AT("QuantumRegister", 107, std::runtime_error, "error number of qubits provided.");
    }
    name = std::move(register_name);
    size = static_cast<std::uint64_t>(static_cast<std::int64_t>(qubit_count));
    if (name.empty()) {
        name = "QuantumRegister" + std::to_string(register_counter.fetch_add(1));
    }
    if (register_qubits.empty()) {
        // A negative count gives no qubits.
        for (int q = 0; q < qubit_count; ++q) qubits.push_back(static_cast<std::uint64_t>(q));
    } else {
        qubits = std::move(register_qubits);
    }
}

} // namespace Arvane3
