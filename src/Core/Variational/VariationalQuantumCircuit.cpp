#include "Core/Variational/VariationalQuantumCircuit.h"

#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace Arvane3 {

using TSLParamSystem::ParamExpression;
using TSLParamSystem::Variable;

// ---------------------------------------------------------------------------------------------
// Evaluated circuits

void TesselResultOld::assign(std::vector<QCircuit> new_circuits, const std::vector<std::uint64_t> &dims) {
    circuits = std::move(new_circuits);
    index.set_dims(dims);
}

const QCircuit &TesselResultOld::at(const std::vector<std::uint64_t> &indices) const {
    return vector_at(circuits, index.result_offset_of(indices));
}

// ---------------------------------------------------------------------------------------------
// Construction and building

VariationalQuantumCircuit::VariationalQuantumCircuit(bool pre_split)
    : m_parameter(std::make_shared<Parameter>()), m_circuit_template(std::make_shared<TesselTemplate>()),
      m_core(m_circuit_template, m_parameter), m_pre_split(pre_split) {
    m_circuit_template->set_parameter(m_parameter);
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const QGate &gate) {
    m_circuit_template->append(gate);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const QCircuit &circuit) {
    m_circuit_template->append(circuit);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const VariationalQuantumGate &gate) {
    m_circuit_template->append(gate);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Parameter and placeholders

ParamExpression VariationalQuantumCircuit::placeholder(std::uint64_t position) const {
    return TSLParamSystem::make_variable_expression(Variable(m_parameter, position));
}

ParamExpression VariationalQuantumCircuit::Param(const std::vector<std::size_t> &indices, const std::string &label) {
    std::uint64_t position;
    try {
        position = m_parameter->set_label(indices, label);
    } catch (const IndexOutOfBoundsException &) {
        throw std::runtime_error("Tessel Param: index out of bounds");
    }
    return placeholder(position);
}

ParamExpression VariationalQuantumCircuit::Param(const std::vector<std::size_t> &indices) {
    std::uint64_t position;
    try {
        position = m_parameter->offset_of(indices);
    } catch (const IndexOutOfBoundsException &) {
        throw std::runtime_error("Tessel Param: index out of bounds");
    }
    return placeholder(position);
}

ParamExpression VariationalQuantumCircuit::Param(const std::string &label) {
    return placeholder(m_parameter->pos_at(label));
}

void VariationalQuantumCircuit::set_Param(const std::vector<std::size_t> &dim_size_s) {
    m_parameter->set_dims(dim_size_s);
}

void VariationalQuantumCircuit::set_Param(const std::vector<std::size_t> &dim_size_s,
                                          const std::vector<std::string> &dim_label_s) {
    m_parameter->set_dims_info(dim_size_s, dim_label_s);
}

std::vector<std::size_t> VariationalQuantumCircuit::get_Param_dims() const { return m_parameter->values().dims; }

std::size_t VariationalQuantumCircuit::mutable_parameter_total() const { return m_parameter->size(); }

// ---------------------------------------------------------------------------------------------
// Grafting another variational circuit

VariationalQuantumCircuit &VariationalQuantumCircuit::append(const VariationalQuantumCircuit &sub,
                                                             const position_map &map) {
    const std::size_t sub_total = sub.mutable_parameter_total();
    const std::size_t own_total = mutable_parameter_total();
    for (const auto &[from, to] : map)
        if (from >= sub_total || to >= own_total)
            throw std::runtime_error("Tessel.append : the dict for mapping placeholders of self and subtsl are invalid.");
    // `sub` may share this circuit's template (itself or a copy of it): walk a copy of its gates
    // so that each gate present now is appended exactly once.
    const std::vector<VariationalQuantumGate> gates = sub.m_circuit_template->gates();
    for (const auto &gate : gates) m_circuit_template->append(gate.rebind(m_parameter, map));
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::append(const VariationalQuantumCircuit &sub,
                                                             const placeholder_pairs &pairs) {
    position_map map;
    for (const auto &[left, right] : pairs) {
        Variable from, to;
        if (!left.is_variable(from) || !right.is_variable(to))
            throw std::runtime_error(
                "Tessel.append : the placeholders' map of self and subtsl are invalid. Here, ParamExpression object "
                "should just have only one placeholder ");
        if (from.parameter != sub.m_parameter || to.parameter != m_parameter)
            throw std::runtime_error(
                "Tessel.append : the placeholders' map of self and subtsl are invalid.parameters of self and subtsl "
                "are error. ParamExpression object with one subtsl's placeholder should be at left, and "
                "ParamExpression object with one self's placeholder should be at right");
        map[from.position] = to.position;
    }
    if (map.size() != sub.mutable_parameter_total())
        throw std::runtime_error(
            "Tessel.append : the placeholders' map of self and subtsl are invalid. Should set all placeholders of "
            "subtsl");
    return append(sub, map);
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

constexpr std::uint64_t max_count = std::numeric_limits<std::uint64_t>::max();

// a * b, or the largest count when the product does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > max_count / a) return max_count;
    return a * b;
}

} // namespace

bool params_leading_dims(const std::vector<std::uint64_t> &dims, const std::vector<std::uint64_t> &shape,
                         std::vector<std::uint64_t> &leading) {
    const std::size_t n = shape.size();
    const std::size_t m = dims.size();
    // The array ends in the Parameter's own dims (a Parameter without dims takes any shape as
    // leading dims; binding then refuses it).
    if (n >= m && std::equal(dims.begin(), dims.end(), shape.end() - m)) {
        leading.assign(shape.begin(), shape.end() - m);
        return true;
    }
    // Or in one axis holding a whole set.
    std::uint64_t total = 1;
    for (const std::uint64_t size : dims) total = saturating_product(total, size);
    if (n >= 1 && shape.back() == total) {
        leading.assign(shape.begin(), shape.end() - 1);
        return true;
    }
    // Or a single value (a 0-dimensional array) for a one-element Parameter: one set.
    if (n == 0 && total == 1) {
        leading.clear();
        return true;
    }
    return false;
}

std::size_t VariationalQuantumCircuit::generate_circuits(const double *data, const std::vector<std::size_t> &shape,
                                                         std::vector<QCircuit> &circuits) {
    const std::vector<std::uint64_t> &dims = m_parameter->values().dims;
    const std::uint64_t total = mutable_parameter_total();
    std::vector<std::uint64_t> leading;
    if (!params_leading_dims(dims, shape, leading)) {
        // The Parameter's own dims, and one axis of its total size when that is another shape.
        std::string expected = "(...";
        for (const std::uint64_t size : dims) expected += ", " + std::to_string(size);
        expected += ")";
        if (dims.size() != 1) expected += " or (..., " + std::to_string(total) + ")";
        throw std::runtime_error("Tessel : params of shape " + shape_text(shape) +
                                 " do not fit the parameter of dims " + dims_text(dims) + "; give an array of shape " +
                                 expected + ", its leading axes counting the parameter sets.");
    }
    // The leading axes shape the result's index, which takes a size 0 only as its last size.
    for (std::size_t i = 0; i + 1 < leading.size(); ++i) {
        if (leading[i] != 0) continue;
        // The same axes with their sizes other than 0 first and one 0 last, and the shape of no
        // sets at all; when every leading size is 0 the two are the same and only the second is
        // offered.
        const auto own = shape.begin() + std::ptrdiff_t(leading.size());
        std::vector<std::uint64_t> reordered;
        for (const std::uint64_t size : leading)
            if (size != 0) reordered.push_back(size);
        reordered.push_back(0);
        reordered.insert(reordered.end(), own, shape.end());
        std::vector<std::uint64_t> none{0};
        none.insert(none.end(), own, shape.end());
        const std::string example = reordered == none ? "" : " (as in " + shape_text(reordered) + ")";
        throw std::runtime_error("NdArrayBase : failed to set dim_size_s: params of shape " + shape_text(shape) +
                                 " count their parameter sets in the leading axes " + shape_text(leading) +
                                 ", where a size 0 may stand only last" + example +
                                 "; no sets at all are params of shape " + shape_text(none) + "\n");
    }
    std::uint64_t sets = 1;
    for (const std::uint64_t size : leading) sets = saturating_product(sets, size);

    // The circuits of all sets are held at once: running out of memory for them says how many
    // there are and how large they are, and at which set it happened.
    bool held = false;
    std::uint64_t k = 0;
    described_allocation(
        [&] {
            circuits.resize(sets);
            held = true;
            ScopedParameterBinding binding(*m_parameter);
            for (; k < sets; ++k) {
                check_interrupt();
                m_parameter->bind_data(data + k * total);
                QCircuit circuit;
                m_circuit_template->build_circuit(circuit, false);
                circuits[k] = std::move(circuit);
            }
        },
        [&] {
            // Memory may be used up by many small circuits: they are given back first, so that
            // the message can be made.
            std::vector<QCircuit>().swap(circuits);
            return allocation_text("Tessel : cannot allocate the circuits of " + std::to_string(sets) +
                                       " parameter sets",
                                   sets, "circuits", sizeof(QCircuit)) +
                   " before their " + std::to_string(m_circuit_template->size()) + " gates each" +
                   (held ? "; memory ran out at set " + std::to_string(k) : std::string());
        });
    return leading.size();
}

TesselResultOld VariationalQuantumCircuit::operator()(const double *data, const std::vector<std::size_t> &shape) {
    std::vector<QCircuit> circuits;
    const std::size_t leading = generate_circuits(data, shape, circuits);
    std::vector<std::uint64_t> dims(shape.begin(), shape.begin() + leading);
    if (dims.empty()) dims.push_back(1);
    TesselResultOld result;
    result.assign(std::move(circuits), dims);
    return result;
}

std::string VariationalQuantumCircuit::display_ansatz() const {
    std::string text = m_circuit_template->display();
    std::cout << text;
    return text;
}

} // namespace Arvane3
