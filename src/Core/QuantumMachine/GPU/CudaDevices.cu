// The device runtime over the CUDA runtime API, and the gate kernels: one template per functor
// class, in a one-device and a multi-device variant, each thread applying the functor to one
// group. Built only when the CUDA toolkit is present.
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <cuda_runtime.h>
#include <thrust/execution_policy.h>
#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

#include <cstring>
#include <stdexcept>

namespace Arvane3 {

namespace {

using QCuda::u64;

/// Raises a failed call's text. The thread's last error is cleared first: every failure is raised
/// where it happens, so the status read after a launch reports that launch's failure only.
void check(cudaError_t code) {
    if (code != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(cudaGetErrorString(code));
    }
}

/// One thread per group g < groups. Every device of a split state runs all groups' threads and
/// applies the groups whose base index its own slice holds; the argument ranges
/// (group_offset, group_count) are informational only.
template <class F, bool Multi>
__device__ void run_thread(const F &functor, u64 groups) {
    const u64 g = u64(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g < groups) QCuda::run_group<F, Multi>(functor, g);
}

template <class F>
__global__ void exec_gate_kernel(F functor, u64 groups, u64, u64) {
    run_thread<F, false>(functor, groups);
}

template <class F>
__global__ void exec_gate_kernel_multi(F functor, u64 groups, u64, u64) {
    run_thread<F, true>(functor, groups);
}

/// |a|^2 at the base index of group g, for the reduction of a measurement.
template <bool Multi>
struct ProbabilityOp {
    QCuda::MeasureFun f;
    __device__ double operator()(u64 g) const { return f.template probability<Multi>(g); }
};

template <bool Multi>
struct CollapseOp {
    QCuda::NormlizeFun f;
    __device__ void operator()(u64 g) const { QCuda::collapse_group<Multi>(f, g); }
};

cudaStream_t as_stream(DeviceRuntime::stream_type s) { return static_cast<cudaStream_t>(s); }

class CudaDevices : public DeviceRuntime {
public:
    int device_count() override {
        int count = 0;
        const cudaError_t code = cudaGetDeviceCount(&count);
        // No device, or no driver to reach one: there is no GPU to use.
        if (code == cudaErrorNoDevice || code == cudaErrorInsufficientDriver) {
            (void)cudaGetLastError();
            return 0;
        }
        check(code);
        return count;
    }
    Availability availability() override {
        int count = 0;
        const cudaError_t code = cudaGetDeviceCount(&count);
        if (code == cudaSuccess) return count > 0 ? Availability::Usable : Availability::NoDevice;
        (void)cudaGetLastError();
        if (code == cudaErrorNoDevice) return Availability::NoDevice;
        if (code == cudaErrorInsufficientDriver) {
            // No driver at all reports version 0: then there is simply no device to reach.
            int driver = 0;
            if (cudaDriverGetVersion(&driver) != cudaSuccess) (void)cudaGetLastError();
            return driver == 0 ? Availability::NoDevice : Availability::DriverTooOld;
        }
        check(code);
        return Availability::NoDevice;
    }
    void set_device(int id) override { check(cudaSetDevice(id)); }
    DeviceIdentity device_identity(int id) override {
        // The UUID names a device (or a partition of one) alike whatever devices a process sees.
        cudaDeviceProp prop{};
        check(cudaGetDeviceProperties(&prop, id));
        DeviceIdentity identity{};
        static_assert(sizeof(prop.uuid.bytes) == sizeof(DeviceIdentity), "a UUID is 16 bytes");
        std::memcpy(identity.data(), prop.uuid.bytes, identity.size());
        return identity;
    }
    void mem_get_info(std::uint64_t &free_bytes, std::uint64_t &total_bytes) override {
        size_t f = 0, t = 0;
        check(cudaMemGetInfo(&f, &t));
        free_bytes = f;
        total_bytes = t;
    }
    stream_type create_stream() override {
        cudaStream_t s = nullptr;
        check(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
        return s;
    }
    void destroy_stream(stream_type s) override { check(cudaStreamDestroy(as_stream(s))); }
    void synchronize(stream_type s) override { check(cudaStreamSynchronize(as_stream(s))); }
    void *allocate(std::size_t bytes) override {
        void *p = nullptr;
        check(cudaMalloc(&p, bytes));
        return p;
    }
    void release(void *p) noexcept override {
        // A failure here is not raised; it is cleared so that the next launch's status read does
        // not report it as the launch's.
        if (cudaFree(p) != cudaSuccess) (void)cudaGetLastError();
    }
    void fill_zero(void *dst, std::size_t bytes, stream_type s) override {
        check(cudaMemsetAsync(dst, 0, bytes, as_stream(s)));
    }
    void copy_to_host(void *dst, const void *src, std::size_t bytes, stream_type s) override {
        check(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, as_stream(s)));
        check(cudaStreamSynchronize(as_stream(s)));
    }
    void copy_to_device_async(void *dst, const void *src, std::size_t bytes, stream_type s) override {
        check(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, as_stream(s)));
    }
    bool can_access_peer(int device, int peer) override {
        int can = 0;
        check(cudaDeviceCanAccessPeer(&can, device, peer));
        return can != 0;
    }
    void enable_peer_access(int peer) override {
        const cudaError_t code = cudaDeviceEnablePeerAccess(peer, 0);
        if (code == cudaErrorPeerAccessAlreadyEnabled) {
            (void)cudaGetLastError();
            return;
        }
        check(code);
    }
    void disable_peer_access(int peer) override {
        const cudaError_t code = cudaDeviceDisablePeerAccess(peer);
        if (code == cudaErrorPeerAccessNotEnabled) {
            (void)cudaGetLastError();
            return;
        }
        check(code);
    }
    void launch(QCuda::FunKind kind, const QCuda::FunData &data, QCuda::LaunchGeometry geometry, u64 groups,
                u64 group_offset, u64 group_count, bool multi, stream_type s) override {
        const dim3 grid(unsigned(geometry.blocks)), block(unsigned(geometry.threads));
        const bool known = QCuda::visit_gate_fun(kind, [&](auto tag) {
            using F = typename decltype(tag)::type;
            F f;
            f.d = data;
            if (multi) exec_gate_kernel_multi<F><<<grid, block, 0, as_stream(s)>>>(f, groups, group_offset, group_count);
            else exec_gate_kernel<F><<<grid, block, 0, as_stream(s)>>>(f, groups, group_offset, group_count);
        });
        if (!known) throw std::runtime_error("gate type");
    }
    // A launch reports no kernel image for the device, an invalid configuration or too few
    // resources in the thread's last error, not at the stream's synchronisation.
    void check_launch() override { check(cudaGetLastError()); }
    double measure_probability(const QCuda::FunData &data, u64 count, bool multi, stream_type s) override {
        QCuda::MeasureFun f;
        f.d = data;
        const auto first = thrust::counting_iterator<u64>(0), last = first + count;
        const auto policy = thrust::cuda::par.on(as_stream(s));
        if (multi) return thrust::transform_reduce(policy, first, last, ProbabilityOp<true>{f}, 0.0, thrust::plus<double>());
        return thrust::transform_reduce(policy, first, last, ProbabilityOp<false>{f}, 0.0, thrust::plus<double>());
    }
    void collapse(const QCuda::FunData &data, u64 count, bool multi, stream_type s) override {
        QCuda::NormlizeFun f;
        f.d = data;
        const auto first = thrust::counting_iterator<u64>(0);
        const auto policy = thrust::cuda::par.on(as_stream(s));
        if (multi) thrust::for_each_n(policy, first, count, CollapseOp<true>{f});
        else thrust::for_each_n(policy, first, count, CollapseOp<false>{f});
    }
};

} // namespace

std::shared_ptr<DeviceRuntime> platform_device_runtime() { return std::make_shared<CudaDevices>(); }

} // namespace Arvane3
