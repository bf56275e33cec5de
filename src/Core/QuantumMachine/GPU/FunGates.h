#pragma once
// The host side of the gate functors. Each device owns one object per functor class, bound once
// to that device's buffers; every gate call configures it (set_qubits or set_controls, then
// set_matrix), which copies the targets and the matrix into the device buffers on the device's
// stream. The kernels receive only the plain data (data()) of the class named by kind(): host
// polymorphism stays on the host.
//
// Qubit lists hold the controls first and the targets last. Matrices are the bare gate matrices,
// row-major, first target most significant; the adjoint is formed here on a copy when the
// dagger flag is set, except for the classes that copy no matrix and read the flag on the device.
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Arvane3 {

class BaseGateFun {
public:
    using cplx = std::complex<double>;
    using qubit_list = std::vector<std::size_t>;
    using stream_type = DeviceRuntime::stream_type;

    virtual ~BaseGateFun() = default;

    /// Forms the adjoint on a copy when `dagger`, stores the flag and copies the matrix into the
    /// device's matrix buffer (nothing for the classes that only read the flag). A matrix with
    /// fewer entries than the gate needs is refused with "Gate matrix size error.".
    virtual void set_matrix(const std::vector<cplx> &matrix, bool dagger, DeviceRuntime &runtime,
                            stream_type stream);
    /// Only the controlled oracle uses it: the targets go into the qubit buffer, every other
    /// entry of `qubits` into the control mask.
    virtual void set_controls(const qubit_list &targets, const qubit_list &qubits, DeviceRuntime &runtime,
                              stream_type stream);
    virtual void set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                            stream_type stream) = 0;

    /// State on one device: the slice (the whole state) and the device's buffers.
    void bind_state(QCuda::cplx_t *state, std::uint64_t *qubits, QCuda::cplx_t *matrix);
    /// State over several devices: this device's slice table, its own slice [begin, end) and its
    /// buffers.
    void bind_table(QCuda::device_data_ptr *table, std::uint64_t slice_begin, std::uint64_t slice_end,
                    std::uint64_t *qubits, QCuda::cplx_t *matrix);

    QCuda::FunKind kind() const { return fun_kind; }
    const QCuda::FunData &data() const { return fields; }

    // The configured fields, for inspection.
    std::uint64_t control_mask() const { return fields.control_mask; }
    std::uint64_t target_mask0() const { return fields.target_mask0; }
    std::uint64_t target_mask1() const { return fields.target_mask1; }
    std::uint64_t gate_qubits() const { return fields.gate_qubits; }
    bool is_dagger() const { return fields.is_dagger; }

protected:
    explicit BaseGateFun(QCuda::FunKind kind) : fun_kind(kind) {}
    /// Entries of the matrix copied to the device; 0 when only the flag is kept.
    virtual std::size_t matrix_entries() const = 0;
    /// The adjoint that this class forms (in place) on a copy of the matrix.
    virtual void adjoint(std::vector<cplx> &m) const = 0;
    void copy_targets(const std::size_t *targets, std::size_t count, DeviceRuntime &runtime, stream_type stream);

    QCuda::FunData fields;

private:
    QCuda::FunKind fun_kind;
    std::vector<cplx> staged;  // the matrix as last sent to the device
};

// One target ---------------------------------------------------------------------------------

class SingleGateFun : public BaseGateFun {
public:
    SingleGateFun() : BaseGateFun(QCuda::FunKind::Single) {}
    /// target_mask0 = the last entry, control_mask = every other entry; the target goes to the
    /// qubit buffer.
    void set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                    stream_type stream) override;

protected:
    explicit SingleGateFun(QCuda::FunKind kind) : BaseGateFun(kind) {}
    std::size_t matrix_entries() const override { return 4; }
    void adjoint(std::vector<cplx> &m) const override;
};

/// The classes that apply a fixed matrix and only keep the dagger flag.
class SingleFlagFun : public SingleGateFun {
protected:
    using SingleGateFun::SingleGateFun;
    std::size_t matrix_entries() const override { return 0; }
    void adjoint(std::vector<cplx> &) const override {}
};
class XFun : public SingleFlagFun { public: XFun() : SingleFlagFun(QCuda::FunKind::X) {} };
class YFun : public SingleFlagFun { public: YFun() : SingleFlagFun(QCuda::FunKind::Y) {} };
class ZFun : public SingleFlagFun { public: ZFun() : SingleFlagFun(QCuda::FunKind::Z) {} };
class SFun : public SingleFlagFun { public: SFun() : SingleFlagFun(QCuda::FunKind::S) {} };
class HFun : public SingleFlagFun { public: HFun() : SingleFlagFun(QCuda::FunKind::H) {} };

/// diag(1, M[3]); the adjoint conjugates entry 3.
class U1Fun : public SingleGateFun {
public:
    U1Fun() : SingleGateFun(QCuda::FunKind::U1) {}

protected:
    explicit U1Fun(QCuda::FunKind kind) : SingleGateFun(kind) {}
    void adjoint(std::vector<cplx> &m) const override;
};
class PFun : public U1Fun { public: PFun() : U1Fun(QCuda::FunKind::P) {} };

/// diag(M[0], M[3]); the adjoint conjugates entries 0 and 3.
class RZFun : public SingleGateFun {
public:
    RZFun() : SingleGateFun(QCuda::FunKind::RZ) {}

protected:
    void adjoint(std::vector<cplx> &m) const override;
};

/// Probability of outcome 0 of the target (measurement).
class MeasureFun : public SingleGateFun {
public:
    MeasureFun() : SingleGateFun(QCuda::FunKind::Measure) {}
    /// The sum over groups 0 to count - 1, reduced on the current device on `stream`.
    double probability(std::uint64_t count, bool multi, DeviceRuntime &runtime, stream_type stream) const {
        return runtime.measure_probability(fields, count, multi, stream);
    }
};

/// Collapse of the target onto an outcome, with the kept half rescaled.
class NormlizeFun : public SingleGateFun {
public:
    NormlizeFun() : SingleGateFun(QCuda::FunKind::Normlize) {}
    void set_outcome(double scale, bool outcome) {
        fields.scale = scale;
        fields.outcome = outcome;
    }
    /// The collapse of groups 0 to count - 1, on the current device on `stream`.
    void apply(std::uint64_t count, bool multi, DeviceRuntime &runtime, stream_type stream) const {
        runtime.collapse(fields, count, multi, stream);
    }
};

// Two targets --------------------------------------------------------------------------------

class DoubleGateFun : public BaseGateFun {
public:
    DoubleGateFun() : BaseGateFun(QCuda::FunKind::Double) {}
    /// target_mask0 / target_mask1 = the second-to-last / last entry, control_mask = the others;
    /// both targets go to the qubit buffer.
    void set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                    stream_type stream) override;

protected:
    explicit DoubleGateFun(QCuda::FunKind kind) : BaseGateFun(kind) {}
    std::size_t matrix_entries() const override { return 16; }
    void adjoint(std::vector<cplx> &m) const override;
};

class DoubleFlagFun : public DoubleGateFun {
protected:
    using DoubleGateFun::DoubleGateFun;
    std::size_t matrix_entries() const override { return 0; }
    void adjoint(std::vector<cplx> &) const override {}
};
class CNOTFun : public DoubleFlagFun { public: CNOTFun() : DoubleFlagFun(QCuda::FunKind::CNOT) {} };
class CZFun : public DoubleFlagFun { public: CZFun() : DoubleFlagFun(QCuda::FunKind::CZ) {} };
class SWAPFun : public DoubleFlagFun { public: SWAPFun() : DoubleFlagFun(QCuda::FunKind::SWAP) {} };

/// diag(1, 1, 1, M[15]); the adjoint conjugates entry 15.
class CPFun : public DoubleGateFun {
public:
    CPFun() : DoubleGateFun(QCuda::FunKind::CP) {}

protected:
    void adjoint(std::vector<cplx> &m) const override;
};

/// The block [[M10, M11], [M14, M15]] where the first target is 1; the adjoint swaps entries 11
/// and 14 and conjugates the four.
class CUFun : public DoubleGateFun {
public:
    CUFun() : DoubleGateFun(QCuda::FunKind::CU) {}

protected:
    void adjoint(std::vector<cplx> &m) const override;
};

/// a1 <- M[6] a2, a2 <- M[9] a1; the adjoint sets both entries to -i.
class ISWAPFun : public DoubleGateFun {
public:
    ISWAPFun() : DoubleGateFun(QCuda::FunKind::ISWAP) {}

protected:
    void adjoint(std::vector<cplx> &m) const override;
};

/// The middle block [[M5, M6], [M9, M10]]; the adjoint conjugates entries 6 and 9.
class ISWAPThetaFun : public DoubleGateFun {
public:
    ISWAPThetaFun() : DoubleGateFun(QCuda::FunKind::ISWAPTheta) {}

protected:
    void adjoint(std::vector<cplx> &m) const override;
};

// Dense matrices -----------------------------------------------------------------------------

/// A 2^k x 2^k matrix on the first k entries of the qubit list, k at most 5 (the matrix buffer
/// holds 1024 entries); more targets are refused with "oracle of more than 5 targets: the
/// device matrix buffer holds 1024 entries.".
class ORACLEFun : public DoubleGateFun {
public:
    ORACLEFun() : DoubleGateFun(QCuda::FunKind::Oracle) {}
    /// gate_qubits = k; the last k entries go to the qubit buffer, the entries before them (the
    /// controls; none for a plain oracle) into the control mask.
    void set_qubits(const qubit_list &qubits, std::uint64_t target_count, DeviceRuntime &runtime,
                    stream_type stream) override;

protected:
    explicit ORACLEFun(QCuda::FunKind kind) : DoubleGateFun(kind) {}
    std::size_t matrix_entries() const override;
    void adjoint(std::vector<cplx> &m) const override;
    void set_targets(const qubit_list &targets, std::uint64_t control_mask, DeviceRuntime &runtime,
                     stream_type stream);
};

/// ORACLEFun under controls: configured by set_controls (its set_qubits does nothing).
class CORACLEFun : public ORACLEFun {
public:
    CORACLEFun() : ORACLEFun(QCuda::FunKind::COracle) {}
    void set_qubits(const qubit_list &, std::uint64_t, DeviceRuntime &, stream_type) override {}
    void set_controls(const qubit_list &targets, const qubit_list &qubits, DeviceRuntime &runtime,
                      stream_type stream) override;
};

} // namespace Arvane3
