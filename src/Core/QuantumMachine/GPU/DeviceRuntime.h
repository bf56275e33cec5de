#pragma once
// The device services that the GPU state needs, behind one interface: the CUDA runtime when the
// build has device code and the machine has a device, or host-emulated devices (tests). The
// state's partition, functor set-up and dispatch are written once against this interface.
//
// Like the CUDA runtime, operations act on the current device (set_device). Every failure is
// thrown as std::runtime_error carrying the runtime's error text.
//
// Work on a stream is ordered only against other work on that stream: fills, copies and kernels
// of one device go on its own stream, and the host synchronises that stream (or reads through
// copy_to_host on it) before it relies on their effect. A null stream is the legacy default
// stream, which is not ordered against the non-blocking streams of create_stream().
#include "Core/QuantumMachine/GPU/DeviceFunctors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace Arvane3 {

/// What names one device alike in every process of the machine, whatever device number the
/// process's visible-device selection gives it (16 bytes, zero-padded).
using DeviceIdentity = std::array<unsigned char, 16>;

class DeviceRuntime {
public:
    using stream_type = void *;

    virtual ~DeviceRuntime() = default;

    /// Why a runtime offers no device.
    enum class Availability {
        Usable,         // at least one device
        NoDevice,       // the runtime works but finds no device (or no driver at all)
        DriverTooOld,   // a driver is installed, older than the runtime this build needs
        NoDeviceCode,   // the build has no device code
    };

    /// Number of usable devices; 0 when there is none or no driver to reach one.
    virtual int device_count() = 0;
    /// Whether there is a device, and if not, why not.
    virtual Availability availability() { return device_count() > 0 ? Availability::Usable : Availability::NoDevice; }
    virtual void set_device(int id) = 0;
    /// The identity of device `id` (its UUID, or its PCI bus id).
    virtual DeviceIdentity device_identity(int id) = 0;
    /// Free and total bytes of the current device.
    virtual void mem_get_info(std::uint64_t &free_bytes, std::uint64_t &total_bytes) = 0;

    /// A non-blocking stream of the current device.
    virtual stream_type create_stream() = 0;
    virtual void destroy_stream(stream_type stream) = 0;
    virtual void synchronize(stream_type stream) = 0;

    /// Device memory of the current device (contents undefined); release() accepts memory of any
    /// device and never throws.
    virtual void *allocate(std::size_t bytes) = 0;
    virtual void release(void *ptr) noexcept = 0;
    /// Zero fill ordered on `stream` (asynchronous to the host).
    virtual void fill_zero(void *dst, std::size_t bytes, stream_type stream) = 0;
    /// Device-to-host copy ordered on `stream`: it follows the work queued there before it, and
    /// returns when the data is on the host.
    virtual void copy_to_host(void *dst, const void *src, std::size_t bytes, stream_type stream) = 0;
    /// Host-to-device copy ordered on `stream`; the source may be reused once the call returns.
    virtual void copy_to_device_async(void *dst, const void *src, std::size_t bytes, stream_type stream) = 0;

    virtual bool can_access_peer(int device, int peer) = 0;
    /// Lets the current device reach `peer`'s memory; enabling twice is not an error.
    virtual void enable_peer_access(int peer) = 0;
    /// Ends that access; ending an access that is not enabled is not an error.
    virtual void disable_peer_access(int peer) = 0;

    /// Launches the gate kernel of functor class `kind` on `stream`: the one-device variant, or
    /// the variant for a state split over several devices when `multi`. The arguments are the
    /// functor (by value), the group count, the device's first group and its group count.
    virtual void launch(QCuda::FunKind kind, const QCuda::FunData &functor, QCuda::LaunchGeometry geometry,
                        std::uint64_t groups, std::uint64_t group_offset, std::uint64_t group_count, bool multi,
                        stream_type stream) = 0;
    /// Reads and clears the status of the last launch of this thread: a launch reports a failure
    /// (no code for the device, an invalid configuration, too few resources) there and not at a
    /// later synchronisation, so every launch is followed by this call. Throws the error text.
    virtual void check_launch() = 0;

    /// The sum of the measurement functor over groups 0 to count - 1 (the probability of outcome
    /// 0), reduced on the current device on `stream`.
    virtual double measure_probability(const QCuda::FunData &functor, std::uint64_t count, bool multi,
                                       stream_type stream) = 0;
    /// The collapse functor over groups 0 to count - 1 on the current device, on `stream`.
    virtual void collapse(const QCuda::FunData &functor, std::uint64_t count, bool multi, stream_type stream) = 0;
};

/// The runtime a new GPU state uses: the CUDA runtime when the build has device code, otherwise
/// a runtime without devices; or what the test hook below supplies.
std::shared_ptr<DeviceRuntime> default_device_runtime();
/// The platform's runtime (CUDA, or none).
std::shared_ptr<DeviceRuntime> platform_device_runtime();
/// Test hook: new GPU states take their runtime from `factory` (an empty one restores the
/// platform's).
void set_device_runtime_factory(std::function<std::shared_ptr<DeviceRuntime>()> factory);

} // namespace Arvane3
