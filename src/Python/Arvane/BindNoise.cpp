// Noise for the simulator: quantum errors (Pauli-string tables or Kraus channels), their
// builders, and NoiseModel, which attaches errors to gate kinds and qubits and readout errors to
// measured qubits. Every builder validates its probabilities or the completeness of its Kraus
// operators, so that a model never reaches a run with an ill-formed channel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Arvane/Bindings.h"
#include "Arvane/ComplexMatrix.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"

namespace py = pybind11;

namespace Arvane3 {

/// An integer argument taken as given (anything with __index__ but a float), so that its range is
/// checked with a message of our own whatever its size; signatures show it as int.
struct IntArg {
    // Holds the Python object itself rather than a converted C++ integer. A value beyond 64 bits
    // therefore reaches add_readout_error, which reports it with its own message instead of
    // failing conversion.
    py::object value;
};

} // namespace Arvane3

namespace pybind11::detail {
// Caster that lets pybind11 fill an IntArg argument from a Python object and show it as "int" in
// signatures.
template <> struct type_caster<Arvane3::IntArg> {
    PYBIND11_TYPE_CASTER(Arvane3::IntArg, const_name("int"));
    bool load(handle src, bool) {
        // A null handle, a float, or an object without __index__ makes the load fail. pybind11
        // then tries the next overload or raises its usual TypeError for the call.
        if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
        // Borrowing adds a reference, so the object stays alive for as long as the IntArg holds
        // it.
        value.value = reinterpret_borrow<object>(src);
        return true;
    }
    // Converting back gives Python a new reference to the same object, with no conversion in
    // either direction.
    static handle cast(const Arvane3::IntArg &arg, return_value_policy, handle) { return arg.value.inc_ref(); }
};
} // namespace pybind11::detail

namespace Arvane3 {

namespace {

// Slack for sums that should be one (Pauli tables and readout rows), so that sums such as (1 - p)
// + p, which miss one only by rounding, are accepted.
constexpr double kProbabilityTolerance = 1e-9;
// The kind stored for Kraus channels; error_repr treats every kind other than PAULI_KIND as Kraus.
constexpr std::int32_t kKrausKind = 1;

void check_probability(double p, const char *name) {
    // Written as the negation of the in-range test so that NaN, which fails both comparisons, is
    // refused too.
    if (!(p >= 0.0 && p <= 1.0)) throw py::value_error(std::string(name) + " must lie in [0, 1]");
}

// Validates a Pauli table and wraps it in a QuantumError. The length of the first key sets the
// qubit count, and the table is taken by value so it can be moved in.
QuantumError pauli(PauliTable table) {
    if (table.empty()) throw py::value_error("a Pauli error needs at least one Pauli string");
    const std::size_t length = table.begin()->first.size();
    double total = 0.0;
    for (const auto &[key, p] : table) {
        // Every key must have the first key's length, and that length must be 1 or 2. {"I": 0.5,
        // "XX": 0.5} is refused, and so is a table of three-letter strings.
        if (key.size() != length || (length != 1 && length != 2))
            throw py::value_error("the Pauli strings of one error must all have one letter, or all two letters");
        if (!is_pauli_string(key)) throw py::value_error(invalid_pauli_string_message(key));
        check_probability(p, "a probability");
        total += p;
    }
    // The probabilities must add up to one within kProbabilityTolerance; {"I": 0.9, "X": 0.2} is
    // refused here even though each entry passed its own range check.
    if (std::abs(total - 1.0) > kProbabilityTolerance) throw py::value_error(pauli_sum_message);
    QuantumError error;
    // The qubit count is the number of letters per string: 1 for "X", 2 for "ZZ".
    error.qubits = length;
    error.kind = QuantumError::PAULI_KIND;
    error.pauli_probabilities = std::move(table);
    return error;
}

/// A Kraus channel from operators given with the first qubit of the gate as the most
/// significant bit of the matrix index (the gate's own qubit order); they are stored row by row
/// with the first qubit on bit 0, the order the simulator reads.
QuantumError kraus(const std::vector<Eigen::MatrixXcd> &operators) {
    if (operators.empty()) throw py::value_error(kraus_empty_message);
    // The first operator's row count sets the size that all the others must match.
    const Eigen::Index dim = operators.front().rows();
    if (dim != 2 && dim != 4) throw py::value_error("Kraus operators must be 2x2 (one qubit) or 4x4 (two qubits)");
    Eigen::MatrixXcd sum = Eigen::MatrixXcd::Zero(dim, dim);
    for (const auto &k : operators) {
        if (k.rows() != dim || k.cols() != dim) throw py::value_error("Kraus operators must all have the same square size");
        // A NaN compares false, so it would slip through the completeness test below.
        if (!k.allFinite()) throw py::value_error("Kraus operators must have finite entries (no NaN or infinity)");
        // Accumulates the sum of K^dagger K; the test below compares it with the identity entry by
        // entry.
        sum += k.adjoint() * k;
    }
    // Refused when any entry of the sum strays from the identity by more than
    // kraus_completeness_tolerance.
    if ((sum - Eigen::MatrixXcd::Identity(dim, dim)).cwiseAbs().maxCoeff() > kraus_completeness_tolerance)
        throw py::value_error(kraus_incomplete_message);
    // Bit order: the gate's own order puts the first qubit on the high bit; the simulator wants it
    // on bit 0.
    auto native_index = [dim](Eigen::Index i) { return dim == 4 ? ((i & 1) << 1) | (i >> 1) : i; };
    QuantumError error;
    error.qubits = dim == 4 ? 2 : 1;
    error.kind = kKrausKind;
    for (const auto &k : operators) {
        // Each operator is stored flat, row by row, dim * dim entries after the bit reordering.
        std::vector<std::complex<double>> flat(static_cast<std::size_t>(dim * dim));
        for (Eigen::Index r = 0; r < dim; ++r)
            for (Eigen::Index c = 0; c < dim; ++c)
                flat[static_cast<std::size_t>(native_index(r) * dim + native_index(c))] = k(r, c);
        error.kraus_operators.push_back(std::move(flat));
    }
    return error;
}

// Builds a 2x2 matrix row by row: a and b form the first row, c and d the second.
Eigen::MatrixXcd matrix2(std::complex<double> a, std::complex<double> b, std::complex<double> c, std::complex<double> d) {
    Eigen::MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

std::string error_repr(const QuantumError &e) {
    std::ostringstream out;
    if (e.kind == QuantumError::PAULI_KIND) {
        std::vector<std::pair<std::string, double>> entries(e.pauli_probabilities.begin(), e.pauli_probabilities.end());
        // Sorting by string gives the repr a fixed order of entries, whatever order the table
        // iterates in.
        std::sort(entries.begin(), entries.end());
        out << "QuantumError(pauli, {";
        for (std::size_t i = 0; i < entries.size(); ++i)
            out << (i ? ", " : "") << "'" << entries[i].first << "': "
                << py::repr(py::float_(entries[i].second)).cast<std::string>();
        out << "})";
    } else {
        // A Kraus error shows only its qubit count and how many operators it has, not their
        // entries.
        out << "QuantumError(kraus, qubits=" << e.qubits << ", operators=" << e.kraus_operators.size() << ")";
    }
    return out.str();
}

// ----- attaching errors to gate kinds -------------------------------------------------------

bool is_two_qubit_kind(GateType kind) {
    // Counts as two-qubit every kind whose value lies from P00 to SWAP inclusive, comparing the
    // numbers from gate_type_value.
    const auto v = gate_type_value(kind);
    return v >= gate_type_value(GateType::P00) && v <= gate_type_value(GateType::SWAP);
}

/// The value of an integer (anything with __index__), or nothing when it lies beyond 64 bits.
std::optional<long long> int_value(py::handle value) {
    // PyNumber_Index goes through __index__; a null result means Python has set an error, which is
    // rethrown as is.
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // The overflow flag marks values outside long long. A result of -1 is a failure only when an
    // error is also set; otherwise it is the genuine value -1.
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return result;
}

/// An integer as a message shows it: its decimal digits, a long number cut short.
std::string int_text(py::handle value) {
    // Cuts the decimal text to 40 digits: 2**200, which has 61 digits, shows its first 40 digits
    // followed by "...".
    constexpr std::size_t kShown = 40;
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const std::string text = py::str(index).cast<std::string>();
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

// Resolves one gate: a str through the name table, an int (but not a bool) through the kind
// values, and any other type is a TypeError.
GateType gate_kind_of(py::handle gate) {
    if (py::isinstance<py::str>(gate)) {
        const auto name = gate.cast<std::string>();
        const auto &kinds = gate_name_types();
        auto it = kinds.find(name);
        if (it == kinds.end()) throw py::value_error("unknown gate name '" + name + "'");
        return it->second;
    }
    if (py::isinstance<py::int_>(gate) && !py::isinstance<py::bool_>(gate)) {
        // An int beyond 64 bits gives no value and falls straight to the "unknown gate kind"
        // error; otherwise the kinds are searched one by one for a matching number.
        const auto value = int_value(gate);
        if (value)
            for (const auto &[kind, name] : gate_type_names())
                if (gate_type_value(kind) == *value) return kind;
        throw py::value_error("unknown gate kind " + int_text(gate));
    }
    throw py::type_error("a gate is given by its name (str) or its kind (int)");
}

std::vector<GateType> gate_kinds_of(const py::object &gates) {
    std::vector<GateType> kinds;
    // str is tested first because a str is also a sequence, and iterating it would treat each
    // letter as a gate name.
    if (py::isinstance<py::str>(gates) || py::isinstance<py::int_>(gates)) {
        kinds.push_back(gate_kind_of(gates));
    } else if (py::isinstance<py::sequence>(gates)) {
        for (auto g : gates.cast<py::sequence>()) kinds.push_back(gate_kind_of(g));
    } else {
        throw py::type_error("gates must be a gate name or kind, or a list of them");
    }
    // An empty list is refused, so each call attaches the error to at least one kind.
    if (kinds.empty()) throw py::value_error("gates must name at least one gate");
    return kinds;
}

/// No state holds a qubit from this index up.
constexpr long long kQubitLimit = 64;

std::string out_of_range(py::handle q) {
    // Builds the shared range message, e.g. "qubit 70 is out of range: a state holds qubits 0 to
    // 63".
    return "qubit " + int_text(q) + " is out of range: a state holds qubits 0 to " + std::to_string(kQubitLimit - 1);
}

// A bool is refused although Python counts it as an int. Negative values, 64 and above, and values
// too large for long long all raise ValueError with the range message.
std::int32_t qubit_of(py::handle q) {
    if (!py::isinstance<py::int_>(q) || py::isinstance<py::bool_>(q)) throw py::type_error("a qubit is an int");
    const auto value = int_value(q);
    if (!value || *value < 0 || *value >= kQubitLimit) throw py::value_error(out_of_range(q));
    return static_cast<std::int32_t>(*value);
}

// -1 in the qubit fields marks the catch-all entry of a kind, the one used for every qubit or
// pair.
template <class Entry> bool covers_all(const Entry &e);
template <> bool covers_all(const SingleGateErrorEntry &e) { return e.qubit == -1; }
template <> bool covers_all(const DoubleGateErrorEntry &e) { return e.first_qubit == -1 && e.second_qubit == -1; }

/// Adds `error` for every qubit (or pair) of `kind`: to the catch-all entry, made if missing and
/// kept last, and to every entry of particular qubits, so each gate still gets all its errors.
template <class Entry> void add_to_every_qubit(std::vector<Entry> &entries, GateType kind, const QuantumError &error) {
    // Appends `error` to every entry of `kind`, per-qubit ones included, and makes a catch-all
    // entry only if none exists. Example: with X on qubit 3 holding [A], adding B for all gives
    // qubit 3 [A, B] and a new catch-all holding [B].
    bool has_all = false;
    for (auto &e : entries) {
        if (e.gate != kind) continue;
        e.errors.push_back(error);
        has_all = has_all || covers_all(e);
    }
    if (!has_all) {
        Entry all;
        all.errors = {error};
        all.gate = kind;
        entries.push_back(std::move(all));
    }
}

/// The entry of `kind` for particular qubits, made (before the catch-all entry of the kind, with
/// its errors) when missing.
template <class Entry, class Match, class Fill>
Entry &entry_for(std::vector<Entry> &entries, GateType kind, Match match, Fill fill) {
    // The search skips the catch-all entry, so only an entry for exactly these qubits is returned.
    for (auto &e : entries)
        if (e.gate == kind && !covers_all(e) && match(e)) return e;
    Entry made;
    made.gate = kind;
    fill(made);
    auto all = std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.gate == kind && covers_all(e); });
    // A new per-qubit entry starts with the catch-all's errors, so the errors already set for
    // every qubit still apply to it.
    if (all != entries.end()) made.errors = all->errors;
    // Inserted just before the catch-all entry, or at the end when there is none, which keeps the
    // catch-all last. The returned reference is used at once, since later insertions may move the
    // vector's elements.
    return *entries.insert(all, std::move(made));
}

void add_single(NoiseModel &model, GateType kind, const QuantumError &error, const std::optional<py::sequence> &qubits) {
    // Only a one-qubit error fits a one-qubit gate; a two-qubit Pauli or Kraus error is refused.
    if (error.qubits != 1)
        throw py::value_error("gate " + gate_type_name(kind) + " acts on one qubit; the error must be a one-qubit error");
    if (!qubits) {
        add_to_every_qubit(model.single_gate_errors, kind, error);
        // With a catch-all present the kind's qubit list is kept empty; qubits are added to it
        // below only while no catch-all exists.
        model.single_gate_qubits[kind].clear();
        return;
    }
    std::vector<std::int32_t> list;
    for (auto q : *qubits) list.push_back(qubit_of(q));
    // Computed once before the loop: whether the kind already has a catch-all entry, in which case
    // the allowed list is left alone.
    const bool every = std::any_of(model.single_gate_errors.begin(), model.single_gate_errors.end(),
                                   [&](const auto &e) { return e.gate == kind && covers_all(e); });
    for (auto q : list) {
        entry_for(model.single_gate_errors, kind, [q](const SingleGateErrorEntry &e) { return e.qubit == q; },
                  [q](SingleGateErrorEntry &e) { e.qubit = q; })
            .errors.push_back(error);
        auto &allowed = model.single_gate_qubits[kind];
        // Each qubit is listed once, however many calls name it.
        if (!every && std::find(allowed.begin(), allowed.end(), std::size_t(q)) == allowed.end()) allowed.push_back(q);
    }
}

void add_double(NoiseModel &model, GateType kind, const QuantumError &error, const std::optional<py::sequence> &qubits) {
    // A one-qubit Pauli error is accepted on a two-qubit gate, while a one-qubit Kraus error is
    // refused.
    if (error.qubits == 1 && error.kind != QuantumError::PAULI_KIND)
        throw py::value_error("gate " + gate_type_name(kind) + " acts on two qubits; a Kraus error on it must be a "
                              "two-qubit error");
    if (!qubits) {
        add_to_every_qubit(model.double_gate_errors, kind, error);
        model.double_gate_qubits[kind].clear();
        return;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (auto item : *qubits) {
        // Each item must be a non-string sequence of length two, e.g. [(0, 1), (2, 3)]; a flat
        // list [0, 1] is refused.
        if (py::isinstance<py::str>(item) || !py::isinstance<py::sequence>(item) || py::len(item) != 2)
            throw py::type_error("the qubits of a two-qubit gate are given as pairs (first, second)");
        auto pair = item.cast<py::sequence>();
        const auto a = qubit_of(pair[0]), b = qubit_of(pair[1]);
        // A pair with both qubits equal, such as (2, 2), is refused.
        if (a == b) throw py::value_error("the two qubits of a pair must differ");
        pairs.emplace_back(a, b);
    }
    // Entries are kept per ordered pair, so (0, 1) and (1, 0) are separate entries with separate
    // errors.
    auto pair_entry = [&](std::int32_t a, std::int32_t b) -> DoubleGateErrorEntry & {
        return entry_for(
            model.double_gate_errors, kind,
            [a, b](const DoubleGateErrorEntry &e) { return e.first_qubit == a && e.second_qubit == b; },
            [a, b](DoubleGateErrorEntry &e) {
                e.first_qubit = a;
                e.second_qubit = b;
            });
    };
    // Only the pairs asked for get the error.
    for (auto [a, b] : pairs) pair_entry(a, b).errors.push_back(error);
    const bool every = std::any_of(model.double_gate_errors.begin(), model.double_gate_errors.end(),
                                   [&](const auto &e) { return e.gate == kind && covers_all(e); });
    // A catch-all for the kind means the allowed list stays untouched, as in add_single.
    if (every) return;
    // The model lists the qubits a gate may act on, not pairs: every ordered pair of listed qubits
    // is let through, so each such pair needs an entry (with no errors when it was not asked for).
    auto &allowed = model.double_gate_qubits[kind];
    for (auto [a, b] : pairs)
        for (std::size_t q : {std::size_t(a), std::size_t(b)})
            if (std::find(allowed.begin(), allowed.end(), q) == allowed.end()) allowed.push_back(q);
    // Example: after an earlier call with (0, 1), a call with (2, 3) makes the list 0, 1, 2, 3,
    // and all 12 ordered pairs then have entries. (0, 1) and (2, 3) carry their errors, while a
    // pair such as (0, 2) gets an entry with no errors.
    for (std::size_t a : allowed)
        for (std::size_t b : allowed)
            if (a != b) pair_entry(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
}

// Validates the qubits first: a str is refused even though it is a sequence, and None means every
// qubit.
void add_quantum_error(NoiseModel &model, const QuantumError &error, const py::object &gates, const py::object &qubits) {
    std::optional<py::sequence> qubit_list;
    if (!qubits.is_none()) {
        if (py::isinstance<py::str>(qubits) || !py::isinstance<py::sequence>(qubits))
            throw py::type_error("qubits must be a list (of qubits, or of qubit pairs for two-qubit gates) or None");
        qubit_list = qubits.cast<py::sequence>();
        // An empty list is refused so that it is never taken as a request for no qubits or for all
        // of them.
        if (py::len(*qubit_list) == 0) throw py::value_error("qubits must not be empty; None means every qubit");
    }
    const auto kinds = gate_kinds_of(gates);
    for (GateType kind : kinds)
        if (!is_single_qubit_gate(kind) && !is_two_qubit_kind(kind))
            throw py::value_error("gate " + gate_type_name(kind) + " cannot carry quantum errors");
    // Check every kind before changing the model, so a refused call leaves it as it was.
    NoiseModel updated = model;
    for (GateType kind : kinds) {
        if (is_single_qubit_gate(kind))
            add_single(updated, kind, error, qubit_list);
        else
            add_double(updated, kind, error, qubit_list);
    }
    model = std::move(updated);
}

void add_readout_error(NoiseModel &model, const std::vector<std::vector<double>> &matrix, const IntArg &arg) {
    const py::object &qubit_arg = arg.value;
    const auto qubit = int_value(qubit_arg);
    // Accepts -1 or 0 to 63. A value below -1 is reported as "got N"; a value too high, or beyond
    // 64 bits, is reported with the out-of-range message.
    if (!qubit || *qubit < -1 || *qubit >= kQubitLimit)
        throw py::value_error("qubit must be -1 (every qubit) or a qubit index from 0 to " +
                              std::to_string(kQubitLimit - 1) + "; " +
                              (qubit && *qubit < -1 ? "got " + int_text(qubit_arg) : out_of_range(qubit_arg)));
    // Needs exactly two rows of two entries.
    if (matrix.size() != 2 || matrix[0].size() != 2 || matrix[1].size() != 2)
        throw py::value_error(readout_shape_message);
    for (const auto &row : matrix) {
        for (double p : row) check_probability(p, "a readout probability");
        // Each row is a probability distribution over reading 0 and 1: [[0.95, 0.05], [0.1, 0.9]]
        // passes, while a row [0.9, 0.2] is refused.
        if (std::abs(row[0] + row[1] - 1.0) > kProbabilityTolerance)
            throw py::value_error(readout_row_sum_message);
    }
    // Replaces any earlier matrix for the same qubit; the key -1 holds the default matrix.
    model.readout_errors[static_cast<std::int32_t>(*qubit)] = matrix;
}

} // namespace

void bind_noise(py::module_ &module) {
    py::class_<QuantumError>(module, "QuantumError",
                             "A quantum error: a table of Pauli strings with probabilities, or a Kraus channel.")
        .def_property_readonly("qubits", [](const QuantumError &e) { return e.qubits; })
        .def_property_readonly("is_pauli", [](const QuantumError &e) { return e.kind == QuantumError::PAULI_KIND; })
        .def("__repr__", &error_repr);

    // Bound to pauli directly, so the Python dict is converted to a PauliTable and then validated
    // the same way as the built-in errors below.
    module.def("pauli_error", &pauli, py::arg("table"),
               "A Pauli-string error, e.g. {\"I\": 0.9, \"X\": 0.1}; two-letter strings (\"IX\", \"ZZ\") make a "
               "two-qubit error, the first letter on the gate's first qubit.");
    module.def(
        "bit_flip_error",
        [](double p) {
            check_probability(p, "p");
            // The range check runs first, so a p outside [0, 1] is reported as "p" and not as "a
            // probability".
            return pauli({{"I", 1.0 - p}, {"X", p}});
        },
        py::arg("p"), "X with probability p.");
    module.def(
        "phase_flip_error",
        [](double p) {
            check_probability(p, "p");
            return pauli({{"I", 1.0 - p}, {"Z", p}});
        },
        py::arg("p"), "Z with probability p.");
    module.def(
        "depolarizing_error",
        [](double p) {
            check_probability(p, "p");
            // With p = 0.2 this gives I 0.85 and X, Y, Z 0.05 each, which adds up to one.
            return pauli({{"I", 1.0 - 0.75 * p}, {"X", 0.25 * p}, {"Y", 0.25 * p}, {"Z", 0.25 * p}});
        },
        py::arg("p"), "The one-qubit depolarizing channel rho -> (1 - p) rho + p I/2.");
    module.def(
        "amplitude_damping_error",
        [](double gamma) {
            check_probability(gamma, "gamma");
            // With gamma = 0.36, K0 is diag(1, 0.8) and K1 has 0.6 in its upper-right entry, so
            // K0^dagger K0 + K1^dagger K1 = diag(1, 0.64) + diag(0, 0.36), which is the identity.
            return kraus({matrix2(1, 0, 0, std::sqrt(1 - gamma)), matrix2(0, std::sqrt(gamma), 0, 0)});
        },
        py::arg("gamma"), "Decay of |1> to |0> with probability gamma (Kraus channel).");
    module.def(
        "phase_damping_error",
        [](double lam) {
            check_probability(lam, "lam");
            // With lam = 0.36, K0 is diag(1, 0.8) and K1 is diag(0, 0.6); their squares add to
            // diag(1, 1).
            return kraus({matrix2(1, 0, 0, std::sqrt(1 - lam)), matrix2(0, 0, 0, std::sqrt(lam))});
        },
        py::arg("lam"), "Loss of phase coherence with parameter lam (Kraus channel).");
    module.def(
        "kraus_error",
        [](const std::vector<ComplexArray> &operators) {
            std::vector<Eigen::MatrixXcd> matrices;
            // Each array becomes an Eigen matrix; the size, finiteness and completeness checks all
            // happen in kraus.
            for (const auto &op : operators) matrices.push_back(to_matrix(op));
            return kraus(matrices);
        },
        py::arg("operators"),
        "A Kraus channel from 2x2 or 4x4 complex operators whose K^dagger K add up to the identity; for two "
        "qubits the gate's first qubit is the most significant bit of the matrix index.");

    py::class_<NoiseModel>(module, "NoiseModel",
                           "Quantum errors per gate kind and qubit, and readout errors per measured qubit.")
        .def(py::init<>())
        .def("add_quantum_error", &add_quantum_error, py::arg("error"), py::arg("gates"),
             py::arg("qubits") = py::none(),
             "Attaches `error` to the gates named in `gates` (names such as \"X\" or kinds, one or a list): on "
             "the listed qubits (one-qubit gates) or qubit pairs (two-qubit gates), or on every qubit when "
             "`qubits` is None. A controlled gate is looked up by its qubits with its controls first: the "
             "error of a controlled one-qubit gate is the one listed for its first control qubit, not for its "
             "target, and it acts on all the gate's qubits (a one-qubit Pauli error is drawn for each of them; "
             "a one-qubit Kraus error does not fit such a gate and a run refuses it).")
        .def("add_readout_error", &add_readout_error, py::arg("matrix"), py::arg("qubit") = IntArg{py::int_(-1)},
             "Sets the 2x2 readout matrix of `qubit` (-1: every qubit without its own); row r holds the "
             "probabilities of reading 0 and 1 when the outcome is r.")
        .def("is_enabled", &NoiseModel::is_enabled)
        .def("__copy__", [](const NoiseModel &m) { return NoiseModel(m); })
        .def(
            "__deepcopy__", [](const NoiseModel &m, py::dict) { return NoiseModel(m); }, py::arg("memo"));
}

} // namespace Arvane3
