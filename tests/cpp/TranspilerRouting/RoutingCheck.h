#pragma once
// Checks for routed programs: a chip record, random programs, whether every gate sits on the
// chip, and a dense comparison of a routed circuit with its source under the two mappings.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/ChipTopology.h"

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtest {

using Mapping = std::unordered_map<int, int>;

/// A transpilation record for a chip with these edges and this routing method.
Arvane3::TranspilationParameter chip(std::vector<std::vector<int>> edges, const std::string &method = "default");

/// Edges of a line 0 - 1 - ... - (n−1), a ring of n, a rows × cols grid (row-major numbering).
std::vector<std::vector<int>> line_edges(int n);
std::vector<std::vector<int>> ring_edges(int n);
std::vector<std::vector<int>> grid_edges(int rows, int cols);

/// `count` random gates on logical qubits 0 .. qubits−1: one-qubit rotations and fixed gates,
/// CNOT, CZ, SWAP, ISWAP, a controlled rotation, two-qubit oracles, some daggers and barriers
/// (each tagged with its number, 0, 1, 2, ..., as its parameter).
std::vector<Arvane3::QGate> random_program(int qubits, int count, std::uint64_t seed, double two_qubit_share = 0.5);

/// Empty when every gate is on chip qubits and every two-qubit gate other than a marker (every
/// kind from BARRIER up) acts on a chip edge; otherwise a description of the first offending gate.
std::string off_chip(const std::vector<Arvane3::QGate> &gates, const Arvane3::ChipTopology &topology);

/// max |routed − e^(iφ)·expected| over a dense unitary on the qubits labelled by the mappings:
/// `routed` (physical qubits) applied to a state laid out by `initial` against the program
/// `source` (logical qubits, barriers skipped) applied before laying out by `final_mapping`.
/// Both mappings must label the same physical qubits. Returns 1e300 when they do not.
double routing_error(const std::vector<Arvane3::QGate> &source, const std::vector<Arvane3::QGate> &routed,
                     const Mapping &initial, const Mapping &final_mapping);

/// Empty when `routed` holds each marker of `source` once, at its place: markers are barriers,
/// measurements (`Measure` gates), echo and idle markers, told apart by kind and first parameter
/// (a barrier's tag, a measurement's classical bit), which must be unique. Markers that share a logical qubit keep
/// the program's order, and at each marker the reduced density matrix of its qubits (in its
/// qubit order) is the program's there. Both sides start from one random state (the routed side
/// laid out by `initial`, as in `routing_error`) and pass markers without collapsing the state.
/// Otherwise a description of the first difference.
std::string marker_difference(const std::vector<Arvane3::QGate> &source, const std::vector<Arvane3::QGate> &routed,
                              const Mapping &initial, std::uint64_t seed = 1);

/// The exact distribution of the classical bits after the gates, from |0...0> on the qubits they
/// name: every measurement (a `Measure` gate, its classical bit as first parameter) splits each
/// branch into its two outcomes and writes its bit, so a bit holds what was written into it last.
/// Keys list the bits written, the highest first ("" when none); branches of probability below
/// 1e-14 are dropped.
std::map<std::string, double> cbit_distribution(const std::vector<Arvane3::QGate> &gates);

/// Empty when the two distributions agree to 1e-9 on every key; else the first difference.
std::string distribution_difference(const std::map<std::string, double> &expected,
                                    const std::map<std::string, double> &actual);

/// Number of gates of the kind.
int count_kind(const std::vector<Arvane3::QGate> &gates, Arvane3::GateType kind);

} // namespace rtest
