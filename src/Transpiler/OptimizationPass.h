#pragma once
// The optimisation pass: simplifies the gate graph without changing its unitary. Level 0 does
// nothing; level 1 cancels adjacent equal CNOT pairs and multiplies every run of one-qubit gates
// on a qubit into one U4 gate; level 2 resynthesises two-qubit blocks until nothing changes.
// Two instances exist: "pre" (before layout) and "post" (after routing, which leaves the graph
// without edges, so it builds them first at level 2).
#include "Transpiler/TranspilationPass.h"

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Arvane3 {

class OptimizationPass : public TranspilationPass {
public:
    OptimizationPass(std::string name, std::int32_t value);

    /// Not implemented: always throws.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;
    /// Reads only the optimisation level (0, 1 or 2; others are refused before any change).
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;

    bool is_pre;
};

/// Level 1: removes runs of equal CNOTs pairwise (an odd run keeps its first), repairing edges.
void cancel_cnot_pairs(DAGQCircuit &dag);
/// Level 1: every run of one-qubit gates on a qubit becomes one U4 gate (none when the product
/// is the identity up to a phase). Rebuilds the vertex list without edges.
void merge_single_qubit_gates(DAGQCircuit &dag);

// ---- Two-qubit block resynthesis (level 2) ---------------------------------------------------

/// From this many blocks on, a sweep is split over `resynthesis_workers` threads.
inline constexpr std::size_t resynthesis_parallel_blocks = 1000;
inline constexpr int resynthesis_workers = 4;

/// One sweep: every block with two or more two-qubit gates becomes one ORACLE gate of its
/// unitary, or at most two U4 gates when the unitary is a product. True when a block was
/// replaced (the graph then has rebuilt edges and ids from 0); false leaves the graph untouched.
bool resynthesize_2q_blocks(DAGQCircuit &dag);

/// Examines block `index`; on success writes its replacement into results[index] and sets
/// replaced[index]. Never changes the graph.
void unitary_synthesis(const DAGQCircuit &dag, const Block2Q &block, std::size_t index,
                       std::vector<QCircuit> &results, std::vector<char> &replaced);

/// Whether the 2x2 matrix is a phase times the identity, entry by entry to 1e-12. (A trace test
/// such as |tr m| / 2 ≈ 1 is quadratic in the deviation and would drop rotations by angles up to
/// about 3e-6.)
bool is_phase_times_identity(const Eigen::Matrix2cd &m);

/// Whether the square matrix is unitary: M†M equals the identity to 1e-10 (the translation's
/// test).
bool is_unitary_matrix(const Eigen::MatrixXcd &m);
/// Whether the gate, whose matrix (dagger applied) is `m`, is unitary. Gates that are not (the
/// projector kinds, controlled or not, and an oracle of a non-unitary matrix) are neither merged
/// nor resynthesised: they stay as they are. Every other kind's matrix is unitary by
/// construction, so only these are tested.
bool is_unitary_gate(const QGate &gate, const Eigen::MatrixXcd &m);

/// Whether the 4x4 unitary has operator Schmidt rank 1 (to 1e-6).
bool is_product_unitary(const Eigen::Matrix4cd &U);
/// (A, B) with U ≈ A ⊗ B, A on the higher qubit (bit 1), B on the lower (bit 0). The sign of
/// each entry of A is the one that fits its block of U better.
std::pair<Eigen::Matrix2cd, Eigen::Matrix2cd> factorize_product_unitary(const Eigen::Matrix4cd &U);

} // namespace Arvane3
