#include "Core/QuantumMachine/FusionScreen.h"

#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace Arvane3 {

namespace {

// The refusals of the simulator's gate handler and of the state's kernels depend on the gate's
// kind, parameters, matrix and on which of its qubits coincide, never on the qubit numbers
// themselves. A copy of the gate on small local qubits, run on a state of a few qubits, therefore
// fails exactly where the gate itself would. Controls other than those equal to a target only
// matter by being there, so one of them stands for all.
class GateCheck {
public:
    // False when no local copy of the gate can be built; throws what the unfused run throws.
    bool passes(const QGate &gate) {
        const auto targets = gate.target_qubits();
        std::vector<std::uint64_t> controls;
        bool other_control = false;
        for (auto c : gate.control_qubits()) {
            const bool on_target = std::find(targets.begin(), targets.end(), c) != targets.end();
            if (on_target || !other_control) controls.push_back(c);
            other_control = other_control || !on_target;
        }
        std::vector<std::uint64_t> used(targets);
        used.insert(used.end(), controls.begin(), controls.end());
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        auto local = [&](std::vector<std::uint64_t> qubits) {
            for (auto &q : qubits) q = std::uint64_t(std::lower_bound(used.begin(), used.end(), q) - used.begin());
            return qubits;
        };

        QGate copy;
        if (gate.gate_type() == GateType::ORACLE) {
            const Eigen::MatrixXcd stored = gate.matrix_not_expanded();
            const auto side = Eigen::Index(1) << std::min<std::size_t>(targets.size(), 62);
            if (targets.size() >= 32 || stored.rows() != side || stored.cols() != side) return false;
            copy = make_oracle_gate(local(targets), stored);
        } else {
            copy = QGate(GateType::I, local(targets), {}, {});
            copy.set_gate_type(gate.gate_type());
        }
        copy.set_control(local(controls));
        copy.set_parameters(gate.parameters());
        copy.set_dagger(gate.is_dagger());

        machine(std::max<std::size_t>(used.size(), 1)).process_gate(copy);
        return true;
    }

private:
    CPUQVM<double> &machine(std::size_t width) {
        auto &slot = machines[width];
        if (!slot) {
            slot = std::make_unique<CPUQVM<double>>();
            std::vector<std::complex<double>> zero(std::size_t(1) << width);
            zero[0] = 1.0;
            slot->set_init_state(zero);
        }
        return *slot;
    }

    std::map<std::size_t, std::unique_ptr<CPUQVM<double>>> machines;
};

// An oracle's or a projector's unitarity was judged when the gate was built (an accepted oracle
// applies a matrix unitary to rounding); any other kind's matrix comes from its angles.
bool is_unitary(const QGate &gate) {
    if (gate.gate_type() == GateType::ORACLE || is_projector(gate.gate_type())) return !gate.may_change_norm();
    const Eigen::MatrixXcd m = gate.matrix(false);
    return m.rows() == m.cols() && m.allFinite() && m.isUnitary(oracle_unitary_tolerance);
}

} // namespace

bool fusion_keeps_meaning(const QProg &program) {
    GateCheck check;
    for (const auto &gate : program.gate_operations(false)) {
        check_interrupt();
        const auto kind = gate_type_value(gate.gate_type());
        if (kind >= gate_type_value(GateType::BARRIER)) {
            // Skipped by the simulator; the fusion drops all of them but a gate of kind Measure.
            if (gate.gate_type() == GateType::Measure) return false;
            continue;
        }
        if (!check.passes(gate)) return false;
        if (!is_unitary(gate)) return false;
    }
    return true;
}

} // namespace Arvane3
