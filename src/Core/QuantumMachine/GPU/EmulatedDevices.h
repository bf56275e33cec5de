#pragma once
// Devices emulated in host memory: each has a configured amount of free memory, its own
// allocations, streams and peer-access pairs, and runs the gate kernels by calling the same
// functor code that the device kernels call, thread by thread over the launch geometry. It lets
// the multi-device paths (uneven slices, slice tables, peer access) run without a GPU, and it
// records every launch and copy so tests can check what would have reached a device.
//
// It is as strict as a device where a kinder emulation would hide faults:
// - Work on a stream (fills, host-to-device copies, kernels, collapses) is queued and runs only
//   when that stream is synchronised or read from (copy_to_host, a reduction), in that stream's
//   order. Work on different streams, or on the legacy stream (null), is never ordered against
//   each other, so a fill that is not on the stream of the kernels after it lands late.
// - A launch that fails (an invalid configuration, an unknown kernel, or one made to fail with
//   fail_next_launch) runs nothing and throws nothing: the failure waits in the launch status
//   until check_launch() reads and clears it; a stream synchronisation does not report it.
// - Peer access can be switched off (set_peer_access_supported): then no pair of devices can
//   reach each other's memory, and a kernel that touches another device's slice fails.
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Arvane3 {

class EmulatedDevices : public DeviceRuntime {
public:
    struct Launch {
        int device;
        QCuda::FunKind kind;
        QCuda::LaunchGeometry geometry;
        std::uint64_t groups;
        std::uint64_t group_offset;
        std::uint64_t group_count;
        bool multi;
        QCuda::FunData functor;
    };

    /// One device per entry, each reporting that many free bytes before any allocation.
    explicit EmulatedDevices(std::vector<std::uint64_t> free_bytes);
    /// A process that sees only some devices of a machine that has one device per entry of
    /// `machine_free_bytes`: device d of this process is machine device `visible[d]`, as a
    /// visible-device selection orders them.
    EmulatedDevices(const std::vector<std::uint64_t> &machine_free_bytes, const std::vector<int> &visible);
    ~EmulatedDevices() override;

    int device_count() override { return int(devices.size()); }
    void set_device(int id) override;
    /// The PCI bus id of the device, "0000:<machine device + 1, two hex digits>:00.0".
    DeviceIdentity device_identity(int id) override;
    static std::string bus_id(int machine_device);
    void mem_get_info(std::uint64_t &free_bytes, std::uint64_t &total_bytes) override;
    stream_type create_stream() override;
    void destroy_stream(stream_type stream) override;
    void synchronize(stream_type stream) override;
    void *allocate(std::size_t bytes) override;
    void release(void *ptr) noexcept override;
    void fill_zero(void *dst, std::size_t bytes, stream_type stream) override;
    void copy_to_host(void *dst, const void *src, std::size_t bytes, stream_type stream) override;
    void copy_to_device_async(void *dst, const void *src, std::size_t bytes, stream_type stream) override;
    bool can_access_peer(int device, int peer) override;
    void enable_peer_access(int peer) override;
    void disable_peer_access(int peer) override;
    void launch(QCuda::FunKind kind, const QCuda::FunData &functor, QCuda::LaunchGeometry geometry,
                std::uint64_t groups, std::uint64_t group_offset, std::uint64_t group_count, bool multi,
                stream_type stream) override;
    void check_launch() override;
    double measure_probability(const QCuda::FunData &functor, std::uint64_t count, bool multi,
                               stream_type stream) override;
    void collapse(const QCuda::FunData &functor, std::uint64_t count, bool multi, stream_type stream) override;

    // Inspection by tests.
    const std::vector<Launch> &launches() const { return launch_log; }
    std::size_t async_copies() const { return async_copy_count; }
    /// Reductions and collapses run, per device.
    std::size_t measurements_on(int device) const { return measure_count.count(device) ? measure_count.at(device) : 0; }
    void clear_log();
    int current_device() const { return current; }
    std::size_t live_allocations() const { return allocations.size(); }
    std::size_t live_streams() const { return streams.size(); }
    const std::set<std::pair<int, int>> &peer_access() const { return peers; }
    /// The device whose memory holds `ptr`, or -1.
    int device_of(const void *ptr) const;
    /// Makes the n-th allocation from now on fail as an out-of-memory error (0: the next one).
    void fail_allocation_after(std::size_t n) { failing_allocation = long(n); }
    /// Makes the next launch (every launch from now on: `every`) fail with `error`, the runtime's
    /// text, reported by check_launch(), as on a device the build has no code for.
    void fail_next_launch(std::string error, bool every = false) {
        failing_launch = std::move(error);
        failing_every = every;
    }
    /// Whether pairs of distinct devices can reach each other's memory (true unless switched off).
    void set_peer_access_supported(bool supported) { peer_supported = supported; }
    /// Makes the next enable_peer_access() throw `error`, the runtime's text, enabling nothing (as
    /// a device that has run out of peer mappings does).
    void fail_next_peer_access(std::string error) { failing_peer_access = std::move(error); }
    /// What the availability check reports when there is no device.
    void set_availability(Availability a) { reported_availability = a; }
    Availability availability() override;
    /// Operations queued on `stream` and not yet run.
    std::size_t pending_on(stream_type stream) const;

private:
    struct Device {
        std::uint64_t free_bytes;
        std::uint64_t used_bytes = 0;
        int machine_device = 0;
    };
    struct Allocation {
        int device;
        std::size_t bytes;
    };
    void check_device() const;
    void check_range(const void *ptr, std::size_t bytes) const;
    /// What a kernel of this functor may touch: its buffers on the current device and, on a
    /// split state, every slice through peer access.
    void check_reach(const QCuda::FunData &functor, bool multi, stream_type stream) const;
    using Queue = std::deque<std::function<void()>>;
    /// The queue of `stream` (null: the current device's legacy stream).
    Queue &queue_of(stream_type stream);
    int device_of_stream(stream_type stream) const;
    /// Runs the queued work of `stream` in order.
    void drain(stream_type stream);
    static void drain(Queue &queue);

    std::vector<Device> devices;
    std::map<const unsigned char *, Allocation> allocations;
    struct Stream {
        int device;
        Queue queue;
    };
    std::map<stream_type, Stream> streams;
    std::map<int, Queue> legacy_streams;
    std::string failing_launch;
    bool failing_every = false;
    std::string launch_status;
    bool peer_supported = true;
    std::string failing_peer_access;
    Availability reported_availability = Availability::NoDevice;
    std::set<std::pair<int, int>> peers;
    std::vector<Launch> launch_log;
    std::size_t async_copy_count = 0;
    std::map<int, std::size_t> measure_count;
    int current = 0;
    int next_stream = 1;
    long failing_allocation = -1;
};

} // namespace Arvane3
