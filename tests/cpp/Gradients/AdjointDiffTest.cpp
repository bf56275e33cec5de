// Adjoint gradients against a dense reference simulator written here: every gate is a full
// 2^n x 2^n matrix built entry by entry, the gradient is the central finite difference of the
// reference expectation.
#include "Core/Variational/AdjointDiff.h"

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Variational/Expectation.h"
#include "Gradients/CircuitReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

using namespace Arvane3;
using namespace gradient_reference;
using TSLParamSystem::ParamExpression;
using dense::C;

namespace {

/// A template over a fresh one-dimensional Parameter of `count` elements.
struct Model {
    std::shared_ptr<Parameter> parameter = std::make_shared<Parameter>();
    TesselTemplate circuit;

    explicit Model(std::size_t count) {
        parameter->set_dims({count});
        circuit.set_parameter(parameter);
    }
    ParamExpression x(std::size_t k) const {
        return TSLParamSystem::make_variable_expression(TSLParamSystem::Variable(parameter, k));
    }
    void add(const Op &op) {
        circuit.append(gate_of(op, [this](std::size_t k) { return x(k); }));
    }
    /// (E, gradients) of one adjoint pass at x.
    std::pair<double, std::vector<double>> run(const std::vector<double> &x, const PauliTermSum &h) {
        parameter->bind_data(x.data());
        const auto segments = build_gradient_segments(circuit);
        adjoint_diff_gradients(circuit, segments, *parameter, h, true);
        auto result = std::make_pair(parameter->expectation(), parameter->gradients());
        parameter->retain_bound_values();
        return result;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Hand-worked cases.

TEST(AdjointGradients, OneRotationAgainstClosedForms) {
    struct Case {
        const char *name;
        std::vector<Op> ops;
        Terms observable;
        std::function<double(double)> e, de;
    };
    const auto sin = [](double t) { return std::sin(t); };
    const auto cos = [](double t) { return std::cos(t); };
    const std::vector<Case> cases = {
        {"RX, Z", {{GateType::RX, {0}, element(0)}}, {{{{0, 3}}, 1}}, cos, [&](double t) { return -sin(t); }},
        {"RY, Z", {{GateType::RY, {0}, element(0)}}, {{{{0, 3}}, 1}}, cos, [&](double t) { return -sin(t); }},
        {"RY, X", {{GateType::RY, {0}, element(0)}}, {{{{0, 1}}, 1}}, sin, cos},
        {"RX, Y", {{GateType::RX, {0}, element(0)}}, {{{{0, 2}}, 1}}, [&](double t) { return -sin(t); },
         [&](double t) { return -cos(t); }},
        {"H RZ, X", {{GateType::H, {0}, {}}, {GateType::RZ, {0}, element(0)}}, {{{{0, 1}}, 1}}, cos,
         [&](double t) { return -sin(t); }},
        // A fixed X after the rotation belongs to the last segment.
        {"RX X, Z", {{GateType::RX, {0}, element(0)}, {GateType::X, {0}, {}}}, {{{{0, 3}}, 1}},
         [&](double t) { return -cos(t); }, sin},
        // Control prepared in |1>, then left in |0>.
        {"X CRX, Z", {{GateType::X, {0}, {}}, {GateType::CRX, {0, 1}, element(0)}}, {{{{1, 3}}, 1}}, cos,
         [&](double t) { return -sin(t); }},
        {"CRX, Z", {{GateType::CRX, {0, 1}, element(0)}}, {{{{1, 3}}, 1}}, [](double) { return 1.0; },
         [](double) { return 0.0; }},
        {"X CRY on high control, Z", {{GateType::X, {2}, {}}, {GateType::CRY, {2, 0}, element(0)}}, {{{{0, 3}}, 1}},
         cos, [&](double t) { return -sin(t); }},
    };
    for (const auto &c : cases) {
        for (double theta : {-2.1, 0.0, 0.4, 1.3, 3.0}) {
            Model m(1);
            for (const auto &op : c.ops) m.add(op);
            const auto [e, g] = m.run({theta}, observable_of(c.observable));
            EXPECT_NEAR(e, c.e(theta), 1e-12) << c.name << " at " << theta;
            ASSERT_EQ(g.size(), 1u);
            EXPECT_NEAR(g[0], c.de(theta), 1e-12) << c.name << " at " << theta;
        }
    }
}

TEST(AdjointGradients, ChainRuleThroughExpressions) {
    const double x0 = 0.7, x1 = -0.4;
    const Terms z0 = {{{{0, 3}}, 1}};
    struct Case {
        const char *name;
        std::vector<Op> ops;
        std::vector<double> want_gradient;
    };
    const std::vector<Case> cases = {
        // RX(2x + 0.5): E = cos(2x + 0.5)
        {"2x+0.5", {{GateType::RX, {0}, affine(0, 2.0, 0.5)}}, {-2 * std::sin(2 * x0 + 0.5), 0.0}},
        // RX(x * x): E = cos(x^2), the element read twice within one expression
        {"x*x", {{GateType::RX, {0}, product(0, 0)}}, {-2 * x0 * std::sin(x0 * x0), 0.0}},
        // RX(x) RX(x): E = cos(2x), the element read by two gates
        {"two gates", {{GateType::RX, {0}, element(0)}, {GateType::RX, {0}, element(0)}}, {-2 * std::sin(2 * x0), 0.0}},
        // RX(x0 * x1)
        {"x0*x1", {{GateType::RX, {0}, product(0, 1)}}, {-x1 * std::sin(x0 * x1), -x0 * std::sin(x0 * x1)}},
    };
    for (const auto &c : cases) {
        Model m(2);
        for (const auto &op : c.ops) m.add(op);
        const auto [e, g] = m.run({x0, x1}, observable_of(z0));
        expect_all_near(g, c.want_gradient, 1e-12, c.name);
    }
}

TEST(AdjointGradients, TemplateWithoutVariationalGates) {
    Model m(3);
    m.add({GateType::H, {0}, {}});
    m.add({GateType::CNOT, {0, 1}, {}});
    const auto [e, g] = m.run({0.1, 0.2, 0.3}, observable_of({{{{0, 1}, {1, 1}}, 0.5}, {{}, 0.25}}));
    EXPECT_NEAR(e, 0.75, 1e-12);  // <XX> = 1 on the Bell state
    expect_all_near(g, {0, 0, 0}, 0, "no variational gate");
    EXPECT_TRUE(build_gradient_segments(m.circuit).empty());
}

// ---------------------------------------------------------------------------------------------
// Random layered circuits against finite differences of the dense reference.

TEST(AdjointGradients, RandomLayeredCircuitsMatchDenseFiniteDifferences) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (std::size_t n = 3; n <= 6; ++n) {
        for (int rep = 0; rep < 2; ++rep) {
            const std::size_t count = 2 * n;
            std::uniform_int_distribution<std::size_t> any_element(0, count - 1), any_qubit(0, n - 1);
            auto random_angle = [&]() -> Angle {
                switch (rng() % 4) {
                case 0: return affine(any_element(rng), 1.5, -0.3);
                case 1: return product(any_element(rng), any_element(rng));
                default: return element(any_element(rng));
                }
            };
            auto two_qubits = [&]() {
                const auto a = any_qubit(rng);
                auto b = any_qubit(rng);
                while (b == a) b = any_qubit(rng);
                return std::vector<std::size_t>{a, b};
            };
            const GateType singles[] = {GateType::RX, GateType::RY, GateType::RZ};
            const GateType controlled[] = {GateType::CRX, GateType::CRY, GateType::CRZ};
            std::vector<Op> ops;
            for (int layer = 0; layer < 3; ++layer) {
                for (std::size_t q = 0; q < n; ++q) ops.push_back({singles[rng() % 3], {q}, random_angle()});
                ops.push_back({controlled[rng() % 3], two_qubits(), random_angle()});
                ops.push_back({GateType::CNOT, two_qubits(), {}});
                ops.push_back({GateType::H, {any_qubit(rng)}, {}});
                ops.push_back({controlled[rng() % 3], two_qubits(), random_angle()});
                ops.push_back({GateType::CZ, two_qubits(), {}});
            }
            ops.push_back({GateType::H, {any_qubit(rng)}, {}});  // fixed gates after the last rotation
            ops.push_back({GateType::CNOT, two_qubits(), {}});

            // X, Y, Z, mixed and identity terms.
            Terms terms = {{{}, 0.3}, {{{0, 3}}, 1.0}, {{{1, 1}}, -0.6}, {{{n - 1, 2}}, 0.45}};
            for (int t = 0; t < 4; ++t) {
                Letters l;
                for (std::size_t q = 0; q < n; ++q)
                    if (rng() % 2) l[q] = static_cast<std::int32_t>(rng() % 4);
                terms.push_back({l, angle(rng) / 3});
            }

            std::vector<double> x(count);
            for (auto &v : x) v = angle(rng);
            Model m(count);
            for (const auto &op : ops) m.add(op);
            const auto [e, g] = m.run(x, observable_of(terms));
            const std::string what = "n=" + std::to_string(n) + " rep=" + std::to_string(rep);
            EXPECT_NEAR(e, dense_expectation(n, ops, terms, x), 1e-12) << what;
            expect_all_near(g, dense_gradient(n, ops, terms, x), 1e-7, what);
        }
    }
}

// Fixed gates of many kinds between the rotations: daggered, with extra controls, on three qubits,
// and one on seven qubits (wider than the backward walk takes in one block).
TEST(AdjointGradients, VariedFixedGatesMatchDenseFiniteDifferences) {
    const std::size_t n = 7;
    std::vector<Op> ops;
    for (std::size_t q = 0; q < n; ++q) ops.push_back({GateType::H, {q}, {}});
    const std::vector<Op> rest = {
        {GateType::RY, {1}, element(0)},
        {GateType::S, {1}, {}, {}, {}, true},
        {GateType::CRX, {0, 2}, element(1)},
        {GateType::T, {2}, {}},
        {GateType::U3, {3}, {}, {0.4, -1.1, 2.3}},
        {GateType::RZ, {3}, affine(2, -1.3, 0.2)},
        {GateType::SWAP, {3, 5}, {}},
        {GateType::H, {4}, {}, {}, {0, 6}},  // doubly controlled H
        {GateType::CRY, {5, 4}, element(3)},
        {GateType::TOFFOLI, {4, 5, 6}, {}},
        {GateType::RX, {6}, product(4, 5)},
        {GateType::X, {6}, {}, {}, {0, 1, 2, 3, 4, 5}},  // seven qubits
        {GateType::RY, {0}, element(6)},
        {GateType::CZ, {6, 0}, {}},
        {GateType::U3, {2}, {}, {1.2, 0.3, -0.7}, {1}, true},
        {GateType::CRZ, {1, 6}, element(7)},
        {GateType::T, {6}, {}, {}, {}, true},
        {GateType::CNOT, {6, 3}, {}},
        {GateType::RX, {3}, element(4)},
        {GateType::H, {5}, {}},
    };
    ops.insert(ops.end(), rest.begin(), rest.end());
    const Terms terms = {{{{0, 3}, {6, 3}}, 0.6}, {{{3, 1}}, -0.8}, {{{2, 2}, {5, 1}}, 0.5}, {{{4, 3}}, 0.3}, {{}, 0.2}};
    const std::vector<double> x = {0.3, -1.2, 0.8, 2.1, -0.4, 0.9, 1.7, -2.2};
    Model m(x.size());
    for (const auto &op : ops) m.add(op);
    const auto [e, g] = m.run(x, observable_of(terms));
    EXPECT_NEAR(e, dense_expectation(n, ops, terms, x), 1e-12);
    expect_all_near(g, dense_gradient(n, ops, terms, x), 1e-7, "varied fixed gates");
}

// ---------------------------------------------------------------------------------------------
// The derivative terms, against the derivative of the dense unitary.

TEST(DerivativeTerms, SumOfTermsIsTheDerivativeOfTheSegment) {
    const std::size_t n = 3;
    const double theta = 0.83, h = 1e-5;
    const GateType kinds[] = {GateType::RX, GateType::RY, GateType::RZ, GateType::CRX, GateType::CRY, GateType::CRZ};
    for (GateType kind : kinds) {
        const bool controlled = kind == GateType::CRX || kind == GateType::CRY || kind == GateType::CRZ;
        const std::vector<Op> ops = {{GateType::H, {0}, {}},
                                     {GateType::CNOT, {0, 2}, {}},
                                     {kind, controlled ? std::vector<std::size_t>{2, 1} : std::vector<std::size_t>{1},
                                      element(0)},
                                     {GateType::CZ, {1, 0}, {}}};
        Model m(1);
        for (const auto &op : ops) m.add(op);
        const std::vector<double> x{theta};
        m.parameter->bind_data(x.data());
        const auto terms = expand_circuit_derivative(m.circuit);
        ASSERT_EQ(terms.size(), controlled ? 2u : 1u);

        // sum_k c_k V_k as a dense matrix, V_k's gates read from the term templates
        dense::Mat sum(std::size_t(1) << n);
        for (const auto &term : terms) {
            QCircuit c;
            term.gates.build_circuit(c, false);
            dense::Mat v = dense::Mat::identity(sum.dim);
            for (const auto &g : c.gate_operations(false)) {
                // every term gate is one of: H, CNOT, CZ, X/Y/Z, or a rotation at theta
                const auto t = g.target_qubits();
                const auto k = g.gate_type();
                dense::Mat gm;
                if (k == GateType::H) gm = dense::embed(n, dense::hadamard(), t[0]);
                else if (k == GateType::CNOT) gm = dense::embed(n, dense::pauli(1), t[1], {t[0]});
                else if (k == GateType::CZ) gm = dense::embed(n, dense::pauli(3), t[1], {t[0]});
                else if (k == GateType::X) gm = dense::embed(n, dense::pauli(1), t[0]);
                else if (k == GateType::Y) gm = dense::embed(n, dense::pauli(2), t[0]);
                else if (k == GateType::Z) gm = dense::embed(n, dense::pauli(3), t[0]);
                else {
                    ASSERT_TRUE(g.control_qubits().empty());  // the term's rotation is uncontrolled
                    gm = dense::embed(n, rotation(k, g.parameters()[0]), t[0]);
                }
                v = dense::mul(gm, v);
            }
            for (std::size_t e = 0; e < sum.a.size(); ++e) sum.a[e] += term.coefficient * v.a[e];
        }
        // central difference of the whole unitary
        auto unitary = [&](double t) {
            dense::Mat u = dense::Mat::identity(sum.dim);
            for (const auto &op : ops) u = dense::mul(dense_gate(n, op, {t}), u);
            return u;
        };
        const auto up = unitary(theta + h), down = unitary(theta - h);
        for (std::size_t e = 0; e < sum.a.size(); ++e) {
            const C want = (up.a[e] - down.a[e]) / (2 * h);
            EXPECT_NEAR(sum.a[e].real(), want.real(), 1e-8) << gate_type_value(kind);
            EXPECT_NEAR(sum.a[e].imag(), want.imag(), 1e-8) << gate_type_value(kind);
        }
        m.parameter->retain_bound_values();
    }
}

TEST(DerivativeTerms, CartesianProductVariesTheLastListFastest) {
    auto term = [](double c) { return DerivativeTerm{c, TesselTemplate()}; };
    const auto combos = cartesian_product_terms({{term(1), term(2)}, {term(10)}, {term(100), term(200), term(300)}});
    ASSERT_EQ(combos.size(), 6u);
    const double want[6][3] = {{1, 10, 100}, {1, 10, 200}, {1, 10, 300}, {2, 10, 100}, {2, 10, 200}, {2, 10, 300}};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(combos[i][j].coefficient.real(), want[i][j]);
    EXPECT_TRUE(cartesian_product_terms({}).empty());
    EXPECT_TRUE(cartesian_product_terms({{term(1)}, {}}).empty());
}

TEST(DerivativeTerms, SegmentsAndTerms) {
    Model m(2);
    m.add({GateType::H, {0}, {}});
    m.add({GateType::RX, {0}, element(0)});
    m.add({GateType::CNOT, {0, 1}, {}});
    m.add({GateType::CRZ, {0, 1}, element(1)});
    m.add({GateType::H, {1}, {}});
    m.add({GateType::X, {0}, {}});
    const auto segments = build_gradient_segments(m.circuit);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].gates.size(), 2u);  // H, RX
    EXPECT_EQ(segments[1].gates.size(), 4u);  // CNOT, CRZ, then the trailing H and X
    // A fixed gate has no terms; a template of fixed gates has no derivative.
    EXPECT_TRUE(gate_derivative_terms(VariationalQuantumGate(H(0))).empty());
    TesselTemplate fixed;
    fixed.append(H(0));
    EXPECT_TRUE(expand_circuit_derivative(fixed).empty());
}

// ---------------------------------------------------------------------------------------------
// Refusals.

TEST(AdjointGradients, RefusedGates) {
    Model m(1);
    const ParamExpression x = m.x(0);
    auto refused_at_build = [&](const VariationalQuantumGate &gate) {
        TesselTemplate t;
        t.append(H(0));
        t.append(gate);
        return t;
    };
    // A first angle that is a number: "bad variant access", before anything runs.
    {
        const auto t = refused_at_build(VariationalQuantumGate(RX(0, 0.0), {0.3}, GateType::RX));
        try {
            build_gradient_segments(t);
            FAIL() << "no exception";
        } catch (const std::bad_variant_access &e) {
            EXPECT_STREQ(e.what(), "bad variant access");
        }
    }
    // Rotations whose derivative terms would not be exact.
    const QGate daggered = RX(0, 0.0).dagger();
    const QGate extra_control = gate_implementation.implement(GateType::RY, {0}, {2}, {0.0});
    const QGate two_controls = gate_implementation.implement(GateType::RX, {0}, {1, 2}, {0.0});
    const QGate no_control = RZ(1, 0.0);
    const VariationalQuantumGate inexact[] = {
        VariationalQuantumGate(daggered, {x}, GateType::RX),
        VariationalQuantumGate(extra_control, {x}, GateType::RY),
        VariationalQuantumGate(two_controls, {x}, GateType::CRX),
        VariationalQuantumGate(no_control, {x}, GateType::CRZ),
        VariationalQuantumGate(RY(0, 0.0), {x}, GateType::RX),
        VariationalQuantumGate(gate_implementation.implement(GateType::RX, {0}, {1}, {0.0}).dagger(), {x},
                               GateType::CRX),
    };
    for (const auto &gate : inexact) {
        const auto t = refused_at_build(gate);
        try {
            build_gradient_segments(t);
            FAIL() << "accepted " << gate.qgate().name();
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot implement gradient for a", 0), 0u) << e.what();
        }
    }
    // A kind without derivative terms: refused when the backward walk reaches it.
    {
        TesselTemplate t;
        t.append(VariationalQuantumGate(U3(0, 0.0, 0.0, 0.0), {x, 0.1, 0.2}, GateType::U3));
        const std::vector<double> data{0.5};
        m.parameter->bind_data(data.data());
        const auto segments = build_gradient_segments(t);
        try {
            adjoint_diff_gradients(t, segments, *m.parameter, observable_of({{{{0, 3}}, 1}}), false);
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Cannot implement gradient for GateType:U3");
        }
        m.parameter->retain_bound_values();
    }
}

// Terms on qubits no gate touches: those qubits stay |0>, so the expectation and the gradients
// equal those of the same circuit on a register wide enough to hold every named qubit. Qubit 64
// and up cannot be named.
TEST(AdjointGradients, ObservableOnQubitsTheCircuitNeverTouches) {
    const std::vector<Op> ops = {{GateType::RX, {0}, element(0)},
                                 {GateType::H, {1}, {}},
                                 {GateType::CRY, {1, 0}, element(1)},
                                 {GateType::RZ, {1}, product(0, 1)},
                                 {GateType::RY, {1}, element(1)}};
    // Z on untouched qubits reads +1, X or Y there makes the term 0 (but not its other letters).
    const Terms terms = {{{{0, 3}, {3, 3}}, 0.7},  {{{1, 1}, {4, 3}}, -0.4}, {{{2, 3}}, 0.25},
                         {{{0, 1}, {2, 1}}, 0.9},  {{{1, 2}, {5, 2}}, 0.3},  {{{0, 2}, {1, 1}}, 0.6},
                         {{{0, 3}, {63, 3}}, 0.15}};
    const std::vector<double> x = {0.83, -1.21};
    Model m(2);
    for (const auto &op : ops) m.add(op);
    const auto [e, g] = m.run(x, observable_of(terms));
    // The reference: the same gates on 6 qubits; the qubit-63 term is checked as its Z0 part.
    Terms on_six(terms.begin(), terms.end() - 1);
    on_six.push_back({{{0, 3}}, 0.15});
    EXPECT_NEAR(e, dense_expectation(6, ops, on_six, x), 1e-12);
    expect_all_near(g, dense_gradient(6, ops, on_six, x), 1e-7, "untouched qubits");

    EXPECT_THROW(m.run(x, observable_of({{{{0, 3}}, 1}, {{{64, 3}}, 1}})), std::runtime_error);
    EXPECT_THROW(m.run(x, observable_of({{{{5, 1}, {64, 3}}, 1}})), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// The fused backward walk against the step-by-step form: every segment undone on the forward
// state, each derivative term run from the saved state, its inner product with the adjoint state
// taken, built only from the derivative terms and the simulator.

namespace {

/// The gradients of the template at x by the step-by-step form of the backward walk: every
/// segment undone on the forward state, each derivative term run from the saved state, its inner
/// product with the adjoint state taken; built only from the derivative terms and the simulator.
std::vector<double> term_by_term_gradients(Model &m, const std::vector<double> &x, const PauliTermSum &h) {
    m.parameter->bind_data(x.data());
    const auto segments = build_gradient_segments(m.circuit);
    CPUQVM<double> f, b;
    QCircuit whole;
    m.circuit.build_circuit(whole, false);
    f.run(QProg(whole), 1, NoiseModel());
    std::vector<C> lambda;
    apply_hamiltonian(f.get_state(), h, lambda);
    b.set_init_state(lambda);
    for (std::size_t i = segments.size(); i-- > 0;) {
        const TesselTemplate t = segments[i].gates;
        const auto terms_i = expand_circuit_derivative(t);
        QCircuit inverse;
        t.build_circuit(inverse, true);
        f.run_circuit(inverse);
        const std::vector<C> phi = f.get_state();
        double sum = 0;
        for (const auto &term : terms_i) {
            QCircuit v;
            term.gates.build_circuit(v, false);
            const auto x_state = f.run_circuit_with_state(v, phi);
            const C overlap = dense::dot(b.get_state(), x_state);
            sum += (term.coefficient * overlap).real();
        }
        f.run_circuit_with_state(QCircuit(), phi);
        ParamExpression expr = segments[i].expr;
        expr.calculate_gradient_val(2 * sum);
        if (i > 0) b.run_circuit(inverse);
    }
    const auto gradients = m.parameter->gradients();
    m.parameter->retain_bound_values();
    return gradients;
}

} // namespace

// The backward walk runs in blocks and takes steps on other qubits out of order: the result is
// that of the plain walk.
TEST(AdjointGradients, BlockedWalkEqualsTermByTermWalk) {
    std::mt19937_64 rng(99);
    const std::size_t n = 7, count = 6;
    std::vector<Op> ops;
    const GateType kinds[] = {GateType::RX, GateType::RY, GateType::RZ, GateType::CRX, GateType::CRY, GateType::CRZ};
    for (int i = 0; i < 14; ++i) {
        const GateType k = kinds[rng() % 6];
        const std::size_t a = rng() % n, b = (a + 1 + rng() % (n - 1)) % n;
        const bool controlled = k == GateType::CRX || k == GateType::CRY || k == GateType::CRZ;
        ops.push_back({GateType::H, {b}, {}});
        ops.push_back({k, controlled ? std::vector<std::size_t>{a, b} : std::vector<std::size_t>{a},
                       i % 3 == 0 ? product(rng() % count, rng() % count) : element(rng() % count)});
        if (i % 4 == 0) ops.push_back({GateType::CNOT, {a, b}, {}});
    }
    ops.push_back({GateType::CZ, {0, 6}, {}});
    const auto h = observable_of({{{{0, 3}, {1, 1}}, 0.7}, {{{2, 2}, {4, 2}}, -0.4}, {{{3, 1}}, 1.1}, {{}, 0.2}});
    std::vector<double> x(count);
    for (auto &v : x) v = std::uniform_real_distribution<double>(-2, 2)(rng);

    Model m(count);
    for (const auto &op : ops) m.add(op);
    const auto fused = m.run(x, h).second;
    expect_all_near(fused, term_by_term_gradients(m, x, h), 1e-12, "blocked vs term by term");
}

namespace {

/// Runs one adjoint pass that must be refused for a gate that is not unitary: the message names
/// the gate, and neither the gradients nor the expectation of the Parameter are written.
void expect_refused(Model &m, const std::vector<double> &x, const PauliTermSum &h, const std::string &name,
                    const std::string &what) {
    m.parameter->bind_data(x.data());
    const auto segments = build_gradient_segments(m.circuit);
    try {
        adjoint_diff_gradients(m.circuit, segments, *m.parameter, h, true);
        ADD_FAILURE() << what << ": not refused";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Tessel : gradients cannot pass through a non-unitary gate (" + name + ").")
            << what;
    }
    EXPECT_EQ(m.parameter->expectation(), 0.0) << what;
    for (double g : m.parameter->gradients()) EXPECT_EQ(g, 0.0) << what;
    m.parameter->retain_bound_values();
}

} // namespace

// Gates that are not unitary too wide for one tile of the walk (a projector with six controls,
// an oracle on seven qubits that scales one amplitude) after a rotation: refused like narrow ones.
TEST(AdjointGradients, WideGatesThatAreNotUnitaryAfterARotationAreRefused) {
    const auto h = observable_of({{{{0, 3}, {6, 1}}, 0.8}, {{{6, 2}}, 0.5}});
    const std::vector<double> x{0.7};
    Eigen::MatrixXcd scaling = Eigen::MatrixXcd::Identity(128, 128);
    scaling(5, 5) = 0.5;
    const QGate wide[] = {gate_implementation.implement(GateType::P0, {6}, {0, 1, 2, 3, 4, 5}, {}),
                          make_oracle_gate({6, 5, 4, 3, 2, 1, 0}, scaling)};
    for (const QGate &g : wide) {
        Model m(1);
        m.add({GateType::H, {6}, {}});
        m.add({GateType::RX, {0}, element(0)});
        m.circuit.append(g);
        for (std::size_t q = 0; q < 4; ++q) m.add({GateType::CNOT, {q, q + 1}, {}});
        expect_refused(m, x, h, g.name(), "wide " + g.name());
    }
}

// Gates that are not unitary after rotations (oracles of dense matrices and of singular ones with
// one entry per row or column, projectors), on one to eight qubits: the walk would have to undo
// them, so every such circuit is refused, the message naming the last of them in the circuit (the
// first the walk meets).
TEST(AdjointGradients, GatesThatAreNotUnitaryAfterRotationsAreRefused) {
    std::mt19937_64 rng(7);
    for (int rep = 0; rep < 40; ++rep) {
        const std::size_t n = 1 + rep % 8;
        Model m(3);
        auto qubit = [&]() { return std::uint64_t(rng() % n); };
        auto distinct = [&](std::size_t k) {
            std::vector<std::uint64_t> q(n);
            for (std::size_t i = 0; i < n; ++i) q[i] = i;
            std::shuffle(q.begin(), q.end(), rng);
            q.resize(k);
            return q;
        };
        auto matrix = [&](std::size_t k) {
            const std::size_t d = std::size_t(1) << k;
            Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(d, d);
            const auto style = rng() % 3;  // dense, one entry per row, one entry per column
            auto entry = [&]() { return C(static_cast<int>(rng() % 4) + 1, static_cast<int>(rng() % 3) - 1); };
            for (std::size_t r = 0; r < d; ++r) {
                if (style == 1) a(r, rng() % d) = entry();
                else if (style == 2) a(rng() % d, r) = entry();
                else
                    for (std::size_t c = 0; c < d; ++c) a(r, c) = entry() - 2.0;
            }
            // Frobenius norm 1: never unitary for two or more rows.
            return Eigen::MatrixXcd(a / a.norm());
        };
        for (std::size_t q = 0; q < n; ++q) m.add({GateType::H, {q}, {}});
        for (int r = 0; r < 6; ++r) {
            if (n > 1 && rng() % 2) m.add({GateType::CNOT, distinct(2), {}});
            const GateType kinds[] = {GateType::RX, GateType::RY, GateType::RZ};
            m.add({kinds[rng() % 3], {qubit()}, element(rng() % 3)});
        }
        std::string last;
        for (int j = 0; j < 4; ++j) {
            const std::size_t k = 1 + rng() % std::min<std::size_t>(n, 3);
            m.circuit.append(make_oracle_gate(distinct(k), matrix(k)));
            last = "ORACLE";
            if (n > 1 && rng() % 2) m.add({GateType::CNOT, distinct(2), {}});
            if (rng() % 2) {
                const GateType p = rng() % 2 ? GateType::P0 : GateType::P1;
                m.circuit.append(gate_implementation.implement(p, {qubit()}, {}, {}));
                last = gate_type_name(p);
            }
        }
        const auto h = observable_of({{{{qubit(), 3}}, 1.0}, {{{qubit(), 2}}, 0.5}, {{{qubit(), 1}, {qubit(), 3}}, 0.3}});
        expect_refused(m, {0.4, -0.9, 1.3}, h, last, "rep " + std::to_string(rep));
    }
}
