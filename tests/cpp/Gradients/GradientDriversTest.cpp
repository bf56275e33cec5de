// The gradient operations of a variational circuit: one set, N sets, with and without the
// expectation, against the dense reference.
#include "Core/Variational/AdjointDiff.h"

#include "Gradients/CircuitReference.h"
#include "OmpThreads.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

using namespace Arvane3;
using namespace gradient_reference;
using TesselResult::ResGradients;
using TesselResult::ResGradientsAndExpectation;

namespace {

constexpr auto kAdjoint = DiffMethod::ADJOINT_DIFF;

// Three qubits, a Parameter of shape [2, 3]; element [1, 2] is read by two gates, element [0, 0]
// by an affine expression and element [0, 1] by a product with itself.
const std::size_t kQubits = 3;
const std::vector<Op> kOps = {
    {GateType::H, {0}, {}},
    {GateType::RY, {1}, affine(0, 2.0, 0.5)},
    {GateType::CRX, {0, 2}, element(5)},
    {GateType::CNOT, {1, 2}, {}},
    {GateType::RZ, {0}, product(1, 1)},
    {GateType::CRY, {2, 1}, element(2)},
    {GateType::RX, {2}, element(3)},
    {GateType::RY, {0}, element(5)},
    {GateType::CZ, {0, 1}, {}},
    {GateType::CRZ, {1, 0}, element(4)},
    {GateType::H, {2}, {}},
};
const Terms kTerms = {{{{0, 3}}, 0.8}, {{{1, 1}, {2, 1}}, -0.5}, {{{0, 2}, {2, 3}}, 0.3}, {{}, 0.1}};

struct Circuit {
    VariationalQuantumCircuit vqc;
    Circuit() {
        vqc.set_Param({2, 3});
        for (const auto &op : kOps)
            vqc << gate_of(op, [this](std::size_t k) { return vqc.Param(std::vector<std::size_t>{k / 3, k % 3}); });
    }
};

std::vector<double> set_values(int k) {
    std::vector<double> x(6);
    for (std::size_t i = 0; i < 6; ++i) x[i] = 0.3 * static_cast<double>(i) - 0.7 + 0.45 * k;
    return x;
}

} // namespace

TEST(GradientDrivers, OneSetAgainstTheDenseReference) {
    Circuit c;
    const auto h = observable_of(kTerms);
    const auto x = set_values(0);
    const ResGradientsAndExpectation both = c.vqc.get_gradients_and_expectation(x.data(), h, kAdjoint);
    const auto want = dense_gradient(kQubits, kOps, kTerms, x);
    EXPECT_NEAR(both.expectation_val(), dense_expectation(kQubits, kOps, kTerms, x), 1e-12);
    expect_all_near(both.gradients(), want, 1e-7, "with expectation");
    // The header is the Parameter's own shape: a multi-index reaches every element.
    EXPECT_EQ(both.index.dims, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_DOUBLE_EQ(both.at(std::vector<std::uint64_t>{1, 2}), both.at(std::uint64_t(5)));

    // Without the expectation: the same gradients, also on a second call (binding zeroes them).
    for (int call = 0; call < 2; ++call) {
        const ResGradients g = c.vqc.get_gradients(x.data(), h, kAdjoint);
        expect_all_near(g.gradients(), both.gradients(), 0.0, "gradients only");
    }
}

TEST(GradientDrivers, GroupFormEqualsSingleCalls) {
    Circuit c;
    const auto h = observable_of(kTerms);
    const std::size_t sets = 4;
    std::vector<double> data;
    for (std::size_t k = 0; k < sets; ++k) {
        const auto x = set_values(static_cast<int>(k));
        data.insert(data.end(), x.begin(), x.end());
    }
    const auto group = c.vqc.get_gradients_and_expectation(data.data(), h, sets, kAdjoint);
    const auto group_only = c.vqc.get_gradients(data.data(), h, sets, kAdjoint);
    ASSERT_EQ(group.size(), sets);
    ASSERT_EQ(group_only.size(), sets);
    for (std::size_t k = 0; k < sets; ++k) {
        const auto single = c.vqc.get_gradients_and_expectation(data.data() + 6 * k, h, kAdjoint);
        EXPECT_EQ(group.at(k).expectation_val(), single.expectation_val()) << k;
        EXPECT_EQ(group.at(k).gradients(), single.gradients()) << k;
        EXPECT_EQ(group_only.at(k).gradients(), single.gradients()) << k;
        EXPECT_EQ(group.at(k).index.dims, (std::vector<std::uint64_t>{2, 3}));
    }
    EXPECT_EQ(c.vqc.get_gradients(data.data(), h, 0, kAdjoint).size(), 0u);
    EXPECT_EQ(c.vqc.get_gradients_and_expectation(nullptr, h, 0, kAdjoint).size(), 0u);
}

// The caller's buffer is released after the call: the Parameter keeps its own copy of the last
// set, so later reads see those values and never the released memory.
TEST(GradientDrivers, CallerDataIsNotKeptBound) {
    Circuit c;
    const auto h = observable_of(kTerms);
    {
        std::vector<double> data = set_values(0);
        const auto more = set_values(1);
        data.insert(data.end(), more.begin(), more.end());
        c.vqc.get_gradients(data.data(), h, 2, kAdjoint);
        data.assign(data.size(), 99.0);
    }
    EXPECT_DOUBLE_EQ(c.vqc.parameter()->value_at(4), set_values(1)[4]);
}

// More parameter sets than memory can hold results for: the failure says how many results and how
// large, on the threads and in order (the results of 2^56 sets need more bytes than an address
// space has, so this needs no memory limit); a state too large for memory keeps its own message.
TEST(GradientDrivers, TooManySetsSayHowLargeTheirResultsAre) {
    Circuit c;
    const auto h = observable_of(kTerms);
    const std::uint64_t sets = std::uint64_t(1) << 56;
    const std::vector<double> x = set_values(0);  // never read: the results are made room for first
    const auto message = [](auto &&call) -> std::string {
        try {
            call();
        } catch (const std::bad_alloc &e) {
            return e.what();
        }
        return "";
    };
    const auto expected = [&](const std::string &method, std::uint64_t result_bytes) {
        EXPECT_LT(result_bytes, 256u);  // the total below fits in 64 bits
        return method + " : cannot allocate the gradients of 72057594037927936 parameter sets: 72057594037927936 " +
               "results of " + std::to_string(result_bytes) + " bytes = " + std::to_string(sets * result_bytes) +
               " bytes";
    };
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Threads team(threads);
        EXPECT_EQ(message([&] { c.vqc.get_gradients(x.data(), h, sets, kAdjoint); }),
                  expected("Tessel.get_gradients", sizeof(ResGradients) + 6 * sizeof(double)));
        EXPECT_EQ(message([&] { c.vqc.get_gradients_and_expectation(x.data(), h, sets, kAdjoint); }),
                  expected("Tessel.get_gradients_and_expectation", sizeof(ResGradientsAndExpectation) + 6 * sizeof(double)));
        // The circuit computes as before afterwards.
        expect_all_near(c.vqc.get_gradients(x.data(), h, 1, kAdjoint).at(0).gradients(),
                        dense_gradient(kQubits, kOps, kTerms, x), 1e-7, "after");

        VariationalQuantumCircuit wide;
        wide.set_Param({1});
        wide << gate_of({GateType::RY, {62}, element(0)},
                        [&](std::size_t k) { return wide.Param(std::vector<std::size_t>{k}); });
        const std::vector<double> two{0.1, 0.2};
        EXPECT_EQ(message([&] { wide.get_gradients(two.data(), h, 2, kAdjoint); }),
                  "QStateCPU : cannot allocate the state of 63 qubits: 2^63 amplitudes of 16 bytes = 2^67 bytes");
    }
}

TEST(GradientDrivers, RefusedGates) {
    const auto h = observable_of({{{{0, 3}}, 1.0}});
    const std::vector<double> x{0.4};
    {
        // A variational gate whose first angle is a number: refused before anything runs,
        // even when a later angle is an expression.
        VariationalQuantumCircuit vqc;
        vqc.set_Param({1});
        vqc << VariationalQuantumGate(U3(0, 0, 0, 0), std::vector<MutableParam>{0.3, vqc.Param(std::vector<std::size_t>{0}), 0.1}, GateType::U3);
        try {
            vqc.get_gradients(x.data(), h, kAdjoint);
            FAIL() << "no exception";
        } catch (const std::bad_variant_access &e) {
            EXPECT_STREQ(e.what(), "bad variant access");
        }
        // The group form splits the template even for no set at all.
        EXPECT_THROW(vqc.get_gradients(x.data(), h, 0, kAdjoint), std::bad_variant_access);
    }
    {
        VariationalQuantumCircuit vqc;
        vqc.set_Param({1});
        vqc << VariationalQuantumGate(U3(0, 0, 0, 0), std::vector<MutableParam>{vqc.Param(std::vector<std::size_t>{0}), 0.3, 0.1}, GateType::U3);
        try {
            vqc.get_gradients_and_expectation(x.data(), h, kAdjoint);
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Cannot implement gradient for GateType:U3");
        }
    }
}
