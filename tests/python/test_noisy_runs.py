"""Noisy expectations with models whose outcome is certain or known in distribution: errors
follow gate kinds, qubits and pairs, and Kraus operators are read in the documented order."""
import numpy as np
import pytest

import arvane
import tessel


def z_expectation(gates, model, qubit=0, shots=400):
    """<Z_qubit> of a fixed circuit under a noise model."""
    t = tessel.Tessel()
    for g in gates:
        t << g
    t.set_Param([1])
    return t(np.array([0.0])).expval_hamiltonian(arvane.Hamiltonian({f"Z{qubit}": 1.0}), shots, model)[0]


def test_errors_follow_gate_kinds_and_qubits():
    flip = arvane.bit_flip_error(1.0)
    m = arvane.NoiseModel()
    m.add_quantum_error(flip, ["X"], [1])
    assert z_expectation([arvane.X(0), arvane.I(1)], m, 0) == pytest.approx(-1.0)
    assert z_expectation([arvane.X(1)], m, 1) == pytest.approx(1.0)       # X then a certain flip
    m.add_quantum_error(flip, "X")                                         # now every qubit
    assert z_expectation([arvane.X(0)], m, 0) == pytest.approx(1.0)
    assert z_expectation([arvane.X(1)], m, 1) == pytest.approx(-1.0)      # two flips on qubit 1


def test_two_qubit_errors_on_pairs():
    m = arvane.NoiseModel()
    m.add_quantum_error(arvane.pauli_error({"XI": 1.0}), "CNOT", [(0, 1)])
    # CNOT(0, 1) on |00>: the error flips qubit 0 (the gate's first qubit).
    assert z_expectation([arvane.CNOT(0, 1)], m, 0) == pytest.approx(-1.0)
    # CNOT(1, 0) also acts on qubits 0 and 1 but was not asked for: no error, no failure.
    assert z_expectation([arvane.CNOT(1, 0)], m, 1) == pytest.approx(1.0)


def test_amplitude_damping_statistics():
    m = arvane.NoiseModel()
    m.add_quantum_error(arvane.amplitude_damping_error(0.3), "X")
    shots = 20000
    value = z_expectation([arvane.X(0)], m, 0, shots)
    p1 = 0.7
    # Eight standard deviations of the estimate: the clock-seeded draws never exceed that in
    # practice (about 1e-15), and damping ignored or doubled misses by far more.
    assert abs(value - (1 - 2 * p1)) < 8 * 2 * np.sqrt(p1 * (1 - p1) / shots)


def test_two_qubit_kraus_operator_order():
    # A certain X on the gate's first qubit, written with the first qubit as the high bit.
    x_first = np.kron(np.array([[0, 1], [1, 0]]), np.eye(2))
    m = arvane.NoiseModel()
    m.add_quantum_error(arvane.kraus_error([x_first]), "CZ")
    assert z_expectation([arvane.CZ(2, 0)], m, 2) == pytest.approx(-1.0)
    assert z_expectation([arvane.CZ(2, 0)], m, 0) == pytest.approx(1.0)
