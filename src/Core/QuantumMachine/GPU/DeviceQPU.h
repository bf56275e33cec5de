#pragma once
// The state vector of one GPU simulator, split into contiguous slices over one or more devices.
//
// Devices are chosen through the user's table GPU_USED (GPUUsedTable.h): the free devices
// in ascending id order, each taking as much of the state as its free memory allows above a
// reserve of 300 MiB, so a second device is used only for what the first cannot hold. Every
// device gets a non-blocking stream, a matrix buffer of 1024 entries, a qubit buffer of 64, a
// copy of the table of all slices (so kernels reach every slice through peer access) and its own
// gate functors. Slice sizes are whole amplitudes, not necessarily powers of two.
//
// Gates are applied with one kernel launch per device; each group of amplitudes is applied by
// the device that holds its base index, so together the devices apply every group once.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"
#include "Core/QuantumMachine/GPU/FunGates.h"

#include <sys/types.h>

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Arvane3 {

class DeviceQPU {
public:
    using cplx = std::complex<double>;
    using qubit_list = std::vector<std::size_t>;

    static constexpr std::uint64_t qubit_buffer_size = QCuda::kQubitBufferEntries;
    static constexpr std::uint64_t matrix_buffer_size = QCuda::kMatrixBufferEntries;
    /// Bytes left free on every device.
    static constexpr std::uint64_t reserved_memory = 314572800;

    /// Device memory released through the runtime when dropped.
    class DeviceBuffer {
    public:
        DeviceBuffer() = default;
        DeviceBuffer(DeviceRuntime &runtime, std::size_t bytes);
        DeviceBuffer(DeviceBuffer &&other) noexcept;
        DeviceBuffer &operator=(DeviceBuffer &&other) noexcept;
        ~DeviceBuffer();
        void *get() const { return ptr; }

    private:
        DeviceRuntime *owner = nullptr;
        void *ptr = nullptr;
    };

    struct DeviceRecord {
        int id = -1;
        std::uint64_t size = 0;    // amplitudes in this slice
        std::uint64_t offset = 0;  // global index of its first amplitude
        DeviceRuntime::stream_type stream = nullptr;
        DeviceBuffer state;   // size amplitudes
        DeviceBuffer matrix;  // matrix_buffer_size amplitudes
        DeviceBuffer qubits;  // qubit_buffer_size indices
        DeviceBuffer table;   // one device_data_ptr per record
        std::shared_ptr<NormlizeFun> normlize_fun;
        std::shared_ptr<MeasureFun> measure_fun;
        std::shared_ptr<CORACLEFun> controlled_oracle_fun;
        std::map<std::int32_t, std::shared_ptr<BaseGateFun>> gate_funs;

        QCuda::cplx_t *slice() const { return static_cast<QCuda::cplx_t *>(state.get()); }
    };

    struct device_candidate {
        int id;
        std::uint64_t free_bytes;
        std::uint64_t total_bytes;
    };

    /// Asks the default runtime for the device count (a runtime failure is thrown with its text).
    DeviceQPU();
    explicit DeviceQPU(std::shared_ptr<DeviceRuntime> runtime);
    DeviceQPU(const DeviceQPU &) = delete;
    DeviceQPU &operator=(const DeviceQPU &) = delete;
    /// Frees the devices, ends their peer access and gives them back to GPU_USED.
    virtual ~DeviceQPU();

    /// Takes devices and allocates slices for `amplitudes` amplitudes. False, with nothing taken,
    /// when `amplitudes` is 0 or the free devices cannot hold them together; "can't find gpu."
    /// when there is no device at all. A state is split only over devices with peer access to
    /// each other (both ways); otherwise one device holds it, or it is refused with nothing taken.
    bool alloc(std::uint64_t amplitudes);
    /// |0...0> over `qubits` qubits (one amplitude for 0 qubits). The devices are taken on the
    /// first call and again, after giving the old ones back, when the qubit count changes;
    /// "memory out of range" when they cannot hold the state. When taking them fails, no device or
    /// allocation stays taken and the state is as if never set up (qubit count 0); the process
    /// stays attached to GPU_USED.
    void init_state(std::uint64_t qubits);
    /// Zero-fills every slice, each on its device's stream.
    void reset_state();
    /// The whole state, slice after slice.
    void get_state(std::vector<cplx> &host);
    /// Destroys every record (streams, functors, buffers); the devices stay taken.
    void free_devices();
    void enable_peer_access();
    void disable_peer_access();

    /// Creates the functors of every device and binds them to its buffers; returns true.
    bool register_gate_funs();
    /// Applies a gate: `qubits` holds the controls first and the `target_count` targets last,
    /// `matrix` is the bare row-major matrix. Returns when every device has finished.
    void exec_gate(GateType kind, const std::vector<cplx> &matrix, const qubit_list &qubits,
                   std::uint64_t target_count, bool dagger);
    void exec_gate_on(BaseGateFun &functor, GateType kind, const std::vector<cplx> &matrix, const qubit_list &qubits,
                      std::uint64_t target_count, bool dagger, std::uint64_t groups, std::size_t device_index);
    /// Applies a dense matrix on `targets` under controls: `qubits` holds the controls, then the
    /// targets.
    void exec_controlled_oracle(GateType kind, const std::vector<cplx> &matrix, const qubit_list &targets,
                                const qubit_list &qubits, bool dagger);
    void exec_controlled_oracle_on(CORACLEFun &functor, GateType kind, const std::vector<cplx> &matrix,
                                   const qubit_list &targets, const qubit_list &qubits, bool dagger,
                                   std::uint64_t groups, std::size_t device_index);

    /// Measures `qubit` (below the qubit count, else "qubit measure error."): the probability of
    /// 0 reduced on one device, a uniform draw on the host, then the collapse and renormalisation
    /// on the device. Returns the outcome, true for 1; an outcome of probability 0 is never chosen.
    /// A state holding a NaN or infinite amplitude (the reduction then gives NaN) is left as it is
    /// and raises ProbabilitiesNotFinite (Core/Utilities/Random.h).
    bool measure(std::size_t qubit);
    /// Whether every amplitude is a finite number: the reduction of a measurement of qubit 0,
    /// which reads every amplitude, without a draw or a collapse. True for a state without devices.
    bool amplitudes_finite();

    std::uint64_t qubit_num() const { return qubits; }
    std::uint64_t amplitude_count() const { return amplitudes; }
    int get_device_count() const { return device_count; }
    const std::vector<std::unique_ptr<DeviceRecord>> &records() const { return devices; }
    const std::vector<device_candidate> &get_candidates() const { return candidates; }
    /// The devices this state holds in GPU_USED, in the order taken.
    const std::vector<int> &held_devices() const { return held; }
    DeviceRuntime &get_runtime() { return *runtime; }

private:
    void make_slice_tables();
    /// The first amplitude set to 1 over the zeroed slices, the functors registered, every
    /// device waited for.
    void set_up_zero_state();
    /// The candidates the allocation walks for `count` amplitudes: all of them, unless the
    /// greedy split would put the state on two devices without peer access to each other; then
    /// the first one that holds the whole state alone, or "memory out of range: ..." naming them.
    std::vector<device_candidate> devices_to_use(std::uint64_t count);
    /// Qubits below the state's qubit count and distinct; at least one target.
    void check_gate_qubits(const qubit_list &qubits, std::uint64_t target_count) const;
    /// Gives the devices back: records freed, peer access ended, slots marked free.
    void release_devices() noexcept;
    void synchronize_all();
    /// Waits for every device's stream and ignores failures: after a gate failed on one device,
    /// the kernels already launched on the others (which reach every slice) finish before the
    /// failure is raised and the state is used again.
    void wait_quietly() noexcept;

    std::shared_ptr<DeviceRuntime> runtime;
    std::uint64_t qubits = 0;
    bool funs_registered = false;
    int device_count = 0;
    std::uint64_t amplitudes = 0;
    std::vector<std::unique_ptr<DeviceRecord>> devices;
    std::vector<device_candidate> candidates;
    std::vector<int> held;        // device numbers, in the order taken
    std::vector<int> held_slots;  // their slots in GPU_USED
    std::vector<DeviceIdentity> identities;  // of every device, read on the first allocation
    pid_t attached_in = 0;  // the process that attached this state to GPU_USED (0: none)
};

} // namespace Arvane3
