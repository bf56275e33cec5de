"""The companion module's gates: factories, properties and matrices against hand-written truth."""
import cmath
import copy
import math

import numpy as np
import pytest

import arvane
import reference as ref


def test_gate_properties_and_repr():
    g = arvane.RX(3, 0.5)
    assert (g.name, g.gate_type, g.target_qubits, g.control_qubits) == ("RX", 14, [3], [])
    assert g.qubits == [3] and g.parameters == [0.5] and g.is_dagger is False
    assert repr(g) == "QGate(RX, targets=[3], parameters=[0.5])"
    c = arvane.H(2).control([5, 1])
    assert c.qubits == [5, 1, 2] and c.control_qubits == [5, 1]
    assert repr(c) == "QGate(H, targets=[2], controls=[5, 1])"
    with pytest.raises(AttributeError):
        g.name = "RY"


FIXED = [
    (arvane.I, ref.I2), (arvane.X, ref.X), (arvane.Y, ref.Y), (arvane.Z, ref.Z),
    (arvane.H, ref.H), (arvane.S, ref.S), (arvane.T, ref.T),
    (arvane.P0, np.diag([1, 0])), (arvane.P1, np.diag([0, 1])),
]


@pytest.mark.parametrize("factory,expected", FIXED)
def test_fixed_one_qubit_matrices(factory, expected):
    g = factory(0)
    assert g.target_qubits == [0] and g.parameters == []
    np.testing.assert_allclose(g.matrix(), expected, atol=1e-12)
    assert g.matrix().dtype == np.complex128


@pytest.mark.parametrize("name", ["RX", "RY", "RZ"])
def test_rotations_and_dagger(name):
    theta = 0.83
    g = getattr(arvane, name)(0, theta)
    np.testing.assert_allclose(g.matrix(), ref.ROTATIONS[name](theta), atol=1e-12)
    d = g.dagger()
    assert d.is_dagger and not g.is_dagger
    np.testing.assert_allclose(d.matrix(), ref.ROTATIONS[name](theta).conj().T, atol=1e-12)
    # The bare matrix ignores the dagger flag.
    np.testing.assert_allclose(d.matrix(expanded=False), ref.ROTATIONS[name](theta), atol=1e-12)


def test_phase_gates():
    for factory in (arvane.P, arvane.U1):
        np.testing.assert_allclose(factory(0, 0.4).matrix(), np.diag([1, cmath.exp(0.4j)]), atol=1e-12)


def test_cnot_in_both_qubit_orders():
    g = arvane.CNOT(0, 1)
    assert g.target_qubits == [0, 1] and g.control_qubits == []
    own = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    np.testing.assert_allclose(g.matrix(expanded=False), own, atol=0)
    # Ascending order, qubit 0 the least significant bit: control 0 flips qubit 1.
    np.testing.assert_allclose(g.matrix(), ref.controlled(2, [0], 1, ref.X), atol=0)


def test_controlled_gate_matrix_matches_dense_reference():
    g = arvane.RY(1, 1.1).control([0])
    np.testing.assert_allclose(g.matrix(), ref.controlled(2, [0], 1, ref.ry(1.1)), atol=1e-12)
    t = arvane.TOFFOLI(0, 1, 2)
    np.testing.assert_allclose(t.matrix(), ref.controlled(3, [0, 1], 2, ref.X), atol=1e-12)


@pytest.mark.parametrize("factory,args,kind", [
    (arvane.SWAP, (0, 1), 35), (arvane.ISWAP, (0, 1), 33), (arvane.SQISWAP, (0, 1), 34),
    (arvane.CZ, (0, 1), 25), (arvane.CP, (0, 1, 0.3), 27), (arvane.RXX, (0, 1, 0.3), 30),
    (arvane.RYY, (0, 1, 0.3), 29), (arvane.RZZ, (0, 1, 0.3), 31), (arvane.RZX, (0, 1, 0.3), 32),
    (arvane.CU, (0, 1, 0.1, 0.2, 0.3, 0.4), 26), (arvane.U2, (0, 0.1, 0.2), 19),
    (arvane.U3, (0, 0.1, 0.2, 0.3), 20), (arvane.U4, (0, 0.1, 0.2, 0.3, 0.4), 21),
    (arvane.RPHI, (0, 0.1, 0.2), 17), (arvane.X1, (0,), 6), (arvane.Y1, (0,), 7), (arvane.Z1, (0,), 8),
])
def test_kinds_are_unitary(factory, args, kind):
    g = factory(*args)
    assert g.gate_type == kind
    m = g.matrix()
    np.testing.assert_allclose(m @ m.conj().T, np.eye(m.shape[0]), atol=1e-12)


def test_swap_and_rzz_against_reference():
    np.testing.assert_allclose(arvane.SWAP(0, 1).matrix(), np.eye(4)[[0, 2, 1, 3]], atol=0)
    theta = 0.7
    zz = ref.pauli_matrix(2, "Z0 Z1")
    expected = math.cos(theta / 2) * np.eye(4) - 1j * math.sin(theta / 2) * zz
    np.testing.assert_allclose(arvane.RZZ(0, 1, theta).matrix(), expected, atol=1e-12)


def test_gates_are_values():
    g = arvane.RX(0, 0.5)
    c = copy.copy(g)
    d = g.control([1])
    assert g.control_qubits == [] and d.control_qubits == [1] and c.parameters == [0.5]


@pytest.mark.parametrize("bad", [-1, 1.0, None, "0"])
def test_qubit_arguments_refuse_non_indices(bad):
    with pytest.raises(TypeError):
        arvane.X(bad)


def test_same_control_and_target_is_refused():
    with pytest.raises(RuntimeError, match="You have set same control and target qubit 1"):
        arvane.H(1).control([0, 1])
