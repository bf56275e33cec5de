// Gate dispatch of the GPU state: the functors of every device, and one kernel launch per device
// and gate.
#include "Core/QuantumMachine/GPU/DeviceQPU.h"

#include <stdexcept>

namespace Arvane3 {

namespace {

template <class F>
void emplace(DeviceQPU::DeviceRecord &record, std::initializer_list<GateType> kinds) {
    // Each kind gets its own functor instance, and emplace leaves an existing key untouched, so a
    // kind listed twice keeps the first one; the map is emptied beforehand in register_gate_funs.
    for (GateType kind : kinds) record.gate_funs.emplace(gate_type_value(kind), std::make_shared<F>());
}

/// Whether a functor of this kind takes `target_count` targets.
bool takes_targets(QCuda::FunKind kind, std::uint64_t target_count) {
    // The two-qubit kinds need exactly 2 targets, both oracle kinds accept any count from 1 up,
    // and every other kind needs exactly 1; exec_gate refuses a gate whose functor kind disagrees
    // with the caller's count.
    switch (kind) {
    case QCuda::FunKind::Double:
    case QCuda::FunKind::CNOT:
    case QCuda::FunKind::CZ:
    case QCuda::FunKind::CP:
    case QCuda::FunKind::CU:
    case QCuda::FunKind::SWAP:
    case QCuda::FunKind::ISWAP:
    case QCuda::FunKind::ISWAPTheta: return target_count == 2;
    case QCuda::FunKind::Oracle:
    case QCuda::FunKind::COracle: return target_count >= 1;
    default: return target_count == 1;
    }
}

} // namespace

// Each device is made current before its functors are built and bound. With more than one device,
// every functor gets the device-pointer table and this device's amplitude range [offset, offset +
// size); with one device it gets that device's slice directly.
bool DeviceQPU::register_gate_funs() {
    const bool multi = devices.size() > 1;
    for (auto &rp : devices) {
        DeviceRecord &r = *rp;
        runtime->set_device(r.id);
        // Re-registration starts from an empty map; without this clear, emplace would keep the
        // earlier functors.
        r.gate_funs.clear();
        using G = GateType;
        emplace<SFun>(r, {G::S});
        emplace<PFun>(r, {G::P});
        emplace<U1Fun>(r, {G::T, G::U1});
        emplace<RZFun>(r, {G::RZ, G::Z1});
        emplace<HFun>(r, {G::H});
        emplace<XFun>(r, {G::X});
        emplace<YFun>(r, {G::Y});
        emplace<ZFun>(r, {G::Z});
        emplace<SingleGateFun>(r, {G::I, G::BARRIER, G::P0, G::P1, G::RX, G::RY, G::U2, G::U3, G::U4, G::X1, G::Y1,
                                   G::RPHI});
        emplace<CPFun>(r, {G::CP});
        emplace<CZFun>(r, {G::CZ});
        emplace<CNOTFun>(r, {G::CNOT});
        emplace<CUFun>(r, {G::CU});
        emplace<SWAPFun>(r, {G::SWAP});
        emplace<ISWAPFun>(r, {G::ISWAP});
        emplace<ISWAPThetaFun>(r, {G::SQISWAP});
        emplace<DoubleGateFun>(r, {G::P00, G::P11, G::RXX, G::RYY, G::RZZ, G::RZX, G::MS});
        emplace<ORACLEFun>(r, {G::ORACLE});
        r.measure_fun = std::make_shared<MeasureFun>();
        r.normlize_fun = std::make_shared<NormlizeFun>();
        r.controlled_oracle_fun = std::make_shared<CORACLEFun>();

        // Every functor of this device reads its qubit indices and matrix from the record's own
        // buffers.
        auto bind = [&](BaseGateFun &f) {
            auto *qubit_buffer = static_cast<std::uint64_t *>(r.qubits.get());
            auto *matrix_buffer = static_cast<QCuda::cplx_t *>(r.matrix.get());
            if (multi) {
                f.bind_table(static_cast<QCuda::device_data_ptr *>(r.table.get()), r.offset, r.offset + r.size,
                             qubit_buffer, matrix_buffer);
            } else {
                f.bind_state(r.slice(), qubit_buffer, matrix_buffer);
            }
        };
        for (auto &entry : r.gate_funs) bind(*entry.second);
        bind(*r.measure_fun);
        bind(*r.normlize_fun);
        bind(*r.controlled_oracle_fun);
    }
    return true;
}

// Example: with 3 qubits, list {0,2} and target_count 2 passes, list {0,0} fails as repeated, and
// target_count 3 with that list fails as having no targets. The pairwise check costs O(n²) in the
// list length.
void DeviceQPU::check_gate_qubits(const qubit_list &list, std::uint64_t target_count) const {
    if (devices.empty()) throw std::runtime_error("State is not initialised.");
    if (target_count == 0 || target_count > list.size()) throw std::runtime_error("No target qubits.");
    // Distinct qubits below the count are also never more targets than qubits.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] >= qubits) throw std::runtime_error("Qubit index out of range.");
        for (std::size_t j = 0; j < i; ++j)
            if (list[j] == list[i]) throw std::runtime_error("Repeated qubit positions found.");
    }
}

void DeviceQPU::exec_gate(GateType kind, const std::vector<cplx> &matrix, const qubit_list &list,
                          std::uint64_t target_count, bool dagger) {
    check_gate_qubits(list, target_count);
    // The earlier checks give target_count ≤ list size ≤ qubits, so the shift is never negative.
    // Example: 5 qubits and 2 targets give 8 groups of 4 amplitudes.
    const std::uint64_t groups = std::uint64_t(1) << (qubits - target_count);
    try {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            DeviceRecord &r = *devices[i];
            runtime->set_device(r.id);
            auto it = r.gate_funs.find(gate_type_value(kind));
            if (it == r.gate_funs.end() || !takes_targets(it->second->kind(), target_count))
                throw std::runtime_error("gate type");
            exec_gate_on(*it->second, kind, matrix, list, target_count, dagger, groups, i);
        }
    } catch (...) {
        wait_quietly();
        throw;
    }
    synchronize_all();
}

namespace {

/// Launches `functor`'s kernel on one device over `groups` groups of 2^k amplitudes.
void launch_on(DeviceRuntime &runtime, const BaseGateFun &functor, const DeviceQPU::DeviceRecord &r,
               std::uint64_t target_count, std::uint64_t groups, bool multi) {
    // The device's share of groups in the launch arguments, by index range; the kernels of a split
    // state select their groups by the slice that holds each group's base index instead, since
    // these ranges overlap where a slice boundary is not a multiple of 2^k.
    const std::uint64_t d = std::uint64_t(1) << target_count;
    // The share is rounded up to whole groups. Example: d = 4, offset 6, size 6 gives group offset
    // (6+3)/4 = 2 and count (6+3)/4 = 2. A single device takes all groups from 0.
    const std::uint64_t count = multi ? (r.size + d - 1) / d : groups;
    const std::uint64_t offset = multi ? (r.offset + d - 1) / d : 0;
    runtime.launch(functor.kind(), functor.data(), QCuda::launch_geometry(groups), groups, offset, count, multi,
                   r.stream);
    // A launch that did not start (no code for this device, a bad configuration) says so only
    // here, not at the stream's synchronisation: unread, the gate would be skipped silently.
    runtime.check_launch();
}

} // namespace

void DeviceQPU::exec_gate_on(BaseGateFun &functor, GateType kind, const std::vector<cplx> &matrix,
                             const qubit_list &list, std::uint64_t target_count, bool dagger, std::uint64_t groups,
                             std::size_t device_index) {
    DeviceRecord &r = *devices.at(device_index);
    // Qubits and matrix are uploaded on this device's stream, so they come before the launch
    // queued on that same stream.
    functor.set_qubits(list, target_count, *runtime, r.stream);
    functor.set_matrix(matrix, dagger, *runtime, r.stream);
    if (kind == GateType::I || kind == GateType::BARRIER) return;
    launch_on(*runtime, functor, r, target_count, groups, devices.size() > 1);
}

void DeviceQPU::exec_controlled_oracle(GateType kind, const std::vector<cplx> &matrix, const qubit_list &targets,
                                       const qubit_list &list, bool dagger) {
    // The list holds the controls followed by the targets. Example: list {3,0,1} with targets
    // {0,1} passes, because the last two entries match the targets in order.
    check_gate_qubits(list, targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t)
        if (targets[t] != list[list.size() - targets.size() + t])
            throw std::runtime_error("the qubit list must end with the targets.");
    // Groups depend only on the target count: controls do not shrink the launch; the kernel reads
    // them as part of the functor's data.
    const std::uint64_t groups = std::uint64_t(1) << (qubits - targets.size());
    try {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            DeviceRecord &r = *devices[i];
            runtime->set_device(r.id);
            exec_controlled_oracle_on(*r.controlled_oracle_fun, kind, matrix, targets, list, dagger, groups, i);
        }
    } catch (...) {
        wait_quietly();
        throw;
    }
    synchronize_all();
}

// The gate kind is not used here; every controlled oracle runs through the device's single
// controlled-oracle functor.
void DeviceQPU::exec_controlled_oracle_on(CORACLEFun &functor, GateType, const std::vector<cplx> &matrix,
                                          const qubit_list &targets, const qubit_list &list, bool dagger,
                                          std::uint64_t groups, std::size_t device_index) {
    DeviceRecord &r = *devices.at(device_index);
    functor.set_controls(targets, list, *runtime, r.stream);
    functor.set_matrix(matrix, dagger, *runtime, r.stream);
    launch_on(*runtime, functor, r, targets.size(), groups, devices.size() > 1);
}

} // namespace Arvane3
