// Gradients and expectations of circuits that mix every fixed gate kind the simulator runs (with
// extra controls, dagger flags, oracles on unsorted targets, nested circuits with controls and
// dagger) and every variational rotation, against a reference written here: each gate applied to
// a plain state vector from its matrix, and central finite differences of that reference.
// Register sizes cover one tile of the backward walk and less, up to 512 amplitudes and more,
// and 18 qubits, where the forward run is rewritten and fused first.
#include "Core/Noise/NoiseModel.h"
#include "Core/Utilities/Threads.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Arvane3;
using TSLParamSystem::ParamExpression;

namespace {

using C = std::complex<double>;
using Vec = std::vector<C>;
using Qubits = std::vector<std::uint64_t>;
constexpr double kPi = 3.141592653589793;
const C kI(0.0, 1.0);

// ---------------------------------------------------------------------------------------------
// Reference: a gate is a matrix over a qubit list (bit j of the row and column index is the
// value of qubits[j]), applied where every control qubit is 1.

struct Mat {
    std::size_t dim = 0;
    std::vector<C> a;  // row-major
    explicit Mat(std::size_t d = 0) : dim(d), a(d * d) {}
    C &operator()(std::size_t r, std::size_t c) { return a[r * dim + c]; }
    C operator()(std::size_t r, std::size_t c) const { return a[r * dim + c]; }
};

Mat mat2(C a, C b, C c, C d) {
    Mat m(2);
    m(0, 0) = a, m(0, 1) = b, m(1, 0) = c, m(1, 1) = d;
    return m;
}
Mat diag(std::initializer_list<C> entries) {
    Mat m(entries.size());
    std::size_t i = 0;
    for (C e : entries) m(i, i) = e, ++i;
    return m;
}
Mat adjoint(const Mat &m) {
    Mat r(m.dim);
    for (std::size_t i = 0; i < m.dim; ++i)
        for (std::size_t j = 0; j < m.dim; ++j) r(i, j) = std::conj(m(j, i));
    return r;
}
Mat product(const Mat &x, const Mat &y) {
    Mat r(x.dim);
    for (std::size_t i = 0; i < x.dim; ++i)
        for (std::size_t k = 0; k < x.dim; ++k)
            for (std::size_t j = 0; j < x.dim; ++j) r(i, j) += x(i, k) * y(k, j);
    return r;
}
/// a acting on bit 1, b on bit 0 of a two-qubit index.
Mat kron(const Mat &a, const Mat &b) {
    Mat r(4);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) r(i, j) = a(i >> 1, j >> 1) * b(i & 1, j & 1);
    return r;
}
Mat lin(C x, const Mat &a, C y, const Mat &b) {
    Mat r(a.dim);
    for (std::size_t k = 0; k < r.a.size(); ++k) r.a[k] = x * a.a[k] + y * b.a[k];
    return r;
}

const Mat kId = diag({1, 1});
const Mat kX = mat2(0, 1, 1, 0);
const Mat kY = mat2(0, -kI, kI, 0);
const Mat kZ = diag({1, -1});

Mat rx(double t) { return lin(std::cos(t / 2), kId, -kI * std::sin(t / 2), kX); }
Mat ry(double t) { return lin(std::cos(t / 2), kId, -kI * std::sin(t / 2), kY); }
Mat rz(double t) { return lin(std::cos(t / 2), kId, -kI * std::sin(t / 2), kZ); }
Mat u3(double t, double p, double l) {
    return mat2(std::cos(t / 2), -std::polar(1.0, l) * std::sin(t / 2), std::polar(1.0, p) * std::sin(t / 2),
                std::polar(1.0, p + l) * std::cos(t / 2));
}
Mat u4(double a, double b, double g, double d) {
    Mat m = product(rz(b), product(ry(g), rz(d)));
    for (auto &e : m.a) e *= std::polar(1.0, a);
    return m;
}
/// cos(t/2) I - i sin(t/2) (a on bit 1) (b on bit 0)
Mat two_rotation(double t, const Mat &a, const Mat &b) {
    return lin(std::cos(t / 2), kron(kId, kId), -kI * std::sin(t / 2), kron(a, b));
}
/// u on bit 1 where bit 0 is 1.
Mat controlled_on_bit0(const Mat &u) {
    Mat m(4);
    m(0, 0) = m(2, 2) = 1;
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c) m(1 + 2 * r, 1 + 2 * c) = u(r, c);
    return m;
}

struct RefGate {
    Qubits qubits, controls;
    Mat matrix;
};

void apply(Vec &psi, const RefGate &g) {
    std::uint64_t gate_mask = 0, control_mask = 0;
    for (auto q : g.qubits) gate_mask |= std::uint64_t(1) << q;
    for (auto q : g.controls) control_mask |= std::uint64_t(1) << q;
    const std::size_t dim = g.matrix.dim;
    Vec in(dim);
    std::vector<std::uint64_t> index(dim);
    for (std::uint64_t base = 0; base < psi.size(); ++base) {
        if ((base & gate_mask) || (base & control_mask) != control_mask) continue;
        for (std::size_t i = 0; i < dim; ++i) {
            index[i] = base;
            for (std::size_t j = 0; j < g.qubits.size(); ++j)
                if (i >> j & 1) index[i] |= std::uint64_t(1) << g.qubits[j];
            in[i] = psi[index[i]];
        }
        for (std::size_t r = 0; r < dim; ++r) {
            C s = 0;
            for (std::size_t c = 0; c < dim; ++c) s += g.matrix(r, c) * in[c];
            psi[index[r]] = s;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A circuit described once and built both ways.

/// The matrix of a fixed kind over its targets as listed (bit j = j-th listed target).
Mat fixed_matrix(GateType kind, const std::vector<double> &p, const Mat &oracle) {
    const double r = 1 / std::sqrt(2.0);
    switch (kind) {
    case GateType::P0: return diag({1, 0});
    case GateType::P1: return diag({0, 1});
    case GateType::I: return kId;
    case GateType::X: return kX;
    case GateType::Y: return kY;
    case GateType::Z: return kZ;
    case GateType::X1: return rx(kPi / 2);
    case GateType::Y1: return ry(kPi / 2);
    case GateType::Z1: return rz(kPi / 2);
    case GateType::H: return mat2(r, r, r, -r);
    case GateType::T: return diag({1, std::polar(1.0, kPi / 4)});
    case GateType::S: return diag({1, kI});
    case GateType::P:
    case GateType::U1: return diag({1, std::polar(1.0, p[0])});
    case GateType::RX: return rx(p[0]);
    case GateType::RY: return ry(p[0]);
    case GateType::RZ: return rz(p[0]);
    case GateType::RPHI:
        return lin(std::cos(p[0] / 2), kId, -kI * std::sin(p[0] / 2), lin(std::cos(p[1]), kX, std::sin(p[1]), kY));
    case GateType::U2: return u3(kPi / 2, p[0], p[1]);
    case GateType::U3: return u3(p[0], p[1], p[2]);
    case GateType::U4: return u4(p[0], p[1], p[2], p[3]);
    case GateType::P00: return diag({1, 1, 1, 0});
    case GateType::P11: return diag({0, 0, 0, 1});
    // Two-qubit kinds: bit 0 is the first listed target, the control of CNOT and CU.
    case GateType::CNOT: return controlled_on_bit0(kX);
    case GateType::CZ: return diag({1, 1, 1, -1});
    case GateType::CU: return controlled_on_bit0(u4(p[0], p[1], p[2], p[3]));
    case GateType::CP: return diag({1, 1, 1, std::polar(1.0, p[0])});
    case GateType::RXX: return two_rotation(p[0], kX, kX);
    case GateType::RYY: return two_rotation(p[0], kY, kY);
    case GateType::RZZ: return two_rotation(p[0], kZ, kZ);
    case GateType::RZX: return two_rotation(p[0], kX, kZ);  // Z on the first listed target, X on the second
    case GateType::SWAP: {
        Mat m(4);
        m(0, 0) = m(3, 3) = m(1, 2) = m(2, 1) = 1;
        return m;
    }
    case GateType::ISWAP: {
        Mat m(4);
        m(0, 0) = m(3, 3) = 1;
        m(1, 2) = m(2, 1) = kI;
        return m;
    }
    case GateType::SQISWAP: {
        Mat m(4);
        m(0, 0) = m(3, 3) = 1;
        m(1, 1) = m(2, 2) = r;
        m(1, 2) = m(2, 1) = kI * r;
        return m;
    }
    case GateType::TOFFOLI: {
        Mat m(8);
        for (std::size_t i = 0; i < 8; ++i) m((i & 3) == 3 ? i ^ 4 : i, i) = 1;
        return m;
    }
    case GateType::ORACLE: return oracle;
    default: throw std::logic_error("fixed_matrix: kind not in the reference");
    }
}

struct Fixed {
    GateType kind;
    Qubits targets;
    std::vector<double> params = {};
    Qubits controls = {};
    bool dagger = false;
    Mat oracle = Mat();
};

using Values = std::vector<double>;
using Placeholder = std::function<ParamExpression(std::size_t)>;

struct Angle {
    std::function<double(const Values &)> value;
    std::function<ParamExpression(const Placeholder &)> expression;
};

struct Step {
    enum { FIXED, ROTATION, NESTED } what = FIXED;
    Fixed fixed{GateType::I, {}};
    // ROTATION: RX/RY/RZ on qubits[0], or CRX/CRY/CRZ with control qubits[0] and target qubits[1]
    GateType kind = GateType::RX;
    Qubits qubits = {};
    Angle angle = {};
    // NESTED: these gates as one circuit, with extra controls and inverted when `dagger`
    std::vector<Fixed> body = {};
    Qubits nest_controls = {};
    bool nest_dagger = false;
};

RefGate reference_gate(const Fixed &f) {
    Mat m = fixed_matrix(f.kind, f.params, f.oracle);
    return {f.targets, f.controls, f.dagger ? adjoint(m) : m};
}

QGate library_gate(const Fixed &f) {
    QGate g;
    if (f.kind == GateType::ORACLE) {
        Eigen::MatrixXcd m(f.oracle.dim, f.oracle.dim);
        for (std::size_t r = 0; r < f.oracle.dim; ++r)
            for (std::size_t c = 0; c < f.oracle.dim; ++c) m(r, c) = f.oracle(r, c);
        g = make_oracle_gate(f.targets, m);
    } else {
        g = gate_implementation.implement(f.kind, f.targets, {}, f.params);
    }
    if (!f.controls.empty()) g = g.control(f.controls);
    return f.dagger ? g.dagger() : g;
}

GateType axis_of(GateType k) {
    return k == GateType::CRX ? GateType::RX : k == GateType::CRY ? GateType::RY : k == GateType::CRZ ? GateType::RZ : k;
}
bool is_controlled_rotation(GateType k) { return k != axis_of(k); }

std::vector<RefGate> reference_gates(const Step &s, const Values &x) {
    switch (s.what) {
    case Step::ROTATION: {
        const double t = s.angle.value(x);
        const GateType a = axis_of(s.kind);
        const Mat m = a == GateType::RX ? rx(t) : a == GateType::RY ? ry(t) : rz(t);
        if (is_controlled_rotation(s.kind)) return {{{s.qubits[1]}, {s.qubits[0]}, m}};
        return {{{s.qubits[0]}, {}, m}};
    }
    case Step::NESTED: {
        std::vector<RefGate> gates;
        for (const auto &f : s.body) {
            RefGate g = reference_gate(f);
            g.controls.insert(g.controls.end(), s.nest_controls.begin(), s.nest_controls.end());
            if (s.nest_dagger) g.matrix = adjoint(g.matrix);
            gates.push_back(g);
        }
        if (s.nest_dagger) std::reverse(gates.begin(), gates.end());
        return gates;
    }
    default: return {reference_gate(s.fixed)};
    }
}

struct Observable {
    std::vector<std::pair<std::map<std::uint64_t, std::int32_t>, double>> terms;
    Hamiltonian hamiltonian() const {
        Hamiltonian h;
        for (const auto &[letters, c] : terms) h.add_term(letters, c);
        return h;
    }
};

/// <psi|H|psi>, each Pauli letter applied to a copy of psi as a gate of the reference.
double reference_expectation(std::size_t n, const std::vector<Step> &steps, const Observable &obs, const Values &x) {
    Vec psi(std::size_t(1) << n);
    psi[0] = 1;
    for (const auto &s : steps)
        for (const auto &g : reference_gates(s, x)) apply(psi, g);
    double e = 0;
    for (const auto &[letters, c] : obs.terms) {
        Vec p = psi;
        for (const auto &[q, l] : letters)
            if (l != 0) apply(p, {{q}, {}, l == 1 ? kX : l == 2 ? kY : kZ});  // other values act as Z
        C dot = 0;
        for (std::size_t k = 0; k < psi.size(); ++k) dot += std::conj(psi[k]) * p[k];
        e += c * dot.real();
    }
    return e;
}

Values reference_gradient(std::size_t n, const std::vector<Step> &steps, const Observable &obs, const Values &x) {
    const double h = 1e-5;
    Values g(x.size());
    for (std::size_t p = 0; p < x.size(); ++p) {
        Values up = x, down = x;
        up[p] += h;
        down[p] -= h;
        g[p] = (reference_expectation(n, steps, obs, up) - reference_expectation(n, steps, obs, down)) / (2 * h);
    }
    return g;
}

void add_to(VariationalQuantumCircuit &vqc, const Step &s) {
    const Placeholder p = [&vqc](std::size_t k) { return vqc.Param(std::vector<std::size_t>{k}); };
    switch (s.what) {
    case Step::ROTATION: {
        const ParamExpression e = s.angle.expression(p);
        if (s.kind == GateType::RX) vqc << variational_rx(s.qubits[0], e);
        else if (s.kind == GateType::RY) vqc << variational_ry(s.qubits[0], e);
        else if (s.kind == GateType::RZ) vqc << variational_rz(s.qubits[0], e);
        else
            vqc << VariationalQuantumGate(gate_implementation.implement(axis_of(s.kind), {s.qubits[1]}, {s.qubits[0]}, {0.0}),
                                          {e}, s.kind);
        return;
    }
    case Step::NESTED: {
        QCircuit inner;
        for (const auto &f : s.body) inner << library_gate(f);
        if (!s.nest_controls.empty()) inner.control_in_place(s.nest_controls);
        if (s.nest_dagger) inner.dagger_in_place();
        QCircuit outer;
        outer << inner;
        vqc << outer;
        return;
    }
    default: vqc << library_gate(s.fixed);
    }
}

// ---------------------------------------------------------------------------------------------
// Random circuits.

struct Generator {
    std::mt19937_64 rng;
    std::size_t n, elements;

    Generator(std::uint64_t seed, std::size_t qubits, std::size_t element_count)
        : rng(seed), n(qubits), elements(element_count) {}

    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    std::size_t below(std::size_t k) { return static_cast<std::size_t>(rng() % k); }

    /// k distinct qubits in random order.
    Qubits distinct(std::size_t k) {
        Qubits all(n);
        for (std::size_t q = 0; q < n; ++q) all[q] = q;
        std::shuffle(all.begin(), all.end(), rng);
        all.resize(k);
        return all;
    }

    Mat random_unitary(std::size_t dim) {
        std::normal_distribution<double> g;
        Mat m(dim);
        for (std::size_t c = 0; c < dim; ++c) {
            for (std::size_t r = 0; r < dim; ++r) m(r, c) = C(g(rng), g(rng));
            for (std::size_t p = 0; p < c; ++p) {
                C dot = 0;
                for (std::size_t r = 0; r < dim; ++r) dot += std::conj(m(r, p)) * m(r, c);
                for (std::size_t r = 0; r < dim; ++r) m(r, c) -= dot * m(r, p);
            }
            double norm = 0;
            for (std::size_t r = 0; r < dim; ++r) norm += std::norm(m(r, c));
            for (std::size_t r = 0; r < dim; ++r) m(r, c) /= std::sqrt(norm);
        }
        return m;
    }

    Angle angle() {
        const std::size_t j = below(elements), k = below(elements);
        const double a = uniform(-1.5, 1.5), b = uniform(-1, 1);
        switch (below(5)) {
        case 0: return {[=](const Values &x) { return a * x[j] + b; }, [=](const Placeholder &p) { return p(j) * a + b; }};
        case 1: return {[=](const Values &x) { return x[j] * x[k]; }, [=](const Placeholder &p) { return p(j) * p(k); }};
        case 2:  // the same element several times in one expression
            return {[=](const Values &x) { return (x[j] * x[k] + x[j]) * a + x[j]; },
                    [=](const Placeholder &p) { return (p(j) * p(k) + p(j)) * a + p(j); }};
        default: return {[=](const Values &x) { return x[j]; }, [=](const Placeholder &p) { return p(j); }};
        }
    }

    Step rotation() {
        static const GateType kinds[] = {GateType::RX, GateType::RY, GateType::RZ,
                                         GateType::CRX, GateType::CRY, GateType::CRZ};
        Step s;
        s.what = Step::ROTATION;
        s.kind = kinds[below(n < 2 ? 3 : 6)];
        s.qubits = distinct(is_controlled_rotation(s.kind) ? 2 : 1);
        s.angle = angle();
        return s;
    }

    /// A fixed gate of a random unitary kind, sometimes with extra controls and daggered.
    Fixed fixed(std::size_t max_controls) {
        static const GateType kinds[] = {
            GateType::I,   GateType::X,    GateType::Y,    GateType::Z,    GateType::X1,      GateType::Y1,
            GateType::Z1,  GateType::H,    GateType::T,    GateType::S,    GateType::P,       GateType::RX,
            GateType::RY,  GateType::RZ,   GateType::RPHI, GateType::U1,   GateType::U2,      GateType::U3,
            GateType::U4,  GateType::CNOT, GateType::CZ,   GateType::CU,   GateType::CP,      GateType::RYY,
            GateType::RXX, GateType::RZZ,  GateType::RZX,  GateType::ISWAP, GateType::SQISWAP, GateType::SWAP,
            GateType::ORACLE, GateType::TOFFOLI};
        const std::size_t count = sizeof(kinds) / sizeof(kinds[0]);
        Fixed f{kinds[below(count)], {}};
        std::size_t targets = 1;
        const auto v = gate_type_value(f.kind);
        if (v >= gate_type_value(GateType::CNOT) && v <= gate_type_value(GateType::SWAP)) targets = 2;
        if (f.kind == GateType::TOFFOLI) targets = 3;
        if (f.kind == GateType::ORACLE) targets = 1 + below(std::min<std::size_t>(n, 4));
        if (targets > n) f.kind = GateType::H, targets = 1;  // too few qubits for the kind
        const std::size_t controls = std::min(n - targets, below(max_controls + 1));
        const Qubits q = distinct(targets + controls);
        f.targets.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(targets));
        f.controls.assign(q.begin() + static_cast<std::ptrdiff_t>(targets), q.end());
        for (int i = 0; i < 4; ++i) f.params.push_back(uniform(-3, 3));
        if (f.kind == GateType::ORACLE) {
            f.params.clear();
            f.oracle = random_unitary(std::size_t(1) << targets);
        }
        // Only as many angles as the kind takes.
        switch (f.kind) {
        case GateType::P: case GateType::RX: case GateType::RY: case GateType::RZ: case GateType::U1:
        case GateType::CP: case GateType::RYY: case GateType::RXX: case GateType::RZZ: case GateType::RZX:
            f.params.resize(1);
            break;
        case GateType::RPHI: case GateType::U2: f.params.resize(2); break;
        case GateType::U3: f.params.resize(3); break;
        case GateType::U4: case GateType::CU: break;
        case GateType::ORACLE: break;
        default: f.params.clear();
        }
        f.dagger = below(3) == 0;
        return f;
    }

    Step nested() {
        Step s;
        s.what = Step::NESTED;
        const std::size_t gates = 1 + below(3);
        for (std::size_t i = 0; i < gates; ++i) {
            s.body.push_back(fixed(1));
        }
        // Extra controls on qubits that no gate of the body uses.
        std::uint64_t used = 0;
        for (const auto &f : s.body) {
            for (auto q : f.targets) used |= std::uint64_t(1) << q;
            for (auto q : f.controls) used |= std::uint64_t(1) << q;
        }
        for (std::size_t q = 0; q < n && s.nest_controls.size() < 2; ++q)
            if (!(used >> q & 1) && below(2)) s.nest_controls.push_back(q);
        s.nest_dagger = below(2) == 0;
        return s;
    }

    std::vector<Step> circuit(std::size_t rotations) {
        std::vector<Step> steps;
        // Spread the state over every qubit first so that no overlap is trivially zero.
        for (std::size_t q = 0; q < n; ++q) steps.push_back({Step::FIXED, Fixed{GateType::H, {q}}});
        for (std::size_t i = 0; i < rotations; ++i) {
            const std::size_t fixed_gates = below(4);
            for (std::size_t j = 0; j < fixed_gates; ++j) {
                if (below(6) == 0)
                    steps.push_back(nested());
                else
                    steps.push_back({Step::FIXED, fixed(2)});
            }
            steps.push_back(rotation());
            // A daggered gate on seven qubits, wider than the backward walk runs in one block.
            if (n >= 8 && i == rotations / 2) {
                Fixed wide{GateType::U3, distinct(7), {uniform(-3, 3), uniform(-3, 3), uniform(-3, 3)}};
                wide.controls.assign(wide.targets.begin() + 1, wide.targets.end());
                wide.targets.resize(1);
                wide.dagger = true;
                steps.push_back({Step::FIXED, wide});
            }
        }
        // Fixed gates after the last rotation.
        for (std::size_t j = 0; j < 2; ++j) steps.push_back({Step::FIXED, fixed(1)});
        return steps;
    }

    Observable observable() {
        Observable o;
        o.terms.push_back({{}, uniform(-1, 1)});  // identity
        o.terms.push_back({{{below(n), 1}}, uniform(-1, 1)});
        o.terms.push_back({{{below(n), 2}}, uniform(-1, 1)});
        o.terms.push_back({{{below(n), 3}}, uniform(-1, 1)});
        o.terms.push_back({{{below(n), 0}}, uniform(-1, 1)});  // an I letter only
        for (int t = 0; t < 3; ++t) {  // mixed strings; 5 counts as Z
            std::map<std::uint64_t, std::int32_t> letters;
            for (std::size_t q = 0; q < n; ++q)
                if (below(2)) letters[q] = static_cast<std::int32_t>(below(4) == 0 ? 5 : below(4));
            o.terms.push_back({letters, uniform(-1, 1)});
        }
        return o;
    }
};

struct Check {
    std::size_t n, elements, rotations;
    std::uint64_t seed;
};

void check_against_reference(const Check &c) {
    Generator gen(c.seed, c.n, c.elements);
    const auto steps = gen.circuit(c.rotations);
    const Observable obs = gen.observable();
    Values x(c.elements);
    for (auto &v : x) v = gen.uniform(-2.5, 2.5);
    const std::string what = "n=" + std::to_string(c.n) + " seed=" + std::to_string(c.seed);

    VariationalQuantumCircuit vqc;
    vqc.set_Param({c.elements});
    for (const auto &s : steps) add_to(vqc, s);
    const Hamiltonian h = obs.hamiltonian();
    const double want_e = reference_expectation(c.n, steps, obs, x);
    const Values want_g = reference_gradient(c.n, steps, obs, x);

    // Both executors of the backward walk.
    for (bool scalar : {false, true}) {
        force_scalar_kernels(scalar);
        const auto r = vqc.get_gradients_and_expectation(x.data(), h, ADJOINT_DIFF);
        force_scalar_kernels(false);
        EXPECT_NEAR(r.expectation_val(), want_e, 1e-12) << what << (scalar ? " scalar" : "");
        const Values g = r.gradients();
        ASSERT_EQ(g.size(), want_g.size()) << what;
        for (std::size_t k = 0; k < g.size(); ++k)
            EXPECT_NEAR(g[k], want_g[k], 1e-7) << what << (scalar ? " scalar" : "") << " element " << k;
    }
    // The expectation of the evaluated circuit.
    TesselResultOld evaluated = vqc(x.data(), {c.elements});
    EXPECT_NEAR(evaluated.expval_hamiltonian(h, 1, NoiseModel(), 4, "CPU").at(0), want_e, 1e-12) << what;
}

} // namespace

// 1 to 6 qubits: at most one tile; 9 and 10 qubits: 512 amplitudes and more.
TEST(GateKindsGradients, RandomCircuitsOfEveryKindAgainstTheReference) {
    const Check checks[] = {
        {1, 2, 5, 11}, {2, 3, 6, 12}, {3, 4, 8, 13}, {4, 4, 10, 14}, {5, 5, 10, 15},
        {6, 5, 12, 16}, {7, 6, 12, 17}, {9, 6, 14, 18}, {10, 6, 14, 19}, {10, 6, 14, 20},
    };
    for (const auto &c : checks) check_against_reference(c);
}

// From 18 qubits on the forward run is rewritten and fused before it runs.
TEST(GateKindsGradients, WideRegisterWhereTheForwardRunIsFused) {
    check_against_reference({18, 3, 10, 21});
}

// Gates that are not unitary (projectors, oracles that scale or are singular). The backward walk
// reaches the state at a rotation by undoing every gate after it, and such a gate cannot be
// undone: wherever one stands after a rotation (between rotations or after the last one) the
// gradient is refused with a message naming the gate. Before the first rotation nothing has to be
// undone past it: every gradient and the expectation equal the reference's.
TEST(GateKindsGradients, GatesThatAreNotUnitary) {
    struct Case {
        const char *name;
        Fixed gate;
    };
    const Case cases[] = {
        {"P0", {GateType::P0, {1}}},
        {"P1", {GateType::P1, {2}, {}, {0}}},  // controlled
        {"P00", {GateType::P00, {1, 2}}},
        {"P11", {GateType::P11, {2, 0}}},
        {"ORACLE", {GateType::ORACLE, {1}, {}, {}, false, diag({1.0, 0.5})}},  // scales
        {"ORACLE", {GateType::ORACLE, {2, 1}, {}, {}, true,  // singular, daggered
                    [] { Mat m(4); m(0, 1) = 1; m(1, 1) = 2; m(2, 3) = kI; m(3, 3) = 1; return m; }()}},
        // Off by 1e-5, beyond the 1e-6 to which Oracle takes a matrix as unitary (one off by 1e-8
        // is a unitary gate to the gate model, and the walk undoes it).
        {"ORACLE", {GateType::ORACLE, {0}, {}, {}, false, diag({1.0, 1.0 + 1e-5})}},
    };
    const Angle x0{[](const Values &x) { return x[0]; }, [](const Placeholder &p) { return p(0); }};
    const Angle x1{[](const Values &x) { return x[1]; }, [](const Placeholder &p) { return p(1); }};
    const Angle x1_twice{[](const Values &x) { return x[1] * x[1] - 0.3; }, [](const Placeholder &p) { return p(1) * p(1) + -0.3; }};
    const Observable obs{{{{{0, 3}}, 0.7}, {{{1, 1}, {2, 2}}, -0.4}, {{{2, 1}}, 0.5}, {{}, 0.1}}};
    const Values x{0.8, -1.1};
    Step rx{Step::ROTATION};
    rx.kind = GateType::RX, rx.qubits = {0}, rx.angle = x0;
    Step cry{Step::ROTATION};
    cry.kind = GateType::CRY, cry.qubits = {1, 0}, cry.angle = x1;
    Step rz{Step::ROTATION};
    rz.kind = GateType::RZ, rz.qubits = {2}, rz.angle = x1_twice;
    const std::vector<Step> body = {
        {Step::FIXED, Fixed{GateType::H, {0}}}, {Step::FIXED, Fixed{GateType::H, {1}}},
        {Step::FIXED, Fixed{GateType::H, {2}}}, rx, {Step::FIXED, Fixed{GateType::CNOT, {0, 1}}},
        {Step::FIXED, Fixed{GateType::RY, {2}, {0.4}}}, cry,
        {Step::FIXED, Fixed{GateType::CZ, {0, 2}}}, rz, {Step::FIXED, Fixed{GateType::H, {1}}},
    };
    // Where the gate goes into the body: before the first rotation, between rotations, at the end.
    const std::size_t before_first = 3, between = 5, after_last = body.size();
    auto circuit = [&](const Fixed &gate, std::size_t at) {
        std::vector<Step> steps = body;
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), Step{Step::FIXED, gate});
        return steps;
    };
    auto build = [](const std::vector<Step> &steps) {
        auto vqc = std::make_unique<VariationalQuantumCircuit>();
        vqc->set_Param({2});
        for (const auto &s : steps) add_to(*vqc, s);
        return vqc;
    };
    const Hamiltonian h = obs.hamiltonian();
    for (const auto &c : cases) {
        const std::string message = std::string("Tessel : gradients cannot pass through a non-unitary gate (") + c.name + ").";
        for (std::size_t at : {between, after_last}) {
            const auto vqc = build(circuit(c.gate, at));
            const std::string where = std::string(c.name) + (at == between ? " between rotations" : " at the end");
            try {
                vqc->get_gradients(x.data(), h, ADJOINT_DIFF);
                ADD_FAILURE() << where << ": not refused";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(e.what(), message) << where;
            }
            // Every form refuses it; the groups before any set's result is made.
            const Values two_sets{0.8, -1.1, 0.3, 0.2};
            EXPECT_THROW(vqc->get_gradients_and_expectation(x.data(), h, ADJOINT_DIFF), std::runtime_error) << where;
            EXPECT_THROW(vqc->get_gradients(two_sets.data(), h, 2, ADJOINT_DIFF), std::runtime_error) << where;
            EXPECT_THROW(vqc->get_gradients_and_expectation(two_sets.data(), h, 2, ADJOINT_DIFF), std::runtime_error)
                << where;
        }
        const auto steps = circuit(c.gate, before_first);
        const auto vqc = build(steps);
        const Values want_g = reference_gradient(3, steps, obs, x);
        for (bool scalar : {false, true}) {
            force_scalar_kernels(scalar);
            const auto r = vqc->get_gradients_and_expectation(x.data(), h, ADJOINT_DIFF);
            force_scalar_kernels(false);
            EXPECT_NEAR(r.expectation_val(), reference_expectation(3, steps, obs, x), 1e-12) << c.name;
            ASSERT_EQ(r.gradients().size(), want_g.size());
            for (std::size_t k = 0; k < want_g.size(); ++k)
                EXPECT_NEAR(r.gradients()[k], want_g[k], 1e-7) << c.name << " before the first rotation, element " << k;
        }
    }
    // A unitary oracle (a phase and a swap of two rows) between rotations and at the end is undone.
    Mat unitary(4);
    unitary(0, 0) = kI, unitary(1, 2) = unitary(2, 1) = 1, unitary(3, 3) = std::polar(1.0, 0.3);
    for (std::size_t at : {between, after_last}) {
        const auto steps = circuit({GateType::ORACLE, {2, 0}, {}, {}, false, unitary}, at);
        const auto vqc = build(steps);
        const auto r = vqc->get_gradients_and_expectation(x.data(), h, ADJOINT_DIFF);
        EXPECT_NEAR(r.expectation_val(), reference_expectation(3, steps, obs, x), 1e-12);
        const Values want_g = reference_gradient(3, steps, obs, x);
        for (std::size_t k = 0; k < want_g.size(); ++k) EXPECT_NEAR(r.gradients()[k], want_g[k], 1e-7) << at;
    }
}

// Fixed gates holding a number that is not finite (an angle, or an entry of an oracle's matrix)
// are not refused as non-unitary wherever they stand: their steps spread NaN, so that every
// gradient and the expectation are NaN.
TEST(GateKindsGradients, FixedGatesThatAreNotFiniteGiveNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    Mat swap_inf(4);  // a swap of two rows, one entry infinite
    swap_inf(0, 0) = 1, swap_inf(1, 2) = swap_inf(2, 1) = 1, swap_inf(3, 3) = C(inf, 0.0);
    const Fixed gates[] = {
        {GateType::ORACLE, {1}, {}, {}, false, diag({1.0, C(nan, 0.0)})},
        {GateType::ORACLE, {2, 0}, {}, {}, true, swap_inf},  // daggered, unsorted targets
        {GateType::RZ, {2}, {nan}, {0}},                      // controlled
        {GateType::CU, {2, 1}, {0.1, -inf, 0.2, 0.3}},
    };
    const Angle x0{[](const Values &x) { return x[0]; }, [](const Placeholder &p) { return p(0); }};
    const Angle x1{[](const Values &x) { return x[1]; }, [](const Placeholder &p) { return p(1); }};
    Step rx{Step::ROTATION};
    rx.kind = GateType::RX, rx.qubits = {0}, rx.angle = x0;
    Step cry{Step::ROTATION};
    cry.kind = GateType::CRY, cry.qubits = {1, 0}, cry.angle = x1;
    const Observable obs{{{{{0, 3}}, 0.7}, {{{1, 1}, {2, 2}}, -0.4}, {{}, 0.1}}};
    const Hamiltonian h = obs.hamiltonian();
    const Values x{0.8, -1.1};
    for (const Fixed &gate : gates) {
        for (std::size_t at : {std::size_t(3), std::size_t(5)}) {  // between the rotations, at the end
            std::vector<Step> steps = {{Step::FIXED, Fixed{GateType::H, {1}}},
                                       {Step::FIXED, Fixed{GateType::H, {2}}}, rx,
                                       {Step::FIXED, Fixed{GateType::CNOT, {0, 2}}}, cry};
            steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), Step{Step::FIXED, gate});
            VariationalQuantumCircuit vqc;
            vqc.set_Param({2});
            for (const auto &s : steps) add_to(vqc, s);
            const std::string where = std::to_string(static_cast<int>(gate.kind)) + " at " + std::to_string(at);
            const auto r = vqc.get_gradients_and_expectation(x.data(), h, ADJOINT_DIFF);
            EXPECT_TRUE(std::isnan(r.expectation_val())) << where;
            ASSERT_EQ(r.gradients().size(), 2u) << where;
            for (double g : r.gradients()) EXPECT_TRUE(std::isnan(g)) << where;
        }
    }
}

// A fixed gate whose control list names a qubit twice: the control counts once, in the forward
// run and in the backward walk alike.
TEST(GateKindsGradients, ControlListedTwice) {
    const Angle x0{[](const Values &x) { return x[0]; }, [](const Placeholder &p) { return p(0); }};
    Step rx{Step::ROTATION};
    rx.kind = GateType::RX, rx.qubits = {0}, rx.angle = x0;
    Step cry{Step::ROTATION};
    cry.kind = GateType::CRY, cry.qubits = {1, 2}, cry.angle = x0;
    const std::vector<Step> steps = {
        {Step::FIXED, Fixed{GateType::H, {1}}},
        {Step::FIXED, Fixed{GateType::H, {2}}},
        rx,
        {Step::FIXED, Fixed{GateType::H, {0}, {}, {1, 1}}},
        {Step::FIXED, Fixed{GateType::U3, {2}, {0.3, -0.2, 1.1}, {0, 1, 0}, true}},
        cry,
        {Step::FIXED, Fixed{GateType::SWAP, {0, 2}, {}, {1, 1}}},
    };
    const Observable obs{{{{{0, 3}}, 0.7}, {{{1, 1}, {2, 2}}, -0.4}, {{{2, 1}, {0, 1}}, 0.5}}};
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    for (const auto &s : steps) add_to(vqc, s);
    const Values x{0.9};
    const auto r = vqc.get_gradients_and_expectation(x.data(), obs.hamiltonian(), ADJOINT_DIFF);
    EXPECT_NEAR(r.expectation_val(), reference_expectation(3, steps, obs, x), 1e-12);
    EXPECT_NEAR(r.at(std::uint64_t(0)), reference_gradient(3, steps, obs, x)[0], 1e-7);
}
