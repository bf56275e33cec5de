#pragma once
// Test support for the gate converters and the conversion registry: the unitary of a list of
// output gates, built here from each kind's textbook matrix (not from the library's gate
// matrices), and sample source gates of every convertible kind.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/GateConverters.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace ctest {

using Arvane3::GateType;
using Arvane3::QGate;
using Eigen::MatrixXcd;
using Qubits = std::vector<std::uint64_t>;

/// The matrix of an output gate on its targets, the first listed target on bit 0.
MatrixXcd local_matrix(const QGate &g);

/// The product of the gates in application order, as a matrix over `qubits` (qubits[k] = bit k).
/// Controls and dagger flags are applied.
MatrixXcd product_unitary(const std::vector<QGate> &gates, const Qubits &qubits);

/// a == e^(iφ)·b entry by entry within tol, for some phase φ.
::testing::AssertionResult equal_up_to_phase(const MatrixXcd &a, const MatrixXcd &b, double tol = 1e-8);

/// A fixed unitary of side n from the seed (QR of a random complex matrix).
MatrixXcd random_unitary(int n, unsigned seed);

/// The number of angles a source kind carries.
int angle_count(GateType kind);

/// A source gate as the converters receive it, and the gate whose matrix it must keep.
struct SourceGate {
    QGate input;      // what the converter gets (a one-control kind is retagged, as the translation does)
    QGate reference;  // the same operation as a gate the library can give the matrix of
};

/// A source gate of `kind` with the angles (as many as the kind carries), on q0 (one-qubit kinds)
/// or on (q0, q1): for the one-control kinds q0 is the control. ORACLE gets a random unitary.
SourceGate make_source(GateType kind, const std::vector<double> &angles, std::uint64_t q0, std::uint64_t q1);

/// Whether a kind acts on two qubits (as a source gate).
bool is_two_qubit(GateType kind);

/// Every source kind that has a conversion.
std::vector<GateType> convertible_kinds();

/// The qubits of a source gate in ascending order, the space its matrix lives on.
Qubits sorted_qubits(const QGate &g);

/// One registration as the conversion table lists it: its number, source kind, the kinds its
/// converter may emit, and the converter.
struct Row {
    int number;
    GateType source;
    std::set<GateType> targets;
    Arvane3::GateConverter converter;
};

/// The sixty registrations in registration order.
const std::vector<Row> &registration_rows();

} // namespace ctest
