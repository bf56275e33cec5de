"""Noise of the companion module: the error builders and NoiseModel with their checks."""
import numpy as np
import pytest

import arvane
import tessel


def test_builders_and_their_checks():
    assert repr(arvane.bit_flip_error(0.1)) == "QuantumError(pauli, {'I': 0.9, 'X': 0.1})"
    assert repr(arvane.phase_flip_error(0.25)) == "QuantumError(pauli, {'I': 0.75, 'Z': 0.25})"
    assert repr(arvane.depolarizing_error(0.4)) == \
        "QuantumError(pauli, {'I': 0.7, 'X': 0.1, 'Y': 0.1, 'Z': 0.1})"
    assert arvane.pauli_error({"II": 0.5, "XZ": 0.5}).qubits == 2
    damping = arvane.amplitude_damping_error(0.3)
    assert (damping.qubits, damping.is_pauli) == (1, False)
    assert repr(arvane.phase_damping_error(0.2)) == "QuantumError(kraus, qubits=1, operators=2)"
    cnot = np.eye(4)[[0, 1, 3, 2]]
    assert arvane.kraus_error([np.sqrt(0.5) * np.eye(4), np.sqrt(0.5) * cnot]).qubits == 2


@pytest.mark.parametrize("make", [
    lambda: arvane.bit_flip_error(1.5), lambda: arvane.bit_flip_error(-0.1),
    lambda: arvane.depolarizing_error(float("nan")), lambda: arvane.amplitude_damping_error(2.0),
    lambda: arvane.pauli_error({}), lambda: arvane.pauli_error({"I": 0.5, "X": 0.4}),
    lambda: arvane.pauli_error({"I": 0.5, "XX": 0.5}), lambda: arvane.pauli_error({"A": 1.0}),
    lambda: arvane.pauli_error({"I": 1.5, "X": -0.5}), lambda: arvane.pauli_error({"XYZ": 1.0}),
    lambda: arvane.kraus_error([]), lambda: arvane.kraus_error([np.eye(2) * 0.9]),
    lambda: arvane.kraus_error([np.eye(2), np.eye(4)]), lambda: arvane.kraus_error([np.eye(3)]),
    # Entries that are not finite: a NaN compares false and would pass the completeness check.
    lambda: arvane.kraus_error([np.array([[np.nan, 0], [0, 1]]), np.zeros((2, 2))]),
    lambda: arvane.kraus_error([np.full((2, 2), np.nan)]),
    lambda: arvane.kraus_error([np.eye(2), np.array([[0, np.inf], [0, 0]])]),
    lambda: arvane.kraus_error([np.diag([1, 1j * np.inf])]),
    lambda: arvane.kraus_error([np.eye(4) * (1 + 0j), np.diag([0, 0, 0, complex(np.nan, 0)])]),
    lambda: arvane.amplitude_damping_error(float("nan")), lambda: arvane.phase_damping_error(float("inf")),
    lambda: arvane.pauli_error({"I": float("nan"), "X": 1.0}),
    # Operators whose K^dagger K overflows or underflows to zero, and weights whose product table on
    # two qubits would overflow or vanish: refused here as the native runs refuse them.
    lambda: arvane.kraus_error([np.eye(2) * 1e155]), lambda: arvane.kraus_error([np.eye(2) * 1e200]),
    lambda: arvane.kraus_error([np.array([[1e200, 0], [0, 0]])]), lambda: arvane.kraus_error([np.diag([1, 1e170])]),
    lambda: arvane.kraus_error([np.eye(2) * 1e-200]), lambda: arvane.kraus_error([np.eye(4) * 1e-170]),
    lambda: arvane.kraus_error([np.eye(2) * 1e160, np.eye(2)]),
    lambda: arvane.pauli_error({"I": 1e155, "X": 1e155}), lambda: arvane.pauli_error({"I": 1e-170, "X": 1e-170}),
    lambda: arvane.pauli_error({"I": 5e-324, "X": 0.0}),
])
def test_invalid_errors_raise_value_error(make):
    with pytest.raises(ValueError):
        make()


def test_non_finite_kraus_entries_are_named():
    with pytest.raises(ValueError, match=r"^Kraus operators must have finite entries \(no NaN or infinity\)$"):
        arvane.kraus_error([np.array([[np.nan, 0], [0, 1]]), np.zeros((2, 2))])


# The builders' refusals that the native runs share for models whose fields are set directly.
@pytest.mark.parametrize("make, message", [
    (lambda: arvane.pauli_error({"X": 0.0, "I": 0.0}), "the probabilities must add up to 1"),
    (lambda: arvane.pauli_error({"I": 0.5, "A": 0.5}), "invalid Pauli string 'A': letters are I, X, Y and Z"),
    (lambda: arvane.pauli_error({"XX": 0.5, "XB": 0.5}), "invalid Pauli string 'XB': letters are I, X, Y and Z"),
    (lambda: arvane.kraus_error([np.zeros((2, 2)), np.zeros((2, 2))]),
     "Kraus operators must be complete: the sum of K^dagger K must be the identity"),
    (lambda: arvane.kraus_error([np.zeros((4, 4))]),
     "Kraus operators must be complete: the sum of K^dagger K must be the identity"),
    (lambda: arvane.kraus_error([]), "a Kraus channel needs at least one operator"),
    (lambda: arvane.NoiseModel().add_readout_error([[1.0, 0.0], [0.0, 0.0]]),
     "each row of a readout matrix must add up to 1"),
    (lambda: arvane.NoiseModel().add_readout_error(np.eye(3).tolist(), 2),
     "a readout matrix is 2x2: row r holds the probabilities of reading 0 and 1 when the outcome is r"),
])
def test_refusals_shared_with_the_runs(make, message):
    with pytest.raises(ValueError) as refused:
        make()
    assert str(refused.value) == message


def test_noise_model_checks_leave_the_model_unchanged():
    m = arvane.NoiseModel()
    assert not m.is_enabled()
    with pytest.raises(ValueError, match="unknown gate name 'FOO'"):
        m.add_quantum_error(arvane.bit_flip_error(0.1), ["X", "FOO"])
    with pytest.raises(ValueError, match="cannot carry quantum errors"):
        m.add_quantum_error(arvane.bit_flip_error(0.1), "TOFFOLI")
    with pytest.raises(ValueError, match="one-qubit error"):
        m.add_quantum_error(arvane.pauli_error({"XX": 1.0}), "H")
    with pytest.raises(ValueError, match="two-qubit error"):
        m.add_quantum_error(arvane.amplitude_damping_error(0.1), "CNOT")
    with pytest.raises(TypeError, match="pairs"):
        m.add_quantum_error(arvane.bit_flip_error(0.1), "CNOT", [0, 1])
    with pytest.raises(TypeError):
        m.add_quantum_error(arvane.bit_flip_error(0.1), "X", [(0, 1)])
    with pytest.raises(ValueError, match="must not be empty"):
        m.add_quantum_error(arvane.bit_flip_error(0.1), "X", [])
    with pytest.raises(ValueError):
        m.add_readout_error([[0.9, 0.2], [0.0, 1.0]])
    with pytest.raises(ValueError):
        m.add_readout_error([[1.0, 0.0]], 0)
    assert not m.is_enabled()
    m.add_readout_error([[1.0, 0.0], [0.1, 0.9]])
    assert m.is_enabled()

@pytest.mark.parametrize("qubits", [[64], [2**63], [10**30], [0, 64], [-1], [2**63 - 1]])
def test_qubits_outside_every_state_are_refused(qubits):
    m = arvane.NoiseModel()
    bad = next(q for q in qubits if not 0 <= q < 64)
    with pytest.raises(ValueError, match=f"^qubit {str(bad)[:40]}.* is out of range: a state holds qubits 0 to 63$"):
        m.add_quantum_error(arvane.bit_flip_error(0.1), "H", qubits)
    with pytest.raises(ValueError, match=f"is out of range: a state holds qubits 0 to 63$"):
        m.add_quantum_error(arvane.pauli_error({"XX": 1.0}), "CNOT", [(0, bad)])
    assert not m.is_enabled()
    m.add_quantum_error(arvane.bit_flip_error(0.1), "H", [63])
    m.add_quantum_error(arvane.pauli_error({"XX": 1.0}), "CNOT", [(63, 0)])
    assert m.is_enabled()


@pytest.mark.parametrize("qubit", [64, 2**63, 10**30, -2, -2**63 - 1])
def test_readout_qubits_outside_every_state_are_refused(qubit):
    m = arvane.NoiseModel()
    with pytest.raises(ValueError, match="^qubit must be -1 \\(every qubit\\) or a qubit index from 0 to 63; "):
        m.add_readout_error([[0.9, 0.1], [0.1, 0.9]], qubit)
    assert not m.is_enabled()
    for ok in (-1, 0, 63, np.int64(5)):
        m.add_readout_error([[0.9, 0.1], [0.1, 0.9]], ok)
    with pytest.raises(TypeError):
        m.add_readout_error([[0.9, 0.1], [0.1, 0.9]], 1.0)


def test_huge_gate_kinds_are_unknown():
    with pytest.raises(ValueError, match="^unknown gate kind 9223372036854775808$"):
        arvane.NoiseModel().add_quantum_error(arvane.bit_flip_error(0.1), 2**63)
