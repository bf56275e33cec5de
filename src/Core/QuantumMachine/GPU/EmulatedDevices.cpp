/*
 * Emulates the device runtime on the host for tests. Each device is a free-memory budget,
 * allocations are malloc blocks kept in a map ordered by address, and each stream is a queue of
 * closures that run only when the stream is synchronised, read through copy_to_host, or destroyed,
 * or when memory of its device is released. Launches and measurements first check that the
 * functor's buffers lie on the current device or on peers it has enabled, then run the functors'
 * group code on the host. The failure fields and the launch log let tests provoke errors and
 * inspect launches; a launch error waits in launch_status until check_launch.
 */
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Arvane3 {

// Each budget becomes a device whose machine number is its own index, with nothing used yet.
EmulatedDevices::EmulatedDevices(std::vector<std::uint64_t> free_bytes) {
    for (std::uint64_t f : free_bytes) devices.push_back(Device{f, 0, int(devices.size())});
}

// `visible` lists machine device numbers in the order this process sees them: with {2, 0}, id 0 is
// machine device 2 and id 1 is machine device 0. Any number outside the machine list throws.
EmulatedDevices::EmulatedDevices(const std::vector<std::uint64_t> &machine_free_bytes, const std::vector<int> &visible) {
    for (int m : visible) {
        if (m < 0 || m >= int(machine_free_bytes.size())) throw std::runtime_error("invalid device ordinal");
        devices.push_back(Device{machine_free_bytes[std::size_t(m)], 0, m});
    }
}

std::string EmulatedDevices::bus_id(int machine_device) {
    char text[16];
    // Example: machine device 0 gives "0000:01:00.0". The number is masked to one byte, so the
    // text never exceeds the 15 characters the buffer holds.
    std::snprintf(text, sizeof text, "0000:%02x:00.0", unsigned(machine_device + 1) & 0xffu);
    return text;
}

DeviceIdentity EmulatedDevices::device_identity(int id) {
    if (id < 0 || id >= int(devices.size())) throw std::runtime_error("invalid device ordinal");
    const std::string bus = bus_id(devices[std::size_t(id)].machine_device);
    DeviceIdentity identity{};
    // The identity is zero-filled and receives the text without its terminator, so it follows the
    // machine device and not the id.
    std::memcpy(identity.data(), bus.data(), std::min(bus.size(), identity.size()));
    return identity;
}

EmulatedDevices::~EmulatedDevices() {
    // Allocations never released are freed here; the map keys are the malloc'd pointers
    // themselves.
    for (auto &entry : allocations) std::free(const_cast<unsigned char *>(entry.first));
}

void EmulatedDevices::check_device() const {
    if (current < 0 || current >= int(devices.size())) throw std::runtime_error("invalid device ordinal");
}

void EmulatedDevices::set_device(int id) {
    if (id < 0 || id >= int(devices.size())) throw std::runtime_error("invalid device ordinal");
    current = id;
}

void EmulatedDevices::mem_get_info(std::uint64_t &free_bytes, std::uint64_t &total_bytes) {
    check_device();
    const Device &d = devices[size_t(current)];
    // Example: a budget of 1000 with 300 used reports 700 free and 1000 total.
    free_bytes = d.free_bytes - d.used_bytes;
    total_bytes = d.free_bytes;
}

DeviceRuntime::Availability EmulatedDevices::availability() {
    // With no devices, the reason is whatever the test stored in reported_availability.
    return devices.empty() ? reported_availability : Availability::Usable;
}

DeviceRuntime::stream_type EmulatedDevices::create_stream() {
    check_device();
    auto *handle = reinterpret_cast<stream_type>(std::uintptr_t(next_stream++));
    streams[handle] = Stream{current, {}};
    return handle;
}

EmulatedDevices::Queue &EmulatedDevices::queue_of(stream_type stream) {
    // A null stream means the current device's legacy queue, which operator[] creates on first
    // use.
    if (stream == nullptr) {
        check_device();
        return legacy_streams[current];
    }
    auto it = streams.find(stream);
    if (it == streams.end()) throw std::runtime_error("invalid resource handle");
    return it->second.queue;
}

int EmulatedDevices::device_of_stream(stream_type stream) const {
    if (stream == nullptr) return current;
    auto it = streams.find(stream);
    if (it == streams.end()) throw std::runtime_error("invalid resource handle");
    return it->second.device;
}

void EmulatedDevices::drain(Queue &queue) {
    // Each closure is popped before it runs, so a closure that throws is not run again by a later
    // drain.
    while (!queue.empty()) {
        auto work = std::move(queue.front());
        queue.pop_front();
        work();
    }
}

void EmulatedDevices::drain(stream_type stream) { drain(queue_of(stream)); }

// Unlike queue_of, this never creates a legacy queue and never throws.
std::size_t EmulatedDevices::pending_on(stream_type stream) const {
    if (stream == nullptr) {
        auto it = legacy_streams.find(current);
        return it == legacy_streams.end() ? 0 : it->second.size();
    }
    auto it = streams.find(stream);
    return it == streams.end() ? 0 : it->second.queue.size();
}

void EmulatedDevices::destroy_stream(stream_type stream) {
    auto it = streams.find(stream);
    if (it == streams.end()) throw std::runtime_error("invalid resource handle");
    // Work already queued still completes.
    Queue queue = std::move(it->second.queue);
    streams.erase(it);
    drain(queue);
}

void EmulatedDevices::synchronize(stream_type stream) { drain(stream); }

void *EmulatedDevices::allocate(std::size_t bytes) {
    check_device();
    Device &d = devices[size_t(current)];
    // failing_allocation counts successes before an injected failure: 2 lets two allocations pass
    // and fails the third. 0 fails the next one, and a negative value never fails. Any failure,
    // including exceeding the budget, sets it to -1 and so cancels a pending injection.
    if (failing_allocation == 0 || bytes > d.free_bytes - d.used_bytes) {
        failing_allocation = -1;
        throw std::runtime_error("out of memory");
    }
    if (failing_allocation > 0) --failing_allocation;
    // Fresh device memory holds garbage, not zeros: fill it with a pattern that shows when read.
    auto *p = static_cast<unsigned char *>(std::malloc(bytes == 0 ? 1 : bytes));
    if (p == nullptr) throw std::runtime_error("out of memory");
    std::memset(p, 0xff, bytes);
    allocations[p] = Allocation{current, bytes};
    d.used_bytes += bytes;
    return p;
}

void EmulatedDevices::release(void *ptr) noexcept {
    if (ptr == nullptr) return;
    auto it = allocations.find(static_cast<const unsigned char *>(ptr));
    // Pointers that allocate did not return are ignored.
    if (it == allocations.end()) return;
    // Freeing waits for the device's queued work, as freeing device memory does.
    try {
        // Errors from queued work are swallowed so this noexcept call still frees the block.
        for (auto &entry : streams)
            if (entry.second.device == it->second.device) drain(entry.second.queue);
        drain(legacy_streams[it->second.device]);
    } catch (...) {
    }
    devices[size_t(it->second.device)].used_bytes -= it->second.bytes;
    allocations.erase(it);
    std::free(ptr);
}

int EmulatedDevices::device_of(const void *ptr) const {
    const auto *p = static_cast<const unsigned char *>(ptr);
    // upper_bound returns the first block starting above p, so only the block before it can
    // contain p. Interior pointers therefore map to the owning device.
    auto it = allocations.upper_bound(p);
    if (it == allocations.begin()) return -1;
    --it;
    if (p >= it->first + it->second.bytes) return -1;
    return it->second.device;
}

void EmulatedDevices::check_range(const void *ptr, std::size_t bytes) const {
    const auto *p = static_cast<const unsigned char *>(ptr);
    auto it = allocations.upper_bound(p);
    if (it == allocations.begin()) throw std::runtime_error("invalid argument");
    --it;
    // A range that ends past its containing block is rejected, whichever device owns the block.
    if (p + bytes > it->first + it->second.bytes) throw std::runtime_error("invalid argument");
}

void EmulatedDevices::fill_zero(void *dst, std::size_t bytes, stream_type stream) {
    Queue &queue = queue_of(stream);
    check_range(dst, bytes);
    queue.push_back([dst, bytes] { std::memset(dst, 0, bytes); });
}

void EmulatedDevices::copy_to_host(void *dst, const void *src, std::size_t bytes, stream_type stream) {
    check_range(src, bytes);
    // Draining first makes the copy see every fill, copy or kernel queued on that stream.
    drain(stream);
    std::memcpy(dst, src, bytes);
}

void EmulatedDevices::copy_to_device_async(void *dst, const void *src, std::size_t bytes, stream_type stream) {
    Queue &queue = queue_of(stream);
    // The destination must be on the stream's device; a null stream counts as the current device.
    if (device_of(dst) != device_of_stream(stream)) throw std::runtime_error("invalid argument");
    check_range(dst, bytes);
    // The source is staged at the call, so the caller may reuse it at once.
    const auto *from = static_cast<const unsigned char *>(src);
    queue.push_back([dst, staged = std::vector<unsigned char>(from, from + bytes)] {
        std::memcpy(dst, staged.data(), staged.size());
    });
    ++async_copy_count;
}

bool EmulatedDevices::can_access_peer(int device, int peer) {
    if (device < 0 || peer < 0 || device >= int(devices.size()) || peer >= int(devices.size()))
        throw std::runtime_error("invalid device ordinal");
    // A device never has peer access to itself; otherwise access depends only on peer_supported.
    return device != peer && peer_supported;
}

void EmulatedDevices::enable_peer_access(int peer) {
    check_device();
    if (!can_access_peer(current, peer)) throw std::runtime_error("peer access is not supported between these two devices");
    // An injected failure is used up by one call, and the pair is not recorded.
    if (!failing_peer_access.empty()) {
        const std::string error = std::move(failing_peer_access);
        failing_peer_access.clear();
        throw std::runtime_error(error);
    }
    // Pairs are directed, as (accessor, owner), which is how check_reach looks them up.
    peers.insert({current, peer});
}

void EmulatedDevices::disable_peer_access(int peer) {
    check_device();
    peers.erase({current, peer});
}

void EmulatedDevices::clear_log() {
    launch_log.clear();
    async_copy_count = 0;
}

void EmulatedDevices::check_reach(const QCuda::FunData &functor, bool multi, stream_type stream) const {
    // The stream must be a created stream of the current device; a null stream is refused here.
    auto it = streams.find(stream);
    if (it == streams.end() || it->second.device != current) throw std::runtime_error("invalid resource handle");
    if (device_of(functor.matrix) != current || device_of(functor.qubits) != current)
        throw std::runtime_error("an illegal memory access was encountered");
    if (multi) {
        if (device_of(functor.device_table) != current)
            throw std::runtime_error("an illegal memory access was encountered");
        // The slice table is a linked list; each slice must be local or on a peer the current
        // device has enabled.
        for (const QCuda::device_data_ptr *e = functor.device_table; e != nullptr; e = e->next) {
            const int owner = device_of(e->data);
            if (owner != current && peers.count({current, owner}) == 0)
                throw std::runtime_error("an illegal memory access was encountered");
        }
    } else if (device_of(functor.state) != current) {
        throw std::runtime_error("an illegal memory access was encountered");
    }
}

double EmulatedDevices::measure_probability(const QCuda::FunData &functor, std::uint64_t count, bool multi,
                                            stream_type stream) {
    check_reach(functor, multi, stream);
    // The reduction follows the stream's queued work and returns its value to the host.
    drain(stream);
    // Both probability reductions and collapses are counted per device.
    ++measure_count[current];
    QCuda::MeasureFun f;
    f.d = functor;
    double sum = 0.0;
    // The sum is computed at call time, whereas collapse below only queues its work.
    for (std::uint64_t g = 0; g < count; ++g) sum += multi ? f.probability<true>(g) : f.probability<false>(g);
    return sum;
}

void EmulatedDevices::collapse(const QCuda::FunData &functor, std::uint64_t count, bool multi, stream_type stream) {
    check_reach(functor, multi, stream);
    ++measure_count[current];
    QCuda::NormlizeFun f;
    f.d = functor;
    // The collapse runs when the stream is drained, so its effect is visible only after
    // synchronize.
    queue_of(stream).push_back([f, count, multi] {
        for (std::uint64_t g = 0; g < count; ++g) {
            if (multi) QCuda::collapse_group<true>(f, g);
            else QCuda::collapse_group<false>(f, g);
        }
    });
}

void EmulatedDevices::launch(QCuda::FunKind kind, const QCuda::FunData &functor, QCuda::LaunchGeometry geometry,
                             std::uint64_t groups, std::uint64_t group_offset, std::uint64_t group_count, bool multi,
                             stream_type stream) {
    check_reach(functor, multi, stream);
    // A failed launch runs nothing; its error waits in the launch status (check_launch).
    if (!failing_launch.empty()) {
        launch_status = failing_launch;
        // With failing_every the same error is reported for every launch; otherwise only the next
        // launch fails.
        if (!failing_every) failing_launch.clear();
        return;
    }
    // Limits match CUDA's: at most 1024 threads per block and at least one block.
    if (geometry.threads == 0 || geometry.threads > 1024 || geometry.blocks == 0) {
        launch_status = "invalid configuration argument";
        return;
    }
    std::function<void()> kernel;
    // visit_gate_fun returns false for a kind with no functor class, which mirrors a missing
    // device function.
    const bool known = QCuda::visit_gate_fun(kind, [&](auto tag) {
        using F = typename decltype(tag)::type;
        F f;
        f.d = functor;
        kernel = [f, geometry, groups, multi] {
            for (std::uint64_t block = 0; block < geometry.blocks; ++block) {
                for (std::uint64_t thread = 0; thread < geometry.threads; ++thread) {
                    // The flat index is block times threads plus thread. With 3 blocks of 256 and
                    // 600 groups, indices 600 to 767 are skipped.
                    const std::uint64_t g = block * geometry.threads + thread;
                    if (g >= groups) continue;
                    if (multi) QCuda::run_group<F, true>(f, g);
                    else QCuda::run_group<F, false>(f, g);
                }
            }
        };
    });
    if (!known) {
        launch_status = "invalid device function";
        return;
    }
    // Only accepted launches are logged, and at launch time, before their kernel has run.
    launch_log.push_back(Launch{current, kind, geometry, groups, group_offset, group_count, multi, functor});
    queue_of(stream).push_back(std::move(kernel));
}

void EmulatedDevices::check_launch() {
    if (launch_status.empty()) return;
    // The status is cleared before the throw, so a second call returns normally.
    const std::string error = std::move(launch_status);
    launch_status.clear();
    throw std::runtime_error(error);
}

} // namespace Arvane3
