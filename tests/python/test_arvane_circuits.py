"""QCircuit and Oracle of the companion module."""
import copy

import numpy as np
import pytest

import arvane
import reference as ref


def describe(gates):
    return [(g.name, g.qubits, g.is_dagger) for g in gates]


def test_insertion_flattening_and_len():
    c = arvane.QCircuit()
    assert (c << arvane.H(0)) is c
    inner = arvane.QCircuit() << arvane.X(2) << arvane.CNOT(2, 1)
    c << inner << arvane.RZ(1, 0.5)
    assert len(c) == 4
    assert describe(c.gate_operations()) == [("H", [0], False), ("X", [2], False), ("CNOT", [2, 1], False),
                                             ("RZ", [1], False)]
    assert sorted(c.qubits()) == [0, 1, 2]
    with pytest.raises(TypeError):
        c << 5


def test_dagger_and_control_make_new_circuits():
    c = arvane.QCircuit() << arvane.H(0) << arvane.RX(1, 0.5)
    d = c.dagger()
    assert describe(d.gate_operations()) == [("RX", [1], True), ("H", [0], True)]
    assert describe(c.gate_operations()) == [("H", [0], False), ("RX", [1], False)]
    k = c.control([3])
    assert [g.control_qubits for g in k.gate_operations()] == [[3], [3]]
    assert [g.control_qubits for g in c.gate_operations()] == [[], []]


def test_copies_are_independent():
    c = arvane.QCircuit() << arvane.H(0)
    for other in (copy.copy(c), copy.deepcopy(c), arvane.QCircuit() << c):
        other << arvane.X(1)
        assert len(c) == 1 and len(other) == 2


def test_oracle():
    u = np.kron(ref.H, ref.rx(0.3))
    g = arvane.Oracle([4, 2], u)
    assert (g.name, g.gate_type, g.target_qubits) == ("ORACLE", 36, [4, 2])
    np.testing.assert_allclose(g.matrix(expanded=False), u, atol=0)
    with pytest.raises(ValueError) as refused:
        arvane.Oracle([0], np.ones((2, 2)))
    assert str(refused.value) == ("Non-unitary matrix for QOracle-gate. M^dagger M differs from the identity by 2 "
                                  "(its largest entry of M^dagger M - I, relative on the diagonal); the tolerance "
                                  "is 1e-06.")
    with pytest.raises(ValueError) as refused:
        arvane.Oracle([0], np.diag([1.0, np.sqrt(1 + 4e-6)]))
    assert str(refused.value).startswith("Non-unitary matrix for QOracle-gate. M^dagger M differs from the "
                                         "identity by 4e-06 ")
    with pytest.raises(ValueError) as refused:
        arvane.Oracle([], np.array([[1j]]))
    assert str(refused.value) == "Oracle needs at least one qubit: a gate on no qubits has nothing to act on."
    with pytest.raises(ValueError, match="^Error: QOracle matrix size"):
        arvane.Oracle([0], np.eye(4))
    with pytest.raises(ValueError, match="the QOracle qubit_vector has duplicate members"):
        arvane.Oracle([3, 1, 3], np.eye(8))
    with pytest.raises(ValueError, match="two-dimensional"):
        arvane.Oracle([0], np.ones(2))


@pytest.mark.parametrize("qubits, matrix, message", [
    # The size refusal keeps its fixed text first and names the sizes.
    ([0, 1], np.eye(2), "Error: QOracle matrix size: 2 qubits need a 4 x 4 matrix, given 2 x 2"),
    ([0], np.eye(4), "Error: QOracle matrix size: 1 qubit needs a 2 x 2 matrix, given 4 x 4"),
    ([0, 1, 2], np.eye(4), "Error: QOracle matrix size: 3 qubits need an 8 x 8 matrix, given 4 x 4"),
    # A column with (nearly) no norm is named rather than given an infinite figure.
    ([0], np.diag([1.0, 0.0]), "Non-unitary matrix for QOracle-gate. Column 1 of the matrix has (nearly) no norm: "
                               "its squared norm is 0."),
    ([0], np.diag([1e-170, 1.0]), "Non-unitary matrix for QOracle-gate. Column 0 of the matrix has (nearly) no norm: "
                                  "its squared norm is 0."),
    # So is a column whose squared norm overflows.
    ([0], np.diag([1.0, 1e155]), "Non-unitary matrix for QOracle-gate. Column 1 of the matrix is too large: its "
                                 "squared norm overflows."),
    ([0], np.full((2, 2), 1e200), "Non-unitary matrix for QOracle-gate. Column 0 of the matrix is too large: its "
                                  "squared norm overflows."),
    # Columns that overlap by 1.001e-6, just above the tolerance, read above it.
    ([0], np.array([[1.0, 1.001e-6], [0.0, 1.0]]), "Non-unitary matrix for QOracle-gate. M^dagger M differs from the "
     "identity by 1.001e-06 (its largest entry of M^dagger M - I, relative on the diagonal); the tolerance is 1e-06."),
])
def test_oracle_refusals_are_value_errors_that_say_what_is_wrong(qubits, matrix, message):
    with pytest.raises(ValueError) as refused:
        arvane.Oracle(qubits, matrix)
    assert str(refused.value) == message


def test_an_oracle_unitary_to_the_tolerance_gives_back_its_matrix_and_applies_the_nearest_unitary():
    import tessel

    typed = np.array([[0.7071068, 0.7071068], [0.7071068, -0.7071068]])
    g = arvane.Oracle([0], typed)
    np.testing.assert_array_equal(g.matrix(expanded=False), typed)
    np.testing.assert_array_equal(g.control([1]).matrix(), ref.controlled(2, [1], 0, typed))
    # The state it makes is that of the exact Hadamard: <X0> is 1 to rounding, where the matrix as
    # given would make it 2 * 0.7071068^2 = 1.00000016.
    t = tessel.Tessel()
    t.set_Param([1])
    t << g << arvane.VRZ(1, t.Param([0]))
    value = t(np.array([0.0])).expval_hamiltonian(arvane.Hamiltonian({"X0": 1.0}))[0]
    assert value == pytest.approx(1.0, abs=1e-13)


@pytest.mark.parametrize("qubits", [[1, 0], [0, 2], [2, 0, 1], [1, 2, 0]])
def test_oracle_runs_with_the_first_listed_qubit_as_the_lowest_bit(qubits):
    # A permutation oracle moves basis state |k> to |perm[k]>; reading every outcome back
    # through <Z_q> pins which qubit carries which bit of the matrix index.
    import tessel

    n, k = 3, len(qubits)
    perm = np.roll(np.arange(2 ** k), 1)
    u = np.zeros((2 ** k, 2 ** k))
    u[perm, np.arange(2 ** k)] = 1
    for start in range(2 ** n):
        t = tessel.Tessel()
        t.set_Param([1])
        for q in range(n):
            t << (arvane.X(q) if (start >> q) & 1 else arvane.I(q))
        t << arvane.Oracle(qubits, u) << arvane.VRZ(0, t.Param([0]))
        result = t(np.zeros(1))
        local = sum(((start >> q) & 1) << j for j, q in enumerate(qubits))
        moved = perm[local]
        expected = start
        for j, q in enumerate(qubits):
            expected = (expected & ~(1 << q)) | (((moved >> j) & 1) << q)
        for q in range(n):
            z = result.expval_hamiltonian(arvane.Hamiltonian({f"Z{q}": 1.0}))[0]
            assert z == pytest.approx(1 - 2 * ((expected >> q) & 1))
    assert "first listed qubit is the least significant bit" in arvane.Oracle.__doc__


def test_nesting_is_bounded_and_works_up_to_the_bound():
    """A nest at the bound (1000 levels) is flattened, evaluated and differentiated; one level
    more is refused with a clear error instead of overflowing the stack."""
    import tessel
    nest = arvane.QCircuit()
    nest << arvane.H(0) << arvane.CNOT(0, 1)
    for _ in range(999):
        parent = arvane.QCircuit()
        parent << nest
        nest = parent
    assert len(nest) == 2 and nest.qubits() == [0, 1]
    t = tessel.Tessel()
    t.set_Param([1])
    t << nest << arvane.VRY(1, t.Param([0]))
    zz = arvane.Hamiltonian({"Z0 Z1": 1.0})
    assert t(np.array([0.4])).expval_hamiltonian(zz)[0] == pytest.approx(np.cos(0.4), abs=1e-12)
    assert t.get_gradients(np.array([0.4]), zz, tessel.ADJOINT_DIFF).gradients()[0] == pytest.approx(
        -np.sin(0.4), abs=1e-12)
    outer = arvane.QCircuit()
    with pytest.raises(RuntimeError, match="^QCircuit : circuits can be nested at most 1000 levels deep; "
                                           "appending this circuit would nest 1001 levels.$"):
        outer << nest
    assert len(outer) == 0
