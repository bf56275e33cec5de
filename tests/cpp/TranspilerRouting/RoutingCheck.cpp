/*
 * Test helpers that check routed circuits by dense simulation. They build chip edge lists and
 * transpilation records and generate seeded random programs. They check each gate's qubits against
 * the chip topology, compare the routed unitary with the program's up to a global phase under the
 * initial and final mappings, compare the reduced states seen at each marker, and compute exact
 * classical-bit distributions by branching on measurements. Each simulation gives every qubit one
 * bit of the state index through a `Position` map, and `apply_local` acts on those bits, so a
 * qubit missing from the map stops a check.
 */
#include "RoutingCheck.h"

#include <Eigen/QR>

#include <algorithm>
#include <complex>
#include <map>
#include <set>

namespace rtest {

using namespace Arvane3;
using Eigen::MatrixXcd;
using cplx = std::complex<double>;

TranspilationParameter chip(std::vector<std::vector<int>> edges, const std::string &method) {
    // Only the edge list and the routing method vary; every other field of the record is fixed, so
    // the tests differ only in chip and method.
    return TranspilationParameter(std::move(edges), "default", "default", method, "default", "default", "default", 1,
                                  {});
}

std::vector<std::vector<int>> line_edges(int n) {
    std::vector<std::vector<int>> edges;
    // For n of 0 or 1 the list is empty; n = 6 gives the five edges 0-1 … 4-5.
    for (int i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1});
    return edges;
}

std::vector<std::vector<int>> ring_edges(int n) {
    auto edges = line_edges(n);
    // Closes the line with the edge n−1 to 0, so n = 7 gives seven edges.
    edges.push_back({n - 1, 0});
    return edges;
}

std::vector<std::vector<int>> grid_edges(int rows, int cols) {
    std::vector<std::vector<int>> edges;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Row-major numbering: in a 3 × 3 grid, row 1, column 2 is qubit 5, joined right to
            // nothing and down to 8; the grid has 12 edges in all.
            const int q = r * cols + c;
            if (c + 1 < cols) edges.push_back({q, q + 1});
            if (r + 1 < rows) edges.push_back({q, q + cols});
        }
    }
    return edges;
}

namespace {

MatrixXcd random_unitary(Eigen::Index dim, std::mt19937_64 &rng) {
    std::normal_distribution<double> normal;
    MatrixXcd z(dim, dim);
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = 0; j < dim; ++j) z(i, j) = cplx(normal(rng), normal(rng));
    // The Q factor of a QR decomposition is unitary, so a 4 × 4 result can serve as the matrix of
    // a two-qubit oracle gate.
    return Eigen::HouseholderQR<MatrixXcd>(z).householderQ();
}

// Left-multiplies u by the gate `local` whose index bit k is the state-index bit bits[k].
void apply_local(const MatrixXcd &local, const std::vector<long> &bits, MatrixXcd &u) {
    const long t = static_cast<long>(bits.size());
    const long n = 1L << t;
    long mask = 0;
    // offset[r] spreads local index r onto the state bits: with bits = {3, 1}, r = 1 sets bit 3
    // (8), r = 2 sets bit 1 (2), r = 3 gives 10, and mask is 10.
    std::vector<long> offset(n, 0);
    for (long k = 0; k < t; ++k) {
        mask |= 1L << bits[k];
        for (long r = 0; r < n; ++r)
            if ((r >> k) & 1) offset[r] |= 1L << bits[k];
    }
    std::vector<cplx> in(n);
    for (long col = 0; col < u.cols(); ++col) {
        for (long base = 0; base < u.rows(); ++base) {
            // Only bases with every target bit clear start a group, so each group of n amplitudes
            // is transformed exactly once.
            if ((base & mask) != 0) continue;
            // The group is copied first because every output amplitude needs all the inputs, which
            // the loop below overwrites.
            for (long r = 0; r < n; ++r) in[r] = u(base | offset[r], col);
            for (long r = 0; r < n; ++r) {
                cplx sum = 0;
                for (long k = 0; k < n; ++k) sum += local(r, k) * in[k];
                u(base | offset[r], col) = sum;
            }
        }
    }
}

using Position = std::unordered_map<std::uint64_t, long>;  // qubit -> bit of the index

// Every kind from BARRIER up: barriers, measurements, echo and idle markers.
bool is_marker(const QGate &g) { return gate_type_value(g.gate_type()) >= gate_type_value(GateType::BARRIER); }

// The bits of the qubits in `position`, in the given order; false when one has no bit.
bool bits_of(const std::vector<std::uint64_t> &qubits, const Position &position, std::vector<long> &bits) {
    // Cleared first so a reused vector never carries bits from an earlier gate.
    bits.clear();
    for (const auto q : qubits) {
        const auto it = position.find(q);
        if (it == position.end()) return false;
        bits.push_back(it->second);
    }
    return true;
}

// Left-multiplies u by the gate over the qubits of `position`; SWAP is applied as the exchange
// of two bits, every other gate through its matrix over its qubits in ascending order. Markers
// do nothing.
bool apply_gate(const QGate &g, const Position &position, MatrixXcd &u) {
    if (is_marker(g)) return true;
    std::vector<std::uint64_t> qubits = g.qubits();
    std::sort(qubits.begin(), qubits.end());
    std::vector<long> bits;
    // A qubit without a bit makes the whole application report false instead of being skipped, so
    // callers can reject the circuit.
    if (!bits_of(qubits, position, bits)) return false;
    if (g.gate_type() == GateType::SWAP && g.control_qubits().empty()) {
        MatrixXcd swap = MatrixXcd::Zero(4, 4);
        // This permutation exchanges local indices 1 and 2, that is, the two bits; it is symmetric
        // in its qubits, so the sorted order does not change it.
        swap(0, 0) = swap(1, 2) = swap(2, 1) = swap(3, 3) = 1;
        apply_local(swap, bits, u);
    } else {
        apply_local(g.matrix(true), bits, u);
    }
    return true;
}

// The product of the gates, markers skipped.
bool apply_gates(const std::vector<QGate> &gates, const Position &position, MatrixXcd &u) {
    // all_of stops at the first gate that cannot be placed, leaving u partly multiplied; callers
    // then discard it.
    return std::all_of(gates.begin(), gates.end(), [&](const QGate &g) { return apply_gate(g, position, u); });
}

// The density matrix of the state (one column) reduced to the given bits; bits[k] is bit k of
// its index.
MatrixXcd reduced_to(const MatrixXcd &state, const std::vector<long> &bits) {
    // rho(i, j) sums ψ(base|spread[i])·conj ψ(base|spread[j]) over every setting of the other
    // bits, which is the partial trace. With bits = {2}, spread = {0, 4}, and rho(0, 0) is the
    // weight of all indices with bit 2 clear.
    const long d = 1L << bits.size();
    std::vector<long> spread(d, 0);
    long mask = 0;
    for (std::size_t k = 0; k < bits.size(); ++k) {
        mask |= 1L << bits[k];
        for (long i = 0; i < d; ++i)
            if ((i >> k) & 1) spread[i] |= 1L << bits[k];
    }
    MatrixXcd rho = MatrixXcd::Zero(d, d);
    for (long base = 0; base < state.rows(); ++base) {
        // Bases with any kept bit set are skipped so each setting of the other bits is counted
        // once.
        if ((base & mask) != 0) continue;
        for (long i = 0; i < d; ++i) {
            const cplx a = state(base | spread[i], 0);
            for (long j = 0; j < d; ++j) rho(i, j) += a * std::conj(state(base | spread[j], 0));
        }
    }
    return rho;
}

std::string marker_name(const QGate &g) {
    // The tag is the first parameter truncated to an integer, or "?" without one, so two untagged
    // barriers get the same name.
    const std::string tag = g.parameters().empty() ? "?" : std::to_string(static_cast<long>(g.parameters().front()));
    if (g.gate_type() == GateType::BARRIER) return "barrier " + tag;
    if (g.gate_type() == GateType::Measure) return "measurement " + tag;
    // Any other marker kind is named by its gate name and tag.
    return g.name() + " " + tag;
}

std::vector<std::uint64_t> distinct(const std::vector<std::uint64_t> &qubits) {
    std::vector<std::uint64_t> out;
    for (const auto q : qubits)
        if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
    return out;
}

// What a run sees at its markers, in the order it meets them: each marker's name and the
// reduced density matrix of its (distinct) qubits.
struct MarkerRecord {
    std::vector<std::string> names;
    std::vector<MatrixXcd> states;
};

// The state is taken by value so each run evolves its own copy; markers read it but never collapse
// it.
bool record_markers(const std::vector<QGate> &gates, const Position &position, MatrixXcd state, MarkerRecord &out) {
    std::vector<long> bits;
    for (const auto &g : gates) {
        if (!is_marker(g)) {
            if (!apply_gate(g, position, state)) return false;
            continue;
        }
        if (!bits_of(distinct(g.qubits()), position, bits)) return false;
        out.names.push_back(marker_name(g));
        out.states.push_back(reduced_to(state, bits));
    }
    return true;
}

std::vector<int> sorted_keys(const Mapping &m) {
    std::vector<int> keys;
    for (const auto &kv : m) keys.push_back(kv.first);
    // Sorting lets the k-th label be paired with the k-th physical qubit, both given bit k of the
    // index.
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<int> sorted_values(const Mapping &m) {
    std::vector<int> values;
    for (const auto &kv : m) values.push_back(kv.second);
    std::sort(values.begin(), values.end());
    return values;
}

// The physical basis index of each logical basis index under the mapping.
std::vector<long> layout(const std::vector<int> &labels, const Mapping &m,
                         const std::unordered_map<std::uint64_t, long> &physical_bit) {
    // For logical index y, set bit k means label labels[k] is 1, and that label's physical qubit
    // gets its bit. With labels {0, 1}, physical {5, 6} and m = {0→6, 1→5}, y = 1 maps to 2 and y
    // = 2 to 1. `at` throws for an unmapped label.
    const long dim = 1L << labels.size();
    std::vector<long> out(dim, 0);
    for (long y = 0; y < dim; ++y)
        for (std::size_t k = 0; k < labels.size(); ++k)
            if ((y >> k) & 1) out[y] |= 1L << physical_bit.at(static_cast<std::uint64_t>(m.at(labels[k])));
    return out;
}

} // namespace

std::vector<QGate> random_program(int qubits, int count, std::uint64_t seed, double two_qubit_share) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> qubit(0, qubits - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    std::vector<QGate> gates;
    int barriers = 0;
    while (static_cast<int>(gates.size()) < count) {
        const std::uint64_t a = qubit(rng);
        // With one qubit the two-qubit branch is never taken, though the draw is still made, so
        // the seed sequence stays the same.
        if (unit(rng) < two_qubit_share && qubits > 1) {
            std::uint64_t b = qubit(rng);
            while (b == a) b = qubit(rng);
            // unit·7 lands in 0..6; cases 0–4 each have probability 1/7 and CNOT takes 5 and 6, so
            // 2/7.
            switch (static_cast<int>(unit(rng) * 7)) {
            case 0: gates.push_back(CZ(a, b)); break;
            case 1: gates.push_back(gate_implementation.implement(GateType::SWAP, {a, b}, {}, {})); break;
            case 2: gates.push_back(gate_implementation.implement(GateType::ISWAP, {a, b}, {}, {}).dagger()); break;
            case 3: gates.push_back(RY(b, angle(rng)).control(a)); break;
            case 4: gates.push_back(make_oracle_gate({a, b}, random_unitary(4, rng))); break;
            default: gates.push_back(CNOT(a, b)); break;
            }
        } else {
            switch (static_cast<int>(unit(rng) * 7)) {
            case 0: gates.push_back(H(a)); break;
            case 1: gates.push_back(T(a).dagger()); break;
            case 2: gates.push_back(RX(a, angle(rng))); break;
            case 3: gates.push_back(RZ(a, angle(rng))); break;
            case 4: gates.push_back(U3(a, angle(rng), angle(rng), angle(rng))); break;
            case 5:
                // A barrier's second qubit is drawn freely and may equal the first; barriers count
                // toward `count`, and the counter gives each a distinct tag.
                gates.push_back(QGate(GateType::BARRIER, {a, static_cast<std::uint64_t>(qubit(rng))},
                                      {static_cast<double>(barriers++)}));
                break;
            default: gates.push_back(S(a)); break;
            }
        }
    }
    return gates;
}

std::string off_chip(const std::vector<QGate> &gates, const ChipTopology &topology) {
    for (const auto &g : gates) {
        const auto qubits = g.qubits();
        for (const auto q : qubits) {
            // Every qubit must be on the chip, markers included; only the edge check below skips
            // markers.
            if (topology.qubits.count(static_cast<std::int32_t>(q)) == 0) return g.name() + " on a qubit off the chip";
        }
        if (is_marker(g)) continue;
        if (qubits.size() > 2) return g.name() + " on more than two qubits";
        // A distance of 1 in the topology's table means the two qubits share an edge.
        if (qubits.size() == 2 && topology.distances[qubits[0]][qubits[1]] != 1) {
            return g.name() + " on " + std::to_string(qubits[0]) + ", " + std::to_string(qubits[1]) + ": no chip edge";
        }
    }
    return "";
}

double routing_error(const std::vector<QGate> &source, const std::vector<QGate> &routed, const Mapping &initial,
                     const Mapping &final_mapping) {
    const std::vector<int> labels = sorted_keys(initial);
    const std::vector<int> physical = sorted_values(initial);
    // Both mappings must carry the same labels on the same set of physical qubits, or no common
    // basis exists.
    if (labels != sorted_keys(final_mapping) || physical != sorted_values(final_mapping)) return 1e300;
    // Equal neighbours in the sorted values mean two labels share one physical qubit.
    if (std::adjacent_find(physical.begin(), physical.end()) != physical.end()) return 1e300;
    std::unordered_map<std::uint64_t, long> label_bit, physical_bit;
    for (std::size_t k = 0; k < labels.size(); ++k) {
        label_bit[static_cast<std::uint64_t>(labels[k])] = static_cast<long>(k);
        physical_bit[static_cast<std::uint64_t>(physical[k])] = static_cast<long>(k);
    }
    // The check is dense: 8 labels give a 256 × 256 unitary on each side.
    const long dim = 1L << labels.size();
    MatrixXcd program = MatrixXcd::Identity(dim, dim);
    MatrixXcd chip_side = MatrixXcd::Identity(dim, dim);
    if (!apply_gates(source, label_bit, program) || !apply_gates(routed, physical_bit, chip_side)) return 1e300;

    // Expected: lay the input out by the initial mapping's inverse, run the program, lay the
    // result out by the final mapping.
    const std::vector<long> from = layout(labels, initial, physical_bit);
    const std::vector<long> to = layout(labels, final_mapping, physical_bit);
    MatrixXcd expected = MatrixXcd::Zero(dim, dim);
    for (long r = 0; r < dim; ++r)
        for (long c = 0; c < dim; ++c) expected(to[r], from[c]) = program(r, c);

    Eigen::Index r = 0, c = 0;
    // The largest entry of a unitary is never zero, so it is a sound place to read the global
    // phase.
    expected.cwiseAbs().maxCoeff(&r, &c);
    if (std::abs(chip_side(r, c)) < 1e-12) return 1e300;
    // ph/|ph| keeps only the phase: if chip_side = i·expected, ph = i and the result is 0.
    const cplx ph = chip_side(r, c) / expected(r, c);
    return (chip_side - (ph / std::abs(ph)) * expected).cwiseAbs().maxCoeff();
}

std::string marker_difference(const std::vector<QGate> &source, const std::vector<QGate> &routed, const Mapping &initial,
                              std::uint64_t seed) {
    const std::vector<int> labels = sorted_keys(initial);
    const std::vector<int> physical = sorted_values(initial);
    Position label_bit, physical_bit;
    for (std::size_t k = 0; k < labels.size(); ++k) {
        label_bit[static_cast<std::uint64_t>(labels[k])] = static_cast<long>(k);
        physical_bit[static_cast<std::uint64_t>(physical[k])] = static_cast<long>(k);
    }
    const long dim = 1L << labels.size();
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    MatrixXcd start(dim, 1);
    // The start state is random but fixed by the seed, so both sides see the same state and
    // different seeds test different ones.
    for (long y = 0; y < dim; ++y) start(y, 0) = cplx(normal(rng), normal(rng));
    start.normalize();
    const std::vector<long> from = layout(labels, initial, physical_bit);
    MatrixXcd laid_out(dim, 1);
    // Each logical amplitude moves to its physical index under the initial mapping.
    for (long y = 0; y < dim; ++y) laid_out(from[y], 0) = start(y, 0);

    MarkerRecord expected, actual;
    if (!record_markers(source, label_bit, start, expected)) return "the program names a qubit without a label";
    if (!record_markers(routed, physical_bit, laid_out, actual)) return "a routed gate is off the labelled qubits";
    std::map<std::string, std::size_t> place;  // marker -> its index in the program
    for (std::size_t k = 0; k < expected.names.size(); ++k) {
        // A second marker with the same name fails emplace, so names in the program must be
        // unique.
        if (!place.emplace(expected.names[k], k).second) return expected.names[k] + " is not told apart";
    }
    std::set<std::string> seen;
    for (std::size_t k = 0; k < actual.names.size(); ++k) {
        const std::string &name = actual.names[k];
        const auto it = place.find(name);
        // A routed marker absent from the program, or written a second time, is reported here.
        if (it == place.end() || !seen.insert(name).second) return name + " written twice or unknown";
        // Rows are compared first so matrices over different qubit counts are never subtracted.
        if (actual.states[k].rows() != expected.states[it->second].rows() ||
            (actual.states[k] - expected.states[it->second]).cwiseAbs().maxCoeff() > 1e-8) {
            return name + " sees another state on its qubits";
        }
    }
    // Fewer seen names than program markers means one is missing; the first missing one in program
    // order is named.
    if (seen.size() != expected.names.size()) {
        for (const auto &name : expected.names)
            if (seen.count(name) == 0) return name + " was not written";
    }
    // Markers sharing a logical qubit in the program's order.
    std::vector<std::vector<std::uint64_t>> qubits_at;  // logical qubits of the program's markers
    for (const auto &g : source)
        if (is_marker(g)) qubits_at.push_back(g.qubits());
    for (std::size_t i = 0; i < actual.names.size(); ++i) {
        for (std::size_t j = i + 1; j < actual.names.size(); ++j) {
            const std::size_t a = place.at(actual.names[i]), b = place.at(actual.names[j]);
            // a and b are program places of an earlier and a later routed marker; a < b keeps
            // program order, and otherwise a shared logical qubit means the order was swapped.
            if (a < b) continue;
            for (const auto q : qubits_at[a]) {
                if (std::find(qubits_at[b].begin(), qubits_at[b].end(), q) != qubits_at[b].end())
                    return actual.names[j] + " came after " + actual.names[i] + " on qubit " + std::to_string(q);
            }
        }
    }
    return "";
}

std::map<std::string, double> cbit_distribution(const std::vector<QGate> &gates) {
    std::vector<std::uint64_t> qubits;
    for (const auto &g : gates)
        for (const auto q : g.qubits()) qubits.push_back(q);
    std::sort(qubits.begin(), qubits.end());
    // Every named qubit, measured ones included, gets bit k in ascending order.
    qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
    Position position;
    for (std::size_t k = 0; k < qubits.size(); ++k) position[qubits[k]] = static_cast<long>(k);
    const long dim = 1L << qubits.size();

    struct Branch {
        std::map<std::uint64_t, int> cbits;
        MatrixXcd state;
    };
    std::vector<Branch> branches(1);
    branches[0].state = MatrixXcd::Zero(dim, 1);
    branches[0].state(0, 0) = 1;
    for (const auto &g : gates) {
        if (g.gate_type() != GateType::Measure) {
            // Every branch gets each non-measure gate; every qubit has a bit here, so placement
            // cannot fail.
            for (auto &b : branches) apply_gate(g, position, b.state);
            continue;
        }
        // A measurement reads its first qubit and writes the classical bit given by its first
        // parameter, truncated.
        const long bit = 1L << position.at(g.qubits().front());
        const auto cbit = static_cast<std::uint64_t>(g.parameters().front());
        std::vector<Branch> next;
        for (const auto &b : branches) {
            for (const int outcome : {0, 1}) {
                Branch split{b.cbits, b.state};
                for (long i = 0; i < dim; ++i)
                    if (((i & bit) != 0) != (outcome == 1)) split.state(i, 0) = 0;
                if (split.state.squaredNorm() < 1e-14) continue;
                // Assigning overwrites, so a bit keeps the last outcome written into it.
                split.cbits[cbit] = outcome;
                next.push_back(std::move(split));
            }
        }
        // Each measurement can double the number of branches.
        branches = std::move(next);
    }
    std::map<std::string, double> out;
    for (const auto &b : branches) {
        std::string key;
        // Reverse map order puts the highest bit first: bit 2 = 0 and bit 0 = 1 give "01".
        for (auto it = b.cbits.rbegin(); it != b.cbits.rend(); ++it) key += it->second ? '1' : '0';
        // Branches with the same key add their probabilities.
        out[key] += b.state.squaredNorm();
    }
    return out;
}

std::string distribution_difference(const std::map<std::string, double> &expected,
                                    const std::map<std::string, double> &actual) {
    const auto describe = [](const std::map<std::string, double> &d) {
        std::string text;
        for (const auto &[key, p] : d) text += " '" + key + "': " + std::to_string(p);
        return text;
    };
    std::set<std::string> keys;
    for (const auto &kv : expected) keys.insert(kv.first);
    // The key union makes a key missing on one side count as probability 0.
    for (const auto &kv : actual) keys.insert(kv.first);
    for (const auto &key : keys) {
        const auto e = expected.find(key);
        const auto a = actual.find(key);
        const double pe = e == expected.end() ? 0.0 : e->second;
        const double pa = a == actual.end() ? 0.0 : a->second;
        // Any difference returns both whole distributions, not only the key that differs.
        if (std::abs(pe - pa) > 1e-9) return "expected" + describe(expected) + ", got" + describe(actual);
    }
    return "";
}

int count_kind(const std::vector<QGate> &gates, GateType kind) {
    return static_cast<int>(
        std::count_if(gates.begin(), gates.end(), [kind](const QGate &g) { return g.gate_type() == kind; }));
}

} // namespace rtest
