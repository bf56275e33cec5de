#pragma once
// Unitary decompositions into one- and two-qubit gates:
//  - TwoQubitDecomposer: any 4x4 unitary into at most three CZ gates and one-qubit U4 gates;
//  - QSDecomposition: any 2^n x 2^n unitary by quantum Shannon (QSD) or cosine-sine (CSD)
//    decomposition;
//  - decompose_controlled_gate: a gate with any number of controls into one- and two-qubit gates.
//
// Qubit order: a matrix handed over with a qubit list has the k-th listed qubit as bit k of its
// row and column index (the first listed qubit is the least significant).
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/DecompositionWeyl.h"

#include <Eigen/Core>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Arvane3 {

/// The 2x2 matrix diag(e^(−iθ/2), e^(iθ/2)).
Eigen::MatrixXcd rz_matrix(double theta);

/// Whether A equals B up to a global phase: |1 − |tr(Bᴴ·A)| / rows(A)| < tol. Throws
/// std::invalid_argument for matrices of different shapes.
bool matrices_close(const Eigen::MatrixXcd &A, const Eigen::MatrixXcd &B, double tol);

/// Decomposes two-qubit unitaries into CZ gates and one-qubit U4 gates. Constructed once (it
/// decomposes its CZ basis gate) and only read afterwards; `instance()` is the process-wide one.
class TwoQubitDecomposer {
public:
    using FactorList = std::vector<Eigen::Matrix2cd, Eigen::aligned_allocator<Eigen::Matrix2cd>>;

    TwoQubitDecomposer();

    /// The shared decomposer, built on first use.
    static const TwoQubitDecomposer &instance();

    /// At most three CZ gates and eight U4 gates on (qubits[0], qubits[1]) whose product equals
    /// `target` (qubits[0] is bit 0 of its index), up to a global phase where a factor that is a
    /// pure phase is left out.
    QCircuit decompose(const Eigen::MatrixXcd &target, const std::vector<std::size_t> &qubits) const;

    /// The expected traces of the 0-, 1-, 2- and 3-CZ circuits for the target's Weyl point.
    std::vector<std::complex<double>> cz_traces(const WeylDecomposition &t) const;

    /// The one-qubit factors of the k-CZ circuit: layer i is F[2i] on qubits[0] and F[2i+1] on
    /// qubits[1], and a CZ follows every layer but the last.
    FactorList decompose_with_0_cz(const WeylDecomposition &t) const;
    FactorList decompose_with_1_cz(const WeylDecomposition &t) const;
    FactorList decompose_with_2_cz(const WeylDecomposition &t) const;
    FactorList decompose_with_3_cz(const WeylDecomposition &t) const;

    WeylDecomposition basis;
    Eigen::MatrixXcd three_cz_fixed[11];
    Eigen::MatrixXcd two_cz_fixed[8];

private:
    void precompute();
    int best_cz_count(const WeylDecomposition &t) const;
};

enum class DecompositionMode : std::int32_t {
    QSD = 2,  // quantum Shannon: demultiplexing by eigen-decomposition
    CSD = 3,  // cosine-sine steps all the way down
};

/// True when both matrices are finite, of the same shape and equal entry by entry within tol.
bool elementwise_close(const Eigen::MatrixXcd &A, const Eigen::MatrixXcd &B, double tol);

/// Decomposes a 2^n x 2^n unitary into U4, CZ, CNOT, RY and RZ gates.
class QSDecomposition {
public:
    QSDecomposition();

    /// With keep_order false the qubit list is reversed first, so that its first qubit becomes
    /// the most significant bit of the matrix index.
    QCircuit decompose(const Eigen::MatrixXcd &U, const std::vector<std::size_t> &qubits, DecompositionMode mode,
                       bool keep_order);

    QCircuit _decompose(const Eigen::MatrixXcd &U, const std::vector<std::size_t> &qubits);
    QCircuit _demultiplex(const std::vector<Eigen::MatrixXcd> &blocks, const std::vector<std::size_t> &qubits);
    QCircuit _qs_demultiplex(const std::vector<Eigen::MatrixXcd> &blocks, const std::vector<std::size_t> &qubits);
    QCircuit _csd_demultiplex(const std::vector<Eigen::MatrixXcd> &blocks, const std::vector<std::size_t> &qubits);
    /// U = diag(L0, L1)·[C −S; S C]·diag(R0, R1) with C = diag(cos θ), S = diag(sin θ).
    void _cosine_sine_decomposition(const Eigen::MatrixXcd &U, Eigen::MatrixXcd &L0, Eigen::MatrixXcd &L1,
                                    std::vector<double> &theta, Eigen::MatrixXcd &R0, Eigen::MatrixXcd &R1);

    DecompositionMode mode = DecompositionMode::QSD;
    bool keep_order = false;
    const TwoQubitDecomposer *decomposer = nullptr;

private:
    /// Largest error the internal rebuild checks accept: tight for exact unitaries, widened by
    /// the input's own distance from unitarity (which `decompose` accepts up to 1e-6). The
    /// cosine-sine step adds the rounding allowance of its small sines.
    double check_tolerance = 1e-9;
};

// ---- Controlled gates ------------------------------------------------------------------------

/// The gate with all its controls as gates on one and two qubits, in application order.
std::vector<QGate> decompose_controlled_gate(const QGate &g);

/// u on Q.back() controlled by every other qubit of Q.
QCircuit decompose_multi_controlled_unitary(const std::vector<std::size_t> &Q, const Eigen::Matrix2cd &u,
                                            bool dagger);
/// RX(π) on Q.back() controlled by every other qubit of Q.
QCircuit decompose_multi_controlled_x(const std::vector<std::size_t> &Q);
QCircuit multi_controlled_x_ladder(const std::vector<std::size_t> &Q, bool dagger);
QCircuit controlled_rx_ladder(const std::vector<std::size_t> &Q, bool dagger);
QCircuit controlled_root_ladder(const std::vector<std::size_t> &Q, const Eigen::Matrix2cd &u, bool dagger);
/// u^(1/d) on `target` with the single control `control`.
QGate controlled_root_gate(std::size_t target, std::size_t control, const Eigen::Matrix2cd &u, int d);
QGate make_u4_gate(std::size_t qubit, double alpha, double beta, double gamma, double delta);
/// The U4 gate whose matrix is m, global phase included.
QGate u4_from_matrix(std::size_t qubit, const Eigen::Matrix2cd &m);

} // namespace Arvane3
