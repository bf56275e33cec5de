/*
 * Builds the unitary matrices of gate kinds: fixed matrices built once into a store that is never
 * destroyed, builders for the kinds read from angles, and a table of the one-angle builders.
 * get_unitary_matrix returns a kind's matrix in its built layout and refuses ORACLE, which needs a
 * gate's stored matrix. get_unitary_matrix_order starts from the same sources but rearranges the
 * CNOT, CU, RZX, TOFFOLI and ORACLE matrices to the ascending order of the gate's target qubits.
 * order_matrix_is_own_matrix reports which kinds that rearrangement touches. The store and both
 * builder tables are built while the library loads.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <stdexcept>
#include <string>

namespace Arvane3 {

namespace {

using cd = std::complex<double>;

constexpr double kR = 0.7071067811865476;  // the double nearest 1/sqrt(2)

// e^{i angle} from cosine and sine, so it is not exact for round angles: a quarter turn gives
// about (6e-17, 1) rather than exactly i.
cd phase(double angle) { return cd(std::cos(angle), std::sin(angle)); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Constant store

void build_constant_gate_matrices(ConstantGateMatrices &m) {
    // Each matrix is zeroed before its entries are written, so entries left unwritten are 0
    // whatever the store held before.
    const cd i(0.0, 1.0);
    m.P0.setZero();
    m.P0(0, 0) = 1.0;
    m.P1.setZero();
    m.P1(1, 1) = 1.0;
    m.P00.setZero();
    m.P00(0, 0) = m.P00(1, 1) = m.P00(2, 2) = 1.0;
    m.P11.setZero();
    m.P11(3, 3) = 1.0;
    m.I.setZero();
    m.I(0, 0) = m.I(1, 1) = 1.0;
    m.X.setZero();
    m.X(0, 1) = m.X(1, 0) = 1.0;
    m.Y.setZero();
    m.Y(0, 1) = -i;
    m.Y(1, 0) = i;
    m.Z.setZero();
    m.Z(0, 0) = 1.0;
    m.Z(1, 1) = -1.0;
    m.X1.setZero();
    m.X1(0, 0) = m.X1(1, 1) = kR;
    m.X1(0, 1) = m.X1(1, 0) = cd(0.0, -kR);
    m.Y1.setZero();
    m.Y1(0, 0) = m.Y1(1, 0) = m.Y1(1, 1) = kR;
    m.Y1(0, 1) = -kR;
    m.Z1.setZero();
    m.Z1(0, 0) = cd(kR, -kR);
    m.Z1(1, 1) = cd(kR, kR);
    m.H.setZero();
    m.H(0, 0) = m.H(0, 1) = m.H(1, 0) = 1.0;
    m.H(1, 1) = -1.0;
    m.H *= kR;
    m.T.setZero();
    m.T(0, 0) = 1.0;
    m.T(1, 1) = phase(0.7853981633974483);
    m.S.setZero();
    m.S(0, 0) = 1.0;
    m.S(1, 1) = i;
    m.CZ.setZero();
    m.CZ(0, 0) = m.CZ(1, 1) = m.CZ(2, 2) = 1.0;
    m.CZ(3, 3) = -1.0;
    // CNOT exchanges indices 2 and 3, the two with bit 1 set: the control is the most significant
    // index bit and the target is bit 0.
    m.CNOT.setZero();
    m.CNOT(0, 0) = m.CNOT(1, 1) = m.CNOT(2, 3) = m.CNOT(3, 2) = 1.0;
    m.SWAP.setZero();
    m.SWAP(0, 0) = m.SWAP(1, 2) = m.SWAP(2, 1) = m.SWAP(3, 3) = 1.0;
    m.ISWAP.setZero();
    m.ISWAP(0, 0) = m.ISWAP(3, 3) = 1.0;
    m.ISWAP(1, 2) = m.ISWAP(2, 1) = i;
    m.SQISWAP.setZero();
    m.SQISWAP(0, 0) = m.SQISWAP(3, 3) = 1.0;
    m.SQISWAP(1, 1) = m.SQISWAP(2, 2) = kR;
    m.SQISWAP(1, 2) = m.SQISWAP(2, 1) = cd(0.0, kR);
    // TOFFOLI is resized only when it is not already 8x8. Indices 6 and 7, the two with both high
    // bits set, are exchanged, so the controls sit on bits 2 and 1 and the target on bit 0.
    if (m.TOFFOLI.rows() != 8 || m.TOFFOLI.cols() != 8) m.TOFFOLI.resize(8, 8);
    m.TOFFOLI.setZero();
    for (int k = 0; k < 6; ++k) m.TOFFOLI(k, k) = 1.0;
    m.TOFFOLI(6, 7) = m.TOFFOLI(7, 6) = 1.0;
}

const ConstantGateMatrices &constant_gate_matrices() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const ConstantGateMatrices &store = *[] {
        auto *s = new ConstantGateMatrices;
        build_constant_gate_matrices(*s);
        return s;
    }();
    return store;
}

// ---------------------------------------------------------------------------------------------
// Builders

Eigen::Matrix2cd P_matrix(double theta) {
    // diag(1, e^{i theta}); U1_matrix returns the same matrix.
    Eigen::Matrix2cd m = Eigen::Matrix2cd::Zero();
    m(0, 0) = 1.0;
    m(1, 1) = phase(theta);
    return m;
}

Eigen::Matrix2cd U1_matrix(double theta) { return P_matrix(theta); }

Eigen::Matrix2cd RX_matrix(double theta) {
    // Half angles: theta = pi gives c of about 6e-17 and s = 1, so the matrix is about -i times X.
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix2cd m;
    m << c, cd(0.0, -s), cd(0.0, -s), c;
    return m;
}

Eigen::Matrix2cd RY_matrix(double theta) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix2cd m;
    // Eigen's comma initialiser fills row by row: [[c, -s], [s, c]].
    m << c, -s, s, c;
    return m;
}

Eigen::Matrix2cd RZ_matrix(double theta) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix2cd m = Eigen::Matrix2cd::Zero();
    // diag(e^{-i theta/2}, e^{i theta/2}), written with cosine and sine.
    m(0, 0) = cd(c, -s);
    m(1, 1) = cd(c, s);
    return m;
}

// P goes into the lower-right block, which gives diag(1, 1, 1, e^{i theta}). That matrix is
// unchanged by an exchange of the two qubits.
Eigen::Matrix4cd CP_matrix(double theta) { return controlled_matrix_high_control(P_matrix(theta)); }

Eigen::Matrix4cd RXX_matrix(double theta) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    const cd ms(0.0, -s);
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Zero();
    m(0, 0) = m(1, 1) = m(2, 2) = m(3, 3) = c;
    // c on the diagonal and -i s on the anti-diagonal, which pairs indices 0 with 3 and 1 with 2.
    m(0, 3) = m(1, 2) = m(2, 1) = m(3, 0) = ms;
    return m;
}

Eigen::Matrix4cd RYY_matrix(double theta) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Zero();
    m(0, 0) = m(1, 1) = m(2, 2) = m(3, 3) = c;
    // Same pairing as RXX, with +i s at the corners and -i s in the middle.
    m(0, 3) = m(3, 0) = cd(0.0, s);
    m(1, 2) = m(2, 1) = cd(0.0, -s);
    return m;
}

Eigen::Matrix4cd RZZ_matrix(double theta) {
    // Phase e^{-i theta/2} where both bits are equal (indices 0 and 3) and e^{i theta/2} where
    // they differ.
    const cd minus = std::exp(cd(0.0, -theta / 2));
    const cd plus = std::exp(cd(0.0, theta / 2));
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Zero();
    m(0, 0) = m(3, 3) = minus;
    m(1, 1) = m(2, 2) = plus;
    return m;
}

Eigen::Matrix4cd RZX_matrix(double theta) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Zero();
    m(0, 0) = m(1, 1) = m(2, 2) = m(3, 3) = c;
    // Couples indices that differ in bit 1 (0 with 2, 1 with 3), with sign -i s when bit 0 is 0
    // and +i s when it is 1. X acts on bit 1 and Z on bit 0.
    m(0, 2) = m(2, 0) = cd(0.0, -s);
    m(1, 3) = m(3, 1) = cd(0.0, s);
    return m;
}

Eigen::Matrix2cd RPHI_matrix(double theta, double phi) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix2cd m;
    // Off-diagonals are -s(sin phi + i cos phi) and s(sin phi - i cos phi). With phi = 0 both are
    // -i s, which is RX(theta); with phi = pi/2 they are -s and s, which is RY(theta).
    m(0, 0) = c;
    m(0, 1) = cd(-s * std::sin(phi), -s * std::cos(phi));
    m(1, 0) = cd(s * std::sin(phi), -s * std::cos(phi));
    m(1, 1) = c;
    return m;
}

Eigen::Matrix2cd U3_matrix(double theta, double phi, double lambda) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Eigen::Matrix2cd m;
    // U3(theta, 0, 0) reduces to RY(theta); phi and lambda add phases to the second row and the
    // second column.
    m(0, 0) = c;
    m(0, 1) = -phase(lambda) * s;
    m(1, 0) = phase(phi) * s;
    m(1, 1) = phase(phi + lambda) * c;
    return m;
}

Eigen::Matrix2cd U2_matrix(double phi, double lambda) { return U3_matrix(1.5707963267948966, phi, lambda); }

Eigen::Matrix2cd U4_matrix(double alpha, double beta, double gamma, double delta) {
    const double c = std::cos(gamma / 2), s = std::sin(gamma / 2);
    // alpha enters every entry's phase: U4(alpha, 0, 0, 0) gives c = 1, s = 0 and d = f = alpha,
    // so the matrix is e^{i alpha} times the identity.
    const double d = alpha - beta / 2;
    const double e = delta / 2;
    const double f = alpha + beta / 2;
    Eigen::Matrix2cd m;
    m(0, 0) = phase(d - e) * c;
    m(0, 1) = -phase(d + e) * s;
    m(1, 0) = phase(f - e) * s;
    m(1, 1) = phase(f + e) * c;
    return m;
}

Eigen::Matrix4cd CU_matrix(double alpha, double beta, double gamma, double delta) {
    // U4 goes into the lower-right block, so the control is the most significant index bit.
    return controlled_matrix_high_control(U4_matrix(alpha, beta, gamma, delta));
}

Eigen::Matrix4cd controlled_matrix_high_control(const Eigen::Matrix2cd &u) {
    // u acts on indices 2 and 3, so the control is bit 1 and u acts on bit 0.
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Identity();
    m.block<2, 2>(2, 2) = u;
    return m;
}

Eigen::Matrix4cd controlled_matrix_low_control(const Eigen::Matrix2cd &u) {
    Eigen::Matrix4cd m = Eigen::Matrix4cd::Identity();
    // u acts on indices 1 and 3 (bit 0 set), so the control is bit 0 and the target is bit 1. With
    // X, indices 1 and 3 are exchanged.
    m(1, 1) = u(0, 0);
    m(1, 3) = u(0, 1);
    m(3, 1) = u(1, 0);
    m(3, 3) = u(1, 1);
    return m;
}

GateWithOneArgFunctions make_gate_with_one_arg_functions() {
    // Only the one-angle kinds are listed. The default cases of both lookups find their builder
    // here and throw for any kind that is missing.
    GateWithOneArgFunctions table;
    table[GateType::P] = [](double t) -> Eigen::MatrixXcd { return P_matrix(t); };
    table[GateType::RX] = [](double t) -> Eigen::MatrixXcd { return RX_matrix(t); };
    table[GateType::RY] = [](double t) -> Eigen::MatrixXcd { return RY_matrix(t); };
    table[GateType::RZ] = [](double t) -> Eigen::MatrixXcd { return RZ_matrix(t); };
    table[GateType::U1] = [](double t) -> Eigen::MatrixXcd { return U1_matrix(t); };
    table[GateType::CP] = [](double t) -> Eigen::MatrixXcd { return CP_matrix(t); };
    table[GateType::RYY] = [](double t) -> Eigen::MatrixXcd { return RYY_matrix(t); };
    table[GateType::RXX] = [](double t) -> Eigen::MatrixXcd { return RXX_matrix(t); };
    table[GateType::RZZ] = [](double t) -> Eigen::MatrixXcd { return RZZ_matrix(t); };
    table[GateType::RZX] = [](double t) -> Eigen::MatrixXcd { return RZX_matrix(t); };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Matrices of a gate

namespace {

// The number of angles a kind's matrix reads (0 for fixed kinds).
std::size_t parameters_needed(GateType type) {
    // Both lookups compare params.size() with this before any builder indexes params.
    switch (type) {
    case GateType::P: case GateType::RX: case GateType::RY: case GateType::RZ: case GateType::U1:
    case GateType::CP: case GateType::RYY: case GateType::RXX: case GateType::RZZ: case GateType::RZX:
        return 1;
    case GateType::RPHI: case GateType::U2:
        return 2;
    case GateType::U3:
        return 3;
    case GateType::U4: case GateType::CU:
        return 4;
    default:
        return 0;
    }
}

// The exchanged form of a 4x4 matrix: its two index bits swapped.
Eigen::MatrixXcd exchange_two_qubits(const Eigen::MatrixXcd &m) {
    // Indices 1 (01) and 2 (10) change places, first in the rows and then in the columns. Rows and
    // columns from 4 on stay where they are.
    static const Eigen::Index qubit_order_permutations[4] = {0, 2, 1, 3};
    const Eigen::Index n = m.rows();
    Eigen::MatrixXcd rows(n, m.cols());
    for (Eigen::Index r = 0; r < n; ++r) rows.row(r < 4 ? qubit_order_permutations[r] : r) = m.row(r);
    Eigen::MatrixXcd result(n, m.cols());
    for (Eigen::Index c = 0; c < m.cols(); ++c) result.col(c < 4 ? qubit_order_permutations[c] : c) = rows.col(c);
    return result;
}

// Re-expresses a 2^n x 2^n matrix over `targets` (n of them) in ascending qubit order. In the
// given layout listed target k sits on index bit n-1-k when `first_listed_most_significant`,
// else on bit k. Repeated qubits keep their listed order among themselves.
Eigen::MatrixXcd to_ascending_order(const Eigen::MatrixXcd &m, const std::vector<std::uint64_t> &targets,
                                    bool first_listed_most_significant) {
    // rank[k] is the position of listed target k in ascending order, with ties kept in listed
    // order. For example, targets {5, 2, 7} give order {1, 0, 2} and rank {1, 0, 2}.
    const std::size_t n = targets.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return targets[a] < targets[b]; });
    std::vector<std::size_t> rank(n);
    for (std::size_t pos = 0; pos < n; ++pos) rank[order[pos]] = pos;

    // perm moves the bit of listed target k to bit rank[k]. For targets {5, 2, 7} with the first
    // listed target most significant, bit 2 goes to bit 1 and bit 1 to bit 0, so index 4 becomes
    // 2.
    const Eigen::Index dim = Eigen::Index{1} << n;
    std::vector<Eigen::Index> perm(static_cast<std::size_t>(dim));
    bool identity = true;
    for (Eigen::Index x = 0; x < dim; ++x) {
        Eigen::Index y = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t from = first_listed_most_significant ? n - 1 - k : k;
            if ((x >> from) & 1) y |= Eigen::Index{1} << rank[k];
        }
        perm[static_cast<std::size_t>(x)] = y;
        identity = identity && y == x;
    }
    // An identity permutation returns the matrix unchanged, with no element-by-element copy.
    if (identity) return m;
    Eigen::MatrixXcd result(dim, dim);
    // Moving both row and column indices by perm gives P m P^T, the same operator written in the
    // new bit order.
    for (Eigen::Index c = 0; c < dim; ++c)
        for (Eigen::Index r = 0; r < dim; ++r)
            result(perm[static_cast<std::size_t>(r)], perm[static_cast<std::size_t>(c)]) = m(r, c);
    return result;
}

// The matrices that are the same in both qubit orders and come from the store or from a
// builder with several angles: every one-qubit kind but the one-angle ones, and the fixed
// two-qubit kinds unchanged by an exchange of their qubits. False for any other kind.
bool order_free_matrix(GateType type, const std::vector<double> &params, Eigen::MatrixXcd &out) {
    // Callers check the parameter count first, so the parameters read here always exist.
    const auto &store = constant_gate_matrices();
    switch (type) {
    case GateType::P0: out = store.P0; return true;
    case GateType::P1: out = store.P1; return true;
    case GateType::I: out = store.I; return true;
    case GateType::X: out = store.X; return true;
    case GateType::Y: out = store.Y; return true;
    case GateType::Z: out = store.Z; return true;
    case GateType::X1: out = store.X1; return true;
    case GateType::Y1: out = store.Y1; return true;
    case GateType::Z1: out = store.Z1; return true;
    case GateType::H: out = store.H; return true;
    case GateType::T: out = store.T; return true;
    case GateType::S: out = store.S; return true;
    case GateType::P00: out = store.P00; return true;
    case GateType::P11: out = store.P11; return true;
    case GateType::CZ: out = store.CZ; return true;
    case GateType::ISWAP: out = store.ISWAP; return true;
    case GateType::SQISWAP: out = store.SQISWAP; return true;
    case GateType::SWAP: out = store.SWAP; return true;
    case GateType::RPHI: out = RPHI_matrix(params[0], params[1]); return true;
    case GateType::U2: out = U2_matrix(params[0], params[1]); return true;
    case GateType::U3: out = U3_matrix(params[0], params[1], params[2]); return true;
    case GateType::U4: out = U4_matrix(params[0], params[1], params[2], params[3]); return true;
    default: return false;
    }
}

// The table of one-parameter builders of get_unitary_matrix (Owner 0) or of
// get_unitary_matrix_order (Owner 1): each has its own. Never destroyed: a call still running on
// another thread while the process exits uses them.
template <int Owner>
const GateWithOneArgFunctions &one_arg_builders() {
    // Each Owner gets its own heap table, built from make_gate_with_one_arg_functions and never
    // freed.
    static const GateWithOneArgFunctions &builders = *new const GateWithOneArgFunctions(make_gate_with_one_arg_functions());
    return builders;
}

// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
// The linear algebra library's cache sizes, which its products read, are such a table too.
[[maybe_unused]] const bool tables_built = (constant_gate_matrices(), one_arg_builders<0>(), one_arg_builders<1>(),
                                               Eigen::l1CacheSize(), true);

} // namespace

Eigen::MatrixXcd get_unitary_matrix(GateType type, std::vector<double> params) {
    const GateWithOneArgFunctions &gate_with_one_arg_functions = one_arg_builders<0>();
    const auto v = gate_type_value(type);
    // ORACLE is refused here because a kind alone carries no stored matrix.
    if (v < 0 || v > 37 || type == GateType::GATE_TYPE_12 || type == GateType::MS || type == GateType::ORACLE) {
        ARVANE_ERROR_AND_THROW_AT("GateUnitaryMatrix", 487, std::runtime_error, "invalid gate type : " + std::to_string(v));
    }
    if (params.size() < parameters_needed(type)) {
        ARVANE_ERROR_AND_THROW(std::runtime_error, "too few parameters for gate type : " + std::to_string(v));
    }
    Eigen::MatrixXcd matrix;
    // Fixed matrices and the builders with several angles come first. CNOT, TOFFOLI and CU follow
    // in their built layout (control most significant), and the rest come from the one-angle
    // table.
    if (order_free_matrix(type, params, matrix)) return matrix;
    const auto &store = constant_gate_matrices();
    switch (type) {
    case GateType::CNOT: return store.CNOT;
    case GateType::TOFFOLI: return store.TOFFOLI;
    case GateType::CU: return CU_matrix(params[0], params[1], params[2], params[3]);
    default: {
        auto it = gate_with_one_arg_functions.find(type);
        if (it == gate_with_one_arg_functions.end()) {
            ARVANE_ERROR_AND_THROW_AT("GateUnitaryMatrix", 472, std::runtime_error, "invalid type for gate_with_one_arg_functions.");
        }
        // Every kind in the table needs one angle, so the count check has already ensured that
        // params[0] exists.
        return it->second(params[0]);
    }
    }
}

Eigen::MatrixXcd get_unitary_matrix_order(const QGate &gate, std::vector<double> params) {
    const GateWithOneArgFunctions &gate_with_one_arg_functions = one_arg_builders<1>();
    const GateType type = gate.gate_type();
    const auto v = gate_type_value(type);
    if (v < 0 || v > 37 || type == GateType::GATE_TYPE_12 || type == GateType::MS) {
        ARVANE_ERROR_AND_THROW_AT("GateUnitaryMatrix", 403, std::runtime_error, "invalid gate type : " + std::to_string(v));
    }
    if (params.size() < parameters_needed(type)) {
        ARVANE_ERROR_AND_THROW(std::runtime_error, "too few parameters for gate type : " + std::to_string(v));
    }
    const std::vector<std::uint64_t> targets = gate.target_qubits();
    // Only the kinds whose cases below index the targets need any; the others need none.
    const std::size_t targets_needed =
        type == GateType::TOFFOLI ? 3 : (type == GateType::CNOT || type == GateType::CU || type == GateType::RZX) ? 2 : 0;
    if (targets.size() < targets_needed) {
        ARVANE_ERROR_AND_THROW(std::runtime_error, "too few target qubits for gate type : " + std::to_string(v));
    }
    Eigen::MatrixXcd matrix;
    if (order_free_matrix(type, params, matrix)) return matrix;
    const auto &store = constant_gate_matrices();
    switch (type) {
    case GateType::CNOT:
        // targets[0] is the control. When it is the lower qubit, ascending order puts it on bit 0;
        // for example, targets {0, 3} give low_control(X), which exchanges indices 1 and 3. Equal
        // targets take this path too.
        if (targets[0] <= targets[1]) return controlled_matrix_low_control(store.X);
        return store.CNOT;
    case GateType::CU: {
        const Eigen::MatrixXcd cu = CU_matrix(params[0], params[1], params[2], params[3]);
        // The built CU has its control on the high bit, so it is exchanged when targets[0] is not
        // higher than targets[1].
        return targets[0] <= targets[1] ? exchange_two_qubits(cu) : cu;
    }
    case GateType::RZX: {
        auto it = gate_with_one_arg_functions.find(type);
        if (it == gate_with_one_arg_functions.end()) {
            ARVANE_ERROR_AND_THROW_AT("GateUnitaryMatrix", 357, std::runtime_error, "invalid type for gate_with_one_arg_functions.");
        }
        const Eigen::MatrixXcd rzx = it->second(params[0]);
        // Built with Z on bit 0, it is returned unchanged only when targets[0] is strictly the
        // lower qubit.
        return targets[0] < targets[1] ? rzx : exchange_two_qubits(rzx);
    }
    case GateType::ORACLE: {
        const Eigen::MatrixXcd stored = gate.matrix_not_expanded();
        // The stored matrix carries its first listed target on the least significant bit.
        if (targets.size() == 2) return targets[0] >= targets[1] ? exchange_two_qubits(stored) : stored;
        // Restricting the count to fewer than 63 keeps the shift within Eigen::Index. Larger
        // counts give a side of 0.
        const Eigen::Index side = targets.size() < 63 ? Eigen::Index{1} << targets.size() : 0;
        // Zero or one target, or a stored matrix whose size is not 2^n, is returned as stored.
        if (targets.size() < 3 || stored.rows() != side || stored.cols() != side) return stored;
        return to_ascending_order(stored, targets, false);
    }
    case GateType::TOFFOLI: {
        // Stored with the first listed target (a control) on the most significant bit.
        const std::vector<std::uint64_t> first_three(targets.begin(), targets.begin() + 3);
        // Targets beyond the third are ignored. For targets {4, 1, 2}, bit 2 stays, bit 1 goes to
        // bit 0 and bit 0 goes to bit 1, so stored indices 6 and 7 become 5 and 7. The result
        // flips bit 1 (qubit 2) when qubits 4 and 1 are set.
        return to_ascending_order(store.TOFFOLI, first_three, true);
    }
    default: {
        auto it = gate_with_one_arg_functions.find(type);
        if (it == gate_with_one_arg_functions.end()) {
            ARVANE_ERROR_AND_THROW_AT("GateUnitaryMatrix", 340, std::runtime_error, "invalid type for gate_with_one_arg_functions.");
        }
        return it->second(params[0]);
    }
    }
}

// True for kinds whose matrix get_unitary_matrix_order takes unchanged from the shared store and
// builders, and for an ORACLE with exactly one target. False for CNOT, CU, RZX, TOFFOLI and an
// ORACLE with any other number of targets.
bool order_matrix_is_own_matrix(const QGate &gate) {
    // The kinds of get_unitary_matrix_order's own cases; every other kind comes from the same
    // builders as in get_unitary_matrix.
    switch (gate.gate_type()) {
    case GateType::CNOT:
    case GateType::CU:
    case GateType::RZX:
    case GateType::TOFFOLI: return false;
    case GateType::ORACLE: return gate.target_qubits().size() == 1;
    default: return true;
    }
}

} // namespace Arvane3
