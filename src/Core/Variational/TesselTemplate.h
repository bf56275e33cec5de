#pragma once
// The circuit template of a variational circuit: its ordered gates (fixed and variational
// alike) with the one Parameter that its variational gates use.
//
// For the data bound to the Parameter the template builds a concrete QCircuit, forwards or as
// its inverse, and it prints itself as the ansatz text.
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Arvane3 {

class TesselTemplate {
public:
    TesselTemplate() = default;

    /// Appends a fixed gate.
    void append(const QGate &gate);
    /// Appends each gate of the flattened circuit as a fixed gate.
    void append(const QCircuit &circuit);
    /// Appends a copy of the gate. A variational gate must be on the template's Parameter; a
    /// template without one adopts the gate's and locks it.
    void append(VariationalQuantumGate gate);
    /// Appends a copy of each gate of `other` (which may be this template).
    void append(const TesselTemplate &other);

    /// Fixes the Parameter; refused while locked.
    void set_parameter(std::shared_ptr<Parameter> parameter);
    /// Drops the gates and the Parameter and clears both flags.
    void reset();

    std::size_t size() const { return m_gates.size(); }
    bool has_variational_gates() const { return m_has_variational; }
    bool is_locked() const { return m_locked; }
    std::shared_ptr<Parameter> parameter() const { return m_parameter; }
    const std::vector<VariationalQuantumGate> &gates() const { return m_gates; }

    /// Empties `out`, then appends the evaluated gates (see append_to_circuit).
    void build_circuit(QCircuit &out, bool reverse_dagger) const;
    /// Appends the evaluated gates to `out`: in order, or with `reverse_dagger` from last to
    /// first with each dagger flag toggled (the inverse circuit).
    void append_to_circuit(QCircuit &out, bool reverse_dagger) const;

    /// The ansatz text of every gate, angles with eight decimals.
    std::string display() const;
    /// The ansatz text of one gate, constant angles with `precision` decimals.
    static std::string display_ansatz_text(const VariationalQuantumGate &gate, int precision);

private:
    std::vector<VariationalQuantumGate> m_gates;
    std::shared_ptr<Parameter> m_parameter;
    bool m_locked = false;
    bool m_has_variational = false;
};

} // namespace Arvane3
