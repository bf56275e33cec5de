// The device runtime of a build without device code: it reports no device (and that the build
// has no device code), so the GPU state stops at "can't find gpu." before it touches anything.
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#ifndef TESSEL_HAVE_CUDA

#include <stdexcept>

namespace Arvane3 {

namespace {

class NoDevices : public DeviceRuntime {
public:
    int device_count() override { return 0; }
    Availability availability() override { return Availability::NoDeviceCode; }
    void set_device(int) override { fail(); }
    DeviceIdentity device_identity(int) override { fail(); }
    void mem_get_info(std::uint64_t &, std::uint64_t &) override { fail(); }
    stream_type create_stream() override { fail(); }
    void destroy_stream(stream_type) override { fail(); }
    void synchronize(stream_type) override { fail(); }
    void *allocate(std::size_t) override { fail(); }
    void release(void *) noexcept override {}
    void fill_zero(void *, std::size_t, stream_type) override { fail(); }
    void copy_to_host(void *, const void *, std::size_t, stream_type) override { fail(); }
    void copy_to_device_async(void *, const void *, std::size_t, stream_type) override { fail(); }
    bool can_access_peer(int, int) override { fail(); }
    void enable_peer_access(int) override { fail(); }
    void disable_peer_access(int) override { fail(); }
    void launch(QCuda::FunKind, const QCuda::FunData &, QCuda::LaunchGeometry, std::uint64_t, std::uint64_t,
                std::uint64_t, bool, stream_type) override {
        fail();
    }
    void check_launch() override { fail(); }
    double measure_probability(const QCuda::FunData &, std::uint64_t, bool, stream_type) override { fail(); }
    void collapse(const QCuda::FunData &, std::uint64_t, bool, stream_type) override { fail(); }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("can't find gpu."); }
};

} // namespace

std::shared_ptr<DeviceRuntime> platform_device_runtime() { return std::make_shared<NoDevices>(); }

} // namespace Arvane3

#endif
