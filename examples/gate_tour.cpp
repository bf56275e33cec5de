// A short tour of the gate model: builds a few gates and prints their qubits and matrices.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <complex>
#include <iostream>
#include <vector>

using namespace Arvane3;

namespace {

void print_qubits(const char *label, const std::vector<std::uint64_t> &qubits) {
    std::cout << label << " [";
    for (std::size_t k = 0; k < qubits.size(); ++k) std::cout << (k ? ", " : "") << qubits[k];
    std::cout << "]";
}

// Adding +0 turns negative zeros (from conjugation) into plain zeros for display.
Eigen::MatrixXcd tidy(const Eigen::MatrixXcd &m) { return m.array() + std::complex<double>(0.0, 0.0); }

void show(const QGate &gate) {
    std::cout << gate.name();
    print_qubits("  targets", gate.target_qubits());
    print_qubits("  controls", gate.control_qubits());
    std::cout << "  dagger " << (gate.is_dagger() ? "yes" : "no") << "\n";
    const Eigen::IOFormat fmt(4, 0, ", ", "\n", "    [", "]");
    std::cout << "  own order:\n" << tidy(gate.matrix(false)).format(fmt) << "\n";
    std::cout << "  ascending order, controls and dagger applied:\n" << tidy(gate.matrix(true)).format(fmt) << "\n\n";
}

} // namespace

int main() {
    show(H(0));
    show(RX(1, 1.5707963267948966));
    show(CNOT(1, 0));
    show(S(2).control(std::vector<std::uint64_t>{0}).dagger());
    return 0;
}
