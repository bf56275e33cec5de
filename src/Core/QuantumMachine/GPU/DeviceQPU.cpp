// Device choice, slices, slice tables and the zero state of the GPU state.
#include "Core/QuantumMachine/GPU/DeviceQPU.h"

#include "Core/Utilities/Random.h"
#include "Core/QuantumMachine/GPU/GPUUsedTable.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Arvane3 {

// Buffers ------------------------------------------------------------------------------------

DeviceQPU::DeviceBuffer::DeviceBuffer(DeviceRuntime &runtime, std::size_t bytes)
    : owner(&runtime), ptr(runtime.allocate(bytes)) {}

DeviceQPU::DeviceBuffer::DeviceBuffer(DeviceBuffer &&other) noexcept : owner(other.owner), ptr(other.ptr) {
    other.owner = nullptr;
    other.ptr = nullptr;
}

DeviceQPU::DeviceBuffer &DeviceQPU::DeviceBuffer::operator=(DeviceBuffer &&other) noexcept {
    if (this != &other) {
        if (owner != nullptr) owner->release(ptr);
        owner = other.owner;
        ptr = other.ptr;
        other.owner = nullptr;
        other.ptr = nullptr;
    }
    return *this;
}

DeviceQPU::DeviceBuffer::~DeviceBuffer() {
    if (owner != nullptr) owner->release(ptr);
}

// Construction -------------------------------------------------------------------------------

DeviceQPU::DeviceQPU() : DeviceQPU(default_device_runtime()) {}

DeviceQPU::DeviceQPU(std::shared_ptr<DeviceRuntime> rt) : runtime(std::move(rt)) {
    device_count = runtime->device_count();
}

namespace {

/// Holds off the cancellation of the calling thread for its life (see release_devices).
struct CancelHeldOff {
    int before = PTHREAD_CANCEL_ENABLE;
    CancelHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before); }
    ~CancelHeldOff() { pthread_setcancelstate(before, &before); }
    CancelHeldOff(const CancelHeldOff &) = delete;
    CancelHeldOff &operator=(const CancelHeldOff &) = delete;
};

} // namespace

DeviceQPU::~DeviceQPU() {
    // A destructor lets no unwinding out: a cancellation of this thread waits until the devices
    // are given back and the table detached, and is acted upon at its next cancellation point.
    const CancelHeldOff whole;
    release_devices();
    if (attached_in != 0 && attached_in == getpid()) GpuUsedTable::instance().detach();
}

void DeviceQPU::release_devices() noexcept {
    // Lets no unwinding out either, and leaves nothing half released: a cancellation is acted
    // upon after it.
    const CancelHeldOff whole;
    try {
        disable_peer_access();
    } catch (...) {
    }
    free_devices();
    // A copy of this state inherited through fork() gives nothing back: the devices are the
    // parent's.
    if (attached_in == getpid()) GpuUsedTable::instance().give_back(held_slots);
    held.clear();
    held_slots.clear();
    funs_registered = false;
}

void DeviceQPU::free_devices() {
    for (auto &record : devices) {
        try {
            runtime->set_device(record->id);
            if (record->stream != nullptr) runtime->destroy_stream(record->stream);
        } catch (...) {
            // Freeing goes on for the other devices; the buffers below release themselves.
        }
    }
    devices.clear();
}

// Allocation ---------------------------------------------------------------------------------

bool DeviceQPU::alloc(std::uint64_t count) {
    if (count == 0) return false;
    if (device_count <= 0) throw std::runtime_error("can't find gpu.");
    GpuUsedTable &table = GpuUsedTable::instance();
    // The slots of the table stand for devices by identity, the same in every process whatever
    // numbers its visible-device selection gives them.
    if (identities.empty())
        for (int id = 0; id < device_count; ++id) identities.push_back(runtime->device_identity(id));
    if (attached_in != getpid()) {
        table.attach();
        attached_in = getpid();
    }
    std::vector<int> slot_of;
    auto lock = table.lock_with_free_slot(identities, slot_of);

    // Plan in whole amplitudes, as the slices are allocated, so that a plan that fits is one
    // the allocation below can carry out.
    auto usable = [](const device_candidate &c) -> std::uint64_t {
        return c.free_bytes > reserved_memory ? (c.free_bytes - reserved_memory) / sizeof(cplx) : 0;
    };
    std::uint64_t need = 0;
    // When the free devices cannot hold the state, the devices of holders that are gone are
    // given back and the free devices looked at again.
    for (int look = 0; look < 2; ++look) {
        if (look == 1 && table.reclaim_abandoned() == 0) break;
        candidates.clear();
        for (int id : table.free_devices(slot_of)) {
            runtime->set_device(id);
            device_candidate c{id, 0, 0};
            runtime->mem_get_info(c.free_bytes, c.total_bytes);
            candidates.push_back(c);
        }
        need = count;
        for (const auto &c : candidates) need -= std::min(need, usable(c));
        if (need == 0) break;
    }
    if (need > 0) return false;
    const std::vector<device_candidate> use = devices_to_use(count);

    try {
        std::uint64_t remaining = count;
        for (const auto &c : use) {
            if (remaining == 0) break;
            const std::uint64_t size = std::min(usable(c), remaining);
            if (size == 0) continue;
            table.take(slot_of[std::size_t(c.id)]);
            held.push_back(c.id);
            held_slots.push_back(slot_of[std::size_t(c.id)]);
            runtime->set_device(c.id);
            auto record = std::make_unique<DeviceRecord>();
            record->id = c.id;
            record->size = size;
            record->offset = devices.empty() ? 0 : devices.back()->offset + devices.back()->size;
            record->stream = runtime->create_stream();
            devices.push_back(std::move(record));
            DeviceRecord &r = *devices.back();
            // Every fill and copy goes on the device's own stream, the one its kernels run on.
            r.state = DeviceBuffer(*runtime, size * sizeof(cplx));
            runtime->fill_zero(r.state.get(), size * sizeof(cplx), r.stream);
            r.matrix = DeviceBuffer(*runtime, matrix_buffer_size * sizeof(cplx));
            runtime->fill_zero(r.matrix.get(), matrix_buffer_size * sizeof(cplx), r.stream);
            r.qubits = DeviceBuffer(*runtime, qubit_buffer_size * sizeof(std::uint64_t));
            runtime->fill_zero(r.qubits.get(), qubit_buffer_size * sizeof(std::uint64_t), r.stream);
            remaining -= size;
        }
        make_slice_tables();
    } catch (...) {
        // Nothing stays taken when the allocation fails half-way.
        lock.reset();
        release_devices();
        throw;
    }
    lock.reset();
    try {
        enable_peer_access();
    } catch (...) {
        // A split state cannot run without peer access: the devices go back with everything on
        // them (and any access already enabled ends).
        release_devices();
        throw;
    }
    return true;
}

void DeviceQPU::make_slice_tables() {
    const std::size_t n = devices.size();
    for (auto &record : devices) {
        runtime->set_device(record->id);
        record->table = DeviceBuffer(*runtime, n * sizeof(QCuda::device_data_ptr));
        auto *base = static_cast<QCuda::device_data_ptr *>(record->table.get());
        std::vector<QCuda::device_data_ptr> entries(n);
        for (std::size_t l = 0; l < n; ++l)
            entries[l] = {devices[l]->size, devices[l]->offset, devices[l]->slice(), l + 1 < n ? base + l + 1 : nullptr};
        runtime->copy_to_device_async(base, entries.data(), n * sizeof(QCuda::device_data_ptr), record->stream);
    }
}

std::vector<DeviceQPU::device_candidate> DeviceQPU::devices_to_use(std::uint64_t count) {
    auto usable = [](const device_candidate &c) -> std::uint64_t {
        return c.free_bytes > reserved_memory ? (c.free_bytes - reserved_memory) / sizeof(cplx) : 0;
    };
    // The devices the greedy walk takes.
    std::vector<int> used;
    std::uint64_t remaining = count;
    for (const auto &c : candidates) {
        if (remaining == 0) break;
        const std::uint64_t size = std::min(usable(c), remaining);
        if (size == 0) continue;
        used.push_back(c.id);
        remaining -= size;
    }
    // The kernels of a split state read and write the other devices' slices directly, which
    // needs peer access both ways between every two of them. Without it the state stays on one
    // device that can hold it all, or is refused.
    for (std::size_t j = 0; j < used.size(); ++j) {
        for (std::size_t k = j + 1; k < used.size(); ++k) {
            const int a = used[j], b = used[k];
            if (runtime->can_access_peer(a, b) && runtime->can_access_peer(b, a)) continue;
            for (const auto &c : candidates)
                if (usable(c) >= count) return {c};
            throw std::runtime_error("memory out of range: the state needs devices " + std::to_string(a) + " and " +
                                     std::to_string(b) +
                                     " together, and they have no peer access to each other's memory");
        }
    }
    return candidates;
}

namespace {

/// For each pair j < k of the devices that can reach each other: make held[j] current and
/// change its access to held[k], then the same from held[k] to held[j].
template <class Change>
void for_each_peer_pair(DeviceRuntime &runtime, const std::vector<std::unique_ptr<DeviceQPU::DeviceRecord>> &devices,
                        Change change) {
    for (std::size_t j = 0; j < devices.size(); ++j) {
        for (std::size_t k = j + 1; k < devices.size(); ++k) {
            const int a = devices[j]->id, b = devices[k]->id;
            if (!runtime.can_access_peer(a, b)) continue;
            runtime.set_device(a);
            change(b);
            runtime.set_device(b);
            change(a);
        }
    }
}

} // namespace

void DeviceQPU::enable_peer_access() {
    for_each_peer_pair(*runtime, devices, [this](int peer) { runtime->enable_peer_access(peer); });
}

void DeviceQPU::disable_peer_access() {
    for_each_peer_pair(*runtime, devices, [this](int peer) { runtime->disable_peer_access(peer); });
}

// The zero state -----------------------------------------------------------------------------

void DeviceQPU::init_state(std::uint64_t n) {
    if (n >= 64) throw std::runtime_error("memory out of range");
    if (n == qubits && !devices.empty()) {
        reset_state();
        set_up_zero_state();
        return;
    }
    // A new qubit count: the devices held so far are given back and chosen afresh.
    release_devices();
    qubits = n;
    amplitudes = std::uint64_t(1) << n;
    try {
        if (!alloc(amplitudes)) throw std::runtime_error("memory out of range");
        set_up_zero_state();
    } catch (...) {
        // A set-up that fails gives back all it took and leaves the state as if never set up, so
        // that the next call starts afresh rather than reusing what is left.
        release_devices();
        qubits = 0;
        amplitudes = 0;
        candidates.clear();
        throw;
    }
}

void DeviceQPU::set_up_zero_state() {
    const QCuda::cplx_t one{1.0, 0.0};
    DeviceRecord &first = *devices.front();
    runtime->set_device(first.id);
    runtime->copy_to_device_async(first.slice(), &one, sizeof(one), first.stream);
    if (!funs_registered) funs_registered = register_gate_funs();
    // The kernels of a split state reach every slice: every device's fills and copies are done
    // before the first gate is launched on any of them.
    synchronize_all();
}

void DeviceQPU::reset_state() {
    for (auto &record : devices) {
        runtime->set_device(record->id);
        runtime->fill_zero(record->state.get(), record->size * sizeof(cplx), record->stream);
    }
}

void DeviceQPU::get_state(std::vector<cplx> &host) {
    std::uint64_t total = 0;
    for (auto &record : devices) total += record->size;
    host.resize(total);
    for (auto &record : devices) {
        runtime->set_device(record->id);
        runtime->copy_to_host(host.data() + record->offset, record->state.get(), record->size * sizeof(cplx),
                              record->stream);
    }
}

// Measurement --------------------------------------------------------------------------------

bool DeviceQPU::measure(std::size_t q) {
    // A qubit at or above the count has no amplitudes to measure.
    if (devices.empty() || q >= qubits) throw std::runtime_error("qubit measure error.");
    // The first device whose running total of amplitudes reaches 2^q; any device reaches every
    // slice through its table.
    std::size_t chosen = 0;
    std::uint64_t total = 0;
    const std::uint64_t reach = std::uint64_t(1) << q;
    for (; chosen < devices.size(); ++chosen) {
        total += devices[chosen]->size;
        if (total >= reach) break;
    }
    DeviceRecord &r = *devices[chosen];
    const bool multi = devices.size() > 1;
    const std::uint64_t groups = amplitudes / 2;
    runtime->set_device(r.id);
    r.measure_fun->set_qubits({q}, 1, *runtime, r.stream);
    const double p0 = r.measure_fun->probability(groups, multi, *runtime, r.stream);
    runtime->synchronize(r.stream);

    const bool one = measured_one(p0, uniform_real(0.0, 1.0));
    const double scale = one ? 1.0 / std::sqrt(1.0 - p0) : 1.0 / std::sqrt(p0);

    r.normlize_fun->set_outcome(scale, one);
    r.normlize_fun->set_qubits({q}, 1, *runtime, r.stream);
    r.normlize_fun->apply(groups, multi, *runtime, r.stream);
    runtime->synchronize(r.stream);
    return one;
}

bool DeviceQPU::amplitudes_finite() {
    if (devices.empty() || qubits == 0) return true;
    // The device a measurement of qubit 0 reduces on; it reaches every slice through its table.
    DeviceRecord &r = *devices.front();
    runtime->set_device(r.id);
    r.measure_fun->set_qubits({0}, 1, *runtime, r.stream);
    const double weight = r.measure_fun->probability(amplitudes / 2, devices.size() > 1, *runtime, r.stream);
    runtime->synchronize(r.stream);
    return std::isfinite(weight);
}

void DeviceQPU::wait_quietly() noexcept {
    for (auto &record : devices) {
        try {
            runtime->set_device(record->id);
            runtime->synchronize(record->stream);
        } catch (...) {
            // The failure being raised is the one to report.
        }
    }
}

void DeviceQPU::synchronize_all() {
    for (auto &record : devices) {
        runtime->set_device(record->id);
        runtime->synchronize(record->stream);
    }
}

} // namespace Arvane3
