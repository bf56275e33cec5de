// Python classes Hamiltonian (real coefficients) and PauliOperator (complex coefficients),
// built from Pauli words such as "Z0 Z1", "X2" or "" (the identity).
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Arvane/Bindings.h"
#include "Core/Variational/PauliOperator.h"

namespace py = pybind11;

namespace Arvane3 {

namespace {

constexpr std::uint64_t kMaxQubits = 64;

/// `text` for a message: a long text (a word may be megabytes long) is cut to a short prefix
/// followed by "...".
std::string excerpt(const std::string &text) {
    constexpr std::size_t kShown = 40;
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

/// The letter map of a Pauli word: blank-separated tokens, each a letter X, Y or Z followed by
/// a qubit index below 64; each qubit at most once. ValueError for anything else.
std::map<std::uint64_t, std::int32_t> parse_pauli_word(const std::string &word) {
    std::map<std::uint64_t, std::int32_t> letters;
    const std::string invalid = "invalid Pauli term '" + excerpt(word) + "': ";
    std::size_t pos = 0;
    while (pos < word.size()) {
        if (word[pos] == ' ') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(word.find(' ', pos), word.size());
        const std::string token = word.substr(pos, end - pos);
        pos = end;
        std::int32_t letter;
        switch (token[0]) {
        case 'X': letter = PAULI_X; break;
        case 'Y': letter = PAULI_Y; break;
        case 'Z': letter = PAULI_Z; break;
        default: throw py::value_error(invalid + "unknown letter in '" + excerpt(token) + "'");
        }
        const std::string digits = token.substr(1);
        const bool all_digits =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
        // The index's value, held at kMaxQubits once it reaches it (however many digits follow).
        std::uint64_t qubit = 0;
        if (all_digits)
            for (const char c : digits) qubit = std::min<std::uint64_t>(qubit * 10 + std::uint64_t(c - '0'), kMaxQubits);
        if (all_digits && qubit >= kMaxQubits)
            throw py::value_error(invalid + "qubit index " + excerpt(digits) +
                                  " is too large: a Pauli term names qubits 0 to 63");
        if (!all_digits || digits.size() > 3)
            throw py::value_error(invalid + "'" + excerpt(token) + "' is not a letter followed by a qubit index");
        if (!letters.emplace(qubit, letter).second)
            throw py::value_error(invalid + "qubit " + std::to_string(qubit) + " appears twice");
    }
    return letters;
}

/// The (word, coefficient) pairs of a dict or of a sequence of pairs. The coefficients are
/// held by owned references: a sequence may make its pairs (and their items) afresh on every
/// access, so nothing else need keep them alive until they are read.
std::vector<std::pair<std::string, py::object>> term_items(const py::object &terms) {
    std::vector<std::pair<std::string, py::object>> items;
    auto add = [&](py::handle key, py::handle value) {
        if (!py::isinstance<py::str>(key)) throw py::type_error("a Pauli term must be a str such as \"Z0 Z1\"");
        items.emplace_back(key.cast<std::string>(), py::reinterpret_borrow<py::object>(value));
    };
    if (py::isinstance<py::dict>(terms)) {
        for (auto item : terms.cast<py::dict>()) add(item.first, item.second);
        return items;
    }
    if (py::isinstance<py::str>(terms) || !py::isinstance<py::sequence>(terms))
        throw py::type_error("terms must be a dict or a list of (str, coefficient) pairs");
    for (auto item : terms.cast<py::sequence>()) {
        if (py::isinstance<py::str>(item) || !py::isinstance<py::sequence>(item) || py::len(item) != 2)
            throw py::type_error("terms must be a dict or a list of (str, coefficient) pairs");
        auto pair = item.cast<py::sequence>();
        add(pair[0], pair[1]);
    }
    return items;
}

/// Whether `value` is a real number too large for a double (an int such as 10**400): float()
/// of it raises OverflowError.
bool beyond_double_range(const py::handle value) {
    if (PyComplex_Check(value.ptr())) return false;
    const auto as_float = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (as_float) return false;
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
    PyErr_Clear();
    return overflow;
}

[[noreturn]] void refuse_out_of_range(const std::string &word) {
    PyErr_SetString(PyExc_OverflowError,
                    ("the coefficient of '" + excerpt(word) + "' is out of the range of a double").c_str());
    throw py::error_already_set();
}

template <class Observable> Observable make_observable(const py::object &terms, bool real) {
    Observable observable;
    for (const auto &[word, value] : term_items(terms)) {
        std::complex<double> coefficient;
        if (real) {
            py::detail::make_caster<double> caster;
            if (PyComplex_Check(value.ptr()) || !caster.load(value, true)) {
                if (beyond_double_range(value)) refuse_out_of_range(word);
                throw py::type_error("the coefficient of '" + word + "' must be a real number");
            }
            coefficient = static_cast<double>(caster);
        } else {
            py::detail::make_caster<std::complex<double>> caster;
            if (!caster.load(value, true)) {
                if (beyond_double_range(value)) refuse_out_of_range(word);
                throw py::type_error("the coefficient of '" + word + "' must be a number");
            }
            coefficient = static_cast<std::complex<double>>(caster);
        }
        observable.add_term(parse_pauli_word(word), coefficient);
    }
    return observable;
}

/// {"Z0 Z1": 0.5, "": 0.3}, coefficients written as Python writes them.
std::string terms_text(const PauliTermSum &observable, bool real) {
    std::string text = "{";
    bool first = true;
    for (const auto &[word, term] : observable.terms()) {
        if (!first) text += ", ";
        first = false;
        const py::object value = real ? py::object(py::float_(term.coefficient.real()))
                                      : py::object(py::cast(term.coefficient));
        text += py::repr(py::str(word)).cast<std::string>() + ": " + py::repr(value).cast<std::string>();
    }
    return text + "}";
}

} // namespace

void bind_observables(py::module_ &module) {
    py::class_<Hamiltonian>(module, "Hamiltonian",
                            "An observable as a sum of Pauli words with real coefficients, e.g. "
                            "Hamiltonian({\"Z0 Z1\": 0.5, \"X2\": -1.0, \"\": 0.3}).")
        .def(py::init([](const py::object &terms) { return make_observable<Hamiltonian>(terms, true); }),
             py::arg("terms"),
             "terms: a dict or a list of (word, coefficient) pairs; a word is blank-separated letters X, Y "
             "or Z each followed by a qubit index below 64, \"\" the identity. Repeated words add up.")
        .def("__len__", &Hamiltonian::size)
        .def("__str__", [](const Hamiltonian &h) { return terms_text(h, true); })
        .def("__repr__", [](const Hamiltonian &h) { return "Hamiltonian(" + terms_text(h, true) + ")"; });

    py::class_<PauliOperator>(module, "PauliOperator",
                              "An observable as a sum of Pauli words with complex coefficients, e.g. "
                              "PauliOperator({\"Y0\": 1j, \"Z1\": 0.5}). Expectation values use the real "
                              "parts of the coefficients.")
        .def(py::init([](const py::object &terms) { return make_observable<PauliOperator>(terms, false); }),
             py::arg("terms"),
             "terms: a dict or a list of (word, coefficient) pairs; a word is blank-separated letters X, Y "
             "or Z each followed by a qubit index below 64, \"\" the identity. Repeated words add up.")
        .def("__len__", &PauliOperator::size)
        .def("__str__", [](const PauliOperator &p) { return terms_text(p, false); })
        .def("__repr__", [](const PauliOperator &p) { return "PauliOperator(" + terms_text(p, false) + ")"; });
}

} // namespace Arvane3
