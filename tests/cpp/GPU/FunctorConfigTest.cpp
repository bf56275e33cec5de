// Host-side configuration of the gate functors: masks, qubit and matrix buffers, the adjoint
// each class forms, and the limits of the device buffers.
#include "GpuTestUtil.h"

#include <cmath>

using namespace gpu_test;

namespace {

/// One emulated device with bound buffers, read back after each configuration.
struct Bench {
    // One device with room for 1000 amplitudes, one stream, a 1024-entry matrix buffer, 64 qubit
    // slots and 64 amplitudes.
    EmulatedDevices device{{holding(1000)}};
    DeviceRuntime::stream_type stream = device.create_stream();
    void *matrix = device.allocate(1024 * sizeof(C));
    void *qubits = device.allocate(64 * sizeof(std::uint64_t));
    void *state = device.allocate(64 * sizeof(C));

    // Binds the buffers to the functor and then zeroes them on the same stream. A readback then
    // shows only what the next configuration copied.
    void bind(BaseGateFun &f) {
        f.bind_state(static_cast<QCuda::cplx_t *>(state), static_cast<std::uint64_t *>(qubits),
                     static_cast<QCuda::cplx_t *>(matrix));
        device.fill_zero(matrix, 1024 * sizeof(C), stream);
        device.fill_zero(qubits, 64 * sizeof(std::uint64_t), stream);
    }
    // Read on the stream the configuration copies went on, after them.
    Vec matrix_buffer(std::size_t entries) {
        Vec m(entries);
        device.copy_to_host(m.data(), matrix, entries * sizeof(C), stream);
        return m;
    }
    // Returns the first entries of the qubit buffer.
    std::vector<std::uint64_t> qubit_buffer(std::size_t entries) {
        std::vector<std::uint64_t> q(entries);
        device.copy_to_host(q.data(), qubits, entries * sizeof(std::uint64_t), stream);
        return q;
    }
};

// Imaginary unit i.
const C i1(0, 1);

} // namespace

// The last entry, 2, is the target, giving mask 1 << 2 = 4. The controls 4 and 7 give 0x10 | 0x80
// = 0x90, and the buffer holds only the target.
TEST(FunctorConfig, OneTargetQubitsGiveMasksAndBuffer) {
    Bench b;
    SingleGateFun f;
    b.bind(f);
    f.set_qubits({4, 7, 2}, 1, b.device, b.stream);
    EXPECT_EQ(f.target_mask0(), 4u);
    EXPECT_EQ(f.control_mask(), 0x90u);
    EXPECT_EQ(f.gate_qubits(), 1u);
    EXPECT_EQ(b.qubit_buffer(1)[0], 2u);
    // Reconfiguring clears the previous controls.
    f.set_qubits({5}, 1, b.device, b.stream);
    EXPECT_EQ(f.control_mask(), 0u);
    EXPECT_EQ(f.target_mask0(), 32u);
}

// The last two entries are targets, giving masks 1 << 0 = 1 and 1 << 3 = 8 in list order. The
// control 5 gives 0x20.
TEST(FunctorConfig, TwoTargetQubitsGiveMasksAndBuffer) {
    Bench b;
    DoubleGateFun f;
    b.bind(f);
    f.set_qubits({5, 0, 3}, 2, b.device, b.stream);
    EXPECT_EQ(f.target_mask0(), 1u);
    EXPECT_EQ(f.target_mask1(), 8u);
    EXPECT_EQ(f.control_mask(), 0x20u);
    EXPECT_EQ(b.qubit_buffer(2), (std::vector<std::uint64_t>{0, 3}));
}

// A plain oracle takes all three entries as targets, in list order, with no controls.
TEST(FunctorConfig, OracleTargetsAreTheLastEntriesAndControlsTheOthers) {
    Bench b;
    ORACLEFun plain;
    b.bind(plain);
    plain.set_qubits({6, 1, 4}, 3, b.device, b.stream);
    EXPECT_EQ(plain.gate_qubits(), 3u);
    EXPECT_EQ(plain.control_mask(), 0u);
    EXPECT_EQ(b.qubit_buffer(3), (std::vector<std::uint64_t>{6, 1, 4}));

    CORACLEFun controlled;
    b.bind(controlled);
    // The controls are the list entries before the targets {1, 4}: qubits 0 and 6, giving 0x01 |
    // 0x40 = 0x41. Only the targets go to the buffer.
    controlled.set_controls({1, 4}, {0, 6, 1, 4}, b.device, b.stream);
    EXPECT_EQ(controlled.gate_qubits(), 2u);
    EXPECT_EQ(controlled.control_mask(), 0x41u);
    EXPECT_EQ(b.qubit_buffer(2), (std::vector<std::uint64_t>{1, 4}));
    // Its set_qubits does nothing.
    controlled.set_qubits({2}, 1, b.device, b.stream);
    EXPECT_EQ(controlled.gate_qubits(), 2u);
}

// Each class forms its own adjoint. Single and Double use the full conjugate transpose. U1 and P
// conjugate only the last entry, RZ conjugates the diagonal, CP conjugates entry 15, and CU
// conjugate-transposes the lower-right 2x2 block (10, 11, 14, 15). ISWAP sets i to -i, and
// ISWAPTheta conjugates entries 6 and 9.
TEST(FunctorConfig, DaggerFormsEachClassAdjointOnACopy) {
    const C a(1, 2), bb(3, -1), c(-2, 0.5), d(0.25, 4);
    struct Case {
        const char *name;
        std::unique_ptr<BaseGateFun> fun;
        Vec input;
        Vec expected;
    };
    // Every entry is distinct, so any misplaced conjugate or transpose changes the result.
    Vec m16(16);
    for (std::size_t i = 0; i < 16; ++i) m16[i] = C(double(i), double(i) * 0.5 - 3);
    // t[r][k] = conj(m16[k][r]), the 4x4 conjugate transpose.
    auto transposed16 = [&] {
        Vec t(16);
        for (std::size_t r = 0; r < 4; ++r)
            for (std::size_t k = 0; k < 4; ++k) t[r * 4 + k] = std::conj(m16[k * 4 + r]);
        return t;
    };
    // Returns a copy of m with the listed entries replaced.
    auto with = [&](Vec m, std::initializer_list<std::pair<std::size_t, C>> changes) {
        for (auto &ch : changes) m[ch.first] = ch.second;
        return m;
    };
    const Vec iswap = {1, 0, 0, 0, 0, 0, i1, 0, 0, i1, 0, 0, 0, 0, 0, 1};
    std::vector<Case> cases;
    cases.push_back({"SingleGateFun", std::make_unique<SingleGateFun>(), {a, bb, c, d},
                     {std::conj(a), std::conj(c), std::conj(bb), std::conj(d)}});
    cases.push_back({"U1Fun", std::make_unique<U1Fun>(), {1, 0, 0, std::polar(1.0, 0.7)},
                     {1, 0, 0, std::polar(1.0, -0.7)}});
    cases.push_back({"PFun", std::make_unique<PFun>(), {a, bb, c, d}, {a, bb, c, std::conj(d)}});
    cases.push_back({"RZFun", std::make_unique<RZFun>(), {a, bb, c, d}, {std::conj(a), bb, c, std::conj(d)}});
    cases.push_back({"DoubleGateFun", std::make_unique<DoubleGateFun>(), m16, transposed16()});
    cases.push_back({"CPFun", std::make_unique<CPFun>(), m16, with(m16, {{15, std::conj(m16[15])}})});
    cases.push_back({"CUFun", std::make_unique<CUFun>(), m16,
                     with(m16, {{10, std::conj(m16[10])},
                                {11, std::conj(m16[14])},
                                {14, std::conj(m16[11])},
                                {15, std::conj(m16[15])}})});
    cases.push_back({"ISWAPFun", std::make_unique<ISWAPFun>(), iswap, with(iswap, {{6, -i1}, {9, -i1}})});
    cases.push_back({"ISWAPThetaFun", std::make_unique<ISWAPThetaFun>(), m16,
                     with(m16, {{6, std::conj(m16[6])}, {9, std::conj(m16[9])}})});
    for (auto &cs : cases) {
        Bench b;
        b.bind(*cs.fun);
        // A 4-entry matrix belongs to a one-target gate, and a 16-entry one to a two-target gate.
        const std::uint64_t k = cs.input.size() == 4 ? 1 : 2;
        cs.fun->set_qubits(k == 1 ? Qubits{0} : Qubits{0, 1}, k, b.device, b.stream);
        const Vec caller = cs.input;
        // The adjoint is formed on a copy, so the caller's matrix must come back unchanged.
        // Setting the matrix again without dagger copies it as given.
        cs.fun->set_matrix(caller, true, b.device, b.stream);
        EXPECT_EQ(b.matrix_buffer(cs.input.size()), cs.expected) << cs.name;
        EXPECT_EQ(caller, cs.input) << cs.name << ": the caller's matrix changed";
        EXPECT_TRUE(cs.fun->is_dagger()) << cs.name;
        cs.fun->set_matrix(caller, false, b.device, b.stream);
        EXPECT_EQ(b.matrix_buffer(cs.input.size()), cs.input) << cs.name << " without dagger";
        EXPECT_FALSE(cs.fun->is_dagger()) << cs.name;
    }
}

// With three targets the matrix is 8x8, and the adjoint entry (r, c) is conj of entry (c, r).
TEST(FunctorConfig, OracleAdjointIsTheConjugateTransposeOfItsSize) {
    Bench b;
    ORACLEFun f;
    b.bind(f);
    f.set_qubits({0, 1, 2}, 3, b.device, b.stream);
    Vec m(64);
    for (std::size_t i = 0; i < 64; ++i) m[i] = C(double(i), -double(i % 5));
    f.set_matrix(m, true, b.device, b.stream);
    const Vec got = b.matrix_buffer(64);
    for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(got[r * 8 + c], std::conj(m[c * 8 + r]));
}

// These classes only record the dagger flag, so set_matrix makes no copy and needs no matrix
// entries.
TEST(FunctorConfig, FlagOnlyClassesCopyNoMatrix) {
    std::vector<std::unique_ptr<BaseGateFun>> funs;
    funs.push_back(std::make_unique<XFun>());
    funs.push_back(std::make_unique<YFun>());
    funs.push_back(std::make_unique<ZFun>());
    funs.push_back(std::make_unique<SFun>());
    funs.push_back(std::make_unique<HFun>());
    funs.push_back(std::make_unique<CNOTFun>());
    funs.push_back(std::make_unique<CZFun>());
    funs.push_back(std::make_unique<SWAPFun>());
    for (auto &f : funs) {
        Bench b;
        b.bind(*f);
        b.device.clear_log();
        // Even an empty matrix is accepted: nothing is read.
        f->set_matrix({}, true, b.device, b.stream);
        EXPECT_EQ(b.device.async_copies(), 0u);
        EXPECT_TRUE(f->is_dagger());
    }
}

// Six targets would need 4^6 = 4096 matrix entries.
TEST(FunctorConfig, BufferLimitsAreChecked) {
    Bench b;
    ORACLEFun oracle;
    b.bind(oracle);
    // Six targets need 4096 matrix entries; the buffer holds 1024.
    try {
        oracle.set_qubits({0, 1, 2, 3, 4, 5}, 6, b.device, b.stream);
        FAIL() << "six targets accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "oracle of more than 5 targets: the device matrix buffer holds 1024 entries.");
    }
    // A matrix shorter than the gate needs is refused before anything is copied.
    SingleGateFun single;
    b.bind(single);
    single.set_qubits({0}, 1, b.device, b.stream);
    b.device.clear_log();
    EXPECT_THROW(single.set_matrix(Vec(3), false, b.device, b.stream), std::runtime_error);
    oracle.set_qubits({0, 1}, 2, b.device, b.stream);
    EXPECT_THROW(oracle.set_matrix(Vec(15), false, b.device, b.stream), std::runtime_error);
    EXPECT_EQ(b.device.async_copies(), 1u);  // only the oracle's qubits
}

TEST(FunctorConfig, DeviceOperationsOnAHandWorkedState) {
    // |psi> = (|0> + 2i|1>) on one qubit; each flag-only operation by hand.
    struct Case {
        QCuda::FunKind kind;
        bool dagger;
        Vec expected;
    };
    // The state is (1, 2i). For example, Y gives (-i × 2i, i × 1) = (2, i), and S gives (1, i ×
    // 2i) = (1, -2).
    const C a0(1, 0), a1(0, 2);
    const double s = 1 / std::sqrt(2.0);
    const std::vector<Case> cases = {
        {QCuda::FunKind::X, false, {a1, a0}},
        {QCuda::FunKind::Y, false, {-i1 * a1, i1 * a0}},
        {QCuda::FunKind::Z, false, {a0, -a1}},
        {QCuda::FunKind::S, false, {a0, i1 * a1}},
        {QCuda::FunKind::S, true, {a0, -i1 * a1}},
        {QCuda::FunKind::H, false, {s * (a0 + a1), s * (a0 - a1)}},
    };
    for (const auto &cs : cases) {
        // Runs group 0 of each operation directly on a host array, with target mask 1 so that the
        // group is the pair of amplitudes at indices 0 and 1.
        QCuda::FunData d;
        Vec state = {a0, a1};
        d.state = reinterpret_cast<QCuda::cplx_t *>(state.data());
        d.target_mask0 = 1;
        d.is_dagger = cs.dagger;
        QCuda::visit_gate_fun(cs.kind, [&](auto tag) {
            typename decltype(tag)::type f;
            f.d = d;
            QCuda::run_group<typename decltype(tag)::type, false>(f, 0);
        });
        EXPECT_LT(max_difference(state, cs.expected), 1e-15) << int(cs.kind);
    }
}
