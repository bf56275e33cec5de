#pragma once
// Adjoint differentiation of the expectation E = <psi|H|psi> of a variational circuit.
//
// The circuit's template is cut into gradient segments, one per variational gate: the fixed gates
// since the previous variational gate, the gate itself, and for the last segment every fixed gate
// after it. The derivative of a segment with respect to its gate's first angle is a weighted sum
// of ordinary circuits (`DerivativeTerm`s). The adjoint pass runs the whole circuit once, applies
// H to the final state, and walks the segments backwards with the state psi and the adjoint state
// lambda = (later gates)^dagger H psi, taking one inner product per segment.
#include "Core/Variational/Parameter.h"
#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/TesselTemplate.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace Arvane3 {

/// One weighted circuit of a derivative.
struct DerivativeTerm {
    std::complex<double> coefficient;
    TesselTemplate gates;
};

/// The segments of a template. A variational gate whose first angle is a number is refused with
/// "bad variant access"; a rotation whose derivative terms would not be exact (daggered, controls
/// other than the one control of CRX/CRY/CRZ, or a gate of another kind) with a runtime error.
std::vector<GradientSegment> build_gradient_segments(const TesselTemplate &circuit_template);

/// The derivative terms of one variational gate with respect to its first angle:
/// RX/RY/RZ: -0.5i [R(q0), P(q0)]; CRX/CRY/CRZ: -0.25i [R(q1), P(q1)], +0.25i [Z(q0), R(q1), P(q1)]
/// (P the Pauli of the rotation's axis). Any other kind: "Cannot implement gradient for
/// GateType:" + the kind's name. A fixed gate has no terms.
std::vector<DerivativeTerm> gate_derivative_terms(const VariationalQuantumGate &gate);

/// Every way of picking one term from each list, the last list varying fastest.
std::vector<std::vector<DerivativeTerm>> cartesian_product_terms(const std::vector<std::vector<DerivativeTerm>> &lists);

/// The derivative terms of a template: runs of fixed gates as one term of weight 1, each
/// variational gate through its own terms, multiplied out.
std::vector<DerivativeTerm> expand_circuit_derivative(const TesselTemplate &circuit_template);

/// One adjoint pass with the data now bound to `parameter`: adds dE/dp for every element p into
/// the Parameter's gradient buffer and, with `with_expectation`, E into its expectation
/// accumulator. Runs on the CPU simulator.
void adjoint_diff_gradients(const TesselTemplate &circuit_template, const std::vector<GradientSegment> &segments,
                            Parameter &parameter, const PauliTermSum &observable, bool with_expectation);

} // namespace Arvane3
