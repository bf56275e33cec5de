"""End-to-end gradients and expectations against the NumPy reference simulator of reference.py:
expectations to 1e-10, adjoint gradients against central finite differences of the reference."""
import numpy as np
import pytest

import arvane
import reference as ref
import tessel

ADJ = tessel.ADJOINT_DIFF


def random_program(n, layers, rng):
    """A layered program as a list of operations. Angles are ("x", i) for parameter element i,
    ("lin", i, a, b) for a*x_i + b, or ("prod", i, j) for x_i * x_j."""
    ops = []
    size = layers * n
    for layer in range(layers):
        for q in range(n):
            axis = rng.choice(["RX", "RY", "RZ"])
            kind = rng.integers(3)
            i = layer * n + q
            angle = ("x", i) if kind == 0 else ("lin", i, 2.0, 0.5) if kind == 1 else ("prod", i, (i + 1) % size)
            ops.append(("rot", axis, q, angle))
        for q in range(n - 1):
            ops.append(("fixed", rng.choice(["CNOT", "CZ", "H"]), q, q + 1))
        c, t = rng.choice(n, size=2, replace=False)
        ops.append(("crot", rng.choice(["RX", "RY", "RZ"]), int(c), int(t), ("x", int(rng.integers(size)))))
    return ops, size


def angle_value(angle, x):
    if angle[0] == "x":
        return x[angle[1]]
    if angle[0] == "lin":
        return angle[2] * x[angle[1]] + angle[3]
    return x[angle[1]] * x[angle[2]]


def angle_expression(angle, p):
    if angle[0] == "x":
        return p[angle[1]]
    if angle[0] == "lin":
        return angle[2] * p[angle[1]] + angle[3]
    return p[angle[1]] * p[angle[2]]


def build_tessel(ops, size):
    t = tessel.Tessel()
    t.set_Param([size])
    p = [t.Param([i]) for i in range(size)]
    for op in ops:
        if op[0] == "rot":
            t << getattr(arvane, "V" + op[1])(op[2], angle_expression(op[3], p))
        elif op[0] == "crot":
            t << getattr(arvane, "VC" + op[1])(op[2], op[3], angle_expression(op[4], p))
        elif op[1] == "H":
            t << arvane.H(op[2])
        else:
            t << getattr(arvane, op[1])(op[2], op[3])
    return t


def reference_state(ops, n, x):
    psi = ref.zero_state(n)
    for op in ops:
        if op[0] == "rot":
            u = ref.operator_on(n, {op[2]: ref.ROTATIONS[op[1]](angle_value(op[3], x))})
        elif op[0] == "crot":
            u = ref.controlled(n, [op[2]], op[3], ref.ROTATIONS[op[1]](angle_value(op[4], x)))
        elif op[1] == "H":
            u = ref.operator_on(n, {op[2]: ref.H})
        elif op[1] == "CNOT":
            u = ref.controlled(n, [op[2]], op[3], ref.X)
        else:
            u = ref.controlled(n, [op[2]], op[3], ref.Z)
        psi = u @ psi
    return psi


TERMS = {"Z0": 0.7, "X1": -0.4, "Y2": 0.3, "Z0 Z1": 0.5, "X0 Y1 Z2": -0.25, "Y0 Y2": 0.6, "": 0.125}


@pytest.mark.parametrize("seed,n,layers", [(1, 3, 2), (2, 3, 3), (3, 4, 2)])
def test_gradients_match_finite_differences_of_the_reference(seed, n, layers):
    rng = np.random.default_rng(seed)
    ops, size = random_program(n, layers, rng)
    terms = {w: c for w, c in TERMS.items() if all(int(tok[1:]) < n for tok in w.split())}
    h_matrix = ref.observable_matrix(n, terms)
    t = build_tessel(ops, size)
    h = arvane.Hamiltonian(terms)
    x = rng.uniform(-np.pi, np.pi, size)

    def energy(v):
        return ref.expectation(reference_state(ops, n, v), h_matrix)

    step = 1e-5
    expected = np.array([(energy(x + step * e) - energy(x - step * e)) / (2 * step) for e in np.eye(size)])
    both = t.get_gradients_and_expectation(x, h, ADJ)
    assert both.expectation_val() == pytest.approx(energy(x), abs=1e-10)
    np.testing.assert_allclose(both.gradients(), expected, atol=1e-6)
    np.testing.assert_allclose(t.get_gradients(x, h, ADJ).gradients(), both.gradients(), atol=1e-12)
    assert t(x).expval_hamiltonian(h)[0] == pytest.approx(energy(x), abs=1e-10)


def test_group_forms_equal_single_calls():
    rng = np.random.default_rng(5)
    ops, size = random_program(3, 2, rng)
    t = build_tessel(ops, size)
    h = arvane.Hamiltonian({"Z0 Z1": 1.0, "X2": 0.5})
    sets = rng.uniform(-1, 1, (3, size))
    grads = t.get_gradients(sets.ravel(), h, 3, ADJ)
    both = t.get_gradients_and_expectation(sets.ravel(), h, 3, ADJ)
    assert len(grads) == len(both) == 3
    for k in range(3):
        single = t.get_gradients_and_expectation(sets[k], h, ADJ)
        np.testing.assert_allclose(grads.at(k).gradients(), single.gradients(), atol=1e-13)
        e, g = both.data()[k]
        assert e == pytest.approx(single.expectation_val(), abs=1e-13)
        np.testing.assert_allclose(g, single.gradients(), atol=1e-13)


def test_batch_expectations_against_the_reference():
    rng = np.random.default_rng(9)
    ops, size = random_program(3, 2, rng)
    t = build_tessel(ops, size)
    terms = {"Z0": 1.0, "X1 X2": -0.5, "Y0 Z2": 0.25, "": 0.5}
    h_matrix = ref.observable_matrix(3, terms)
    sets = rng.uniform(-1, 1, (2, 3, size))
    r = t(sets)
    values = r.expval_hamiltonian(arvane.Hamiltonian(terms))
    expected = [ref.expectation(reference_state(ops, 3, v), h_matrix) for v in sets.reshape(6, size)]
    np.testing.assert_allclose(values, expected, atol=1e-10)
    for i in range(2):
        for j in range(3):
            assert r.expval_at([i, j]) == values[3 * i + j]
    assert r.expval_hamiltonian(arvane.Hamiltonian(terms), [1, 2]) == pytest.approx(expected[5], abs=1e-10)
    # The real parts of a Pauli operator's coefficients count.
    p = arvane.PauliOperator({w: c + 0.5j for w, c in terms.items()})
    np.testing.assert_allclose(r.expval_pauli_operator(p), expected, atol=1e-10)
    assert r.expval_pauli_operator(p, [0, 1], 2, "CPU") == pytest.approx(expected[1], abs=1e-10)


@pytest.mark.parametrize("prep,expected_grad", [(True, lambda th: -np.sin(th)), (False, lambda th: 0.0)])
def test_controlled_rotation_gradient(prep, expected_grad):
    t = tessel.Tessel()
    t.set_Param([1])
    if prep:
        t << arvane.X(0)
    t << arvane.VCRX(0, 1, t.Param([0]))
    r = t.get_gradients(np.array([0.4]), arvane.Hamiltonian({"Z1": 1.0}), ADJ)
    assert r.at(0) == pytest.approx(expected_grad(0.4), abs=1e-12)


@pytest.mark.parametrize("after", [True, False])
def test_non_unitary_gate_after_a_rotation_is_refused(after):
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.H(0)
    if not after:
        t << arvane.P0(1)
    t << arvane.VRX(0, t.Param([0]))
    if after:
        t << arvane.P0(1)
    h = arvane.Hamiltonian({"X0": 1.0})
    x = np.array([0.4])
    if after:
        with pytest.raises(RuntimeError, match=r"^Tessel : gradients cannot pass through a non-unitary gate \(P0\)\.$"):
            t.get_gradients(x, h, ADJ)
    else:
        # H then RX about X leaves <X0> = 1 whatever the angle.
        assert t.get_gradients(x, h, ADJ).at(0) == pytest.approx(0.0, abs=1e-12)


NAN, INF = float("nan"), float("inf")
FIXED_GATES_NOT_NUMBERS = {
    "RX nan": lambda: arvane.RX(1, NAN),
    "RZ inf": lambda: arvane.RZ(0, INF),
    "RY -inf": lambda: arvane.RY(0, -INF),
    "U3 nan": lambda: arvane.U3(1, NAN, 0.0, 0.0),
    "CP -inf": lambda: arvane.CP(0, 1, -INF),
    "controlled RZ nan": lambda: arvane.RZ(1, NAN).control([0]),
}


@pytest.mark.parametrize("where", ["first", "between", "last"])
@pytest.mark.parametrize("gate", list(FIXED_GATES_NOT_NUMBERS))
def test_a_fixed_angle_that_is_not_a_number_gives_nan_gradients(gate, where):
    # As a variational angle that is not a number does: every gradient and the expectation NaN,
    # in the single and the group forms, never "non-unitary".
    t = tessel.Tessel()
    t.set_Param([2])
    if where == "first":
        t << FIXED_GATES_NOT_NUMBERS[gate]()
    t << arvane.H(0) << arvane.VRY(0, t.Param([0]))
    if where == "between":
        t << FIXED_GATES_NOT_NUMBERS[gate]()
    t << arvane.VCRX(0, 1, 2.0 * t.Param([1]) + 0.5)
    if where == "last":
        t << FIXED_GATES_NOT_NUMBERS[gate]()
    h = arvane.Hamiltonian({"Z0 Z1": 0.5, "X1": -1.0, "": 0.3})
    x = np.array([0.1, 0.2])
    assert np.isnan(t.get_gradients(x, h, ADJ).gradients()).all()
    both = t.get_gradients_and_expectation(x, h, ADJ)
    assert np.isnan(both.expectation_val())
    assert np.isnan(both.gradients()).all()
    sets = np.array([[0.1, 0.2], [0.3, -0.4]])
    assert all(np.isnan(t.get_gradients(sets.ravel(), h, 2, ADJ).at(k).gradients()).all() for k in range(2))
    for e, g in t.get_gradients_and_expectation(sets.ravel(), h, 2, ADJ).data():
        assert np.isnan(e) and np.isnan(g).all()
    assert np.isnan(t(x).expval_hamiltonian(h)[0])


P0 = np.diag([1, 0]).astype(complex)


def test_expectation_after_a_projector_reads_the_state_as_it_is():
    # H and P0 on qubit 1 before the rotations leave a state of squared norm 1/2: every term, the
    # identity term included, is taken on that state, as <psi|H|psi> with the dense matrices.
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.H(1) << arvane.P0(1) << arvane.H(0)
    t << arvane.VRY(0, t.Param([0])) << arvane.VCRX(0, 1, t.Param([1])) << arvane.VRZ(1, t.Param([0]))
    terms = {"": 1.0, "Z0": 0.5, "Z1": -0.75, "X0 Y1": 0.3, "Y0": -0.2}

    def state(x):
        psi = ref.operator_on(2, {1: ref.H}) @ ref.zero_state(2)
        psi = ref.operator_on(2, {1: P0}) @ psi
        psi = ref.operator_on(2, {0: ref.H}) @ psi
        psi = ref.operator_on(2, {0: ref.ry(x[0])}) @ psi
        psi = ref.controlled(2, [0], 1, ref.rx(x[1])) @ psi
        return ref.operator_on(2, {1: ref.rz(x[0])}) @ psi

    h_matrix = ref.observable_matrix(2, terms)
    energy = lambda v: ref.expectation(state(v), h_matrix)
    x = np.array([0.7, -1.3])
    assert np.vdot(state(x), state(x)).real == pytest.approx(0.5)
    h = arvane.Hamiltonian(terms)
    r = t(x)
    assert r.expval_hamiltonian(h)[0] == pytest.approx(energy(x), abs=1e-12)
    assert r.expval_pauli_operator(arvane.PauliOperator(terms))[0] == pytest.approx(energy(x), abs=1e-12)
    # Only the identity term: its coefficient times the squared norm, not the coefficient.
    assert r.expval_hamiltonian(arvane.Hamiltonian({"": 2.0}))[0] == pytest.approx(1.0, abs=1e-12)
    both = t.get_gradients_and_expectation(x, h, ADJ)
    assert both.expectation_val() == pytest.approx(energy(x), abs=1e-12)
    step = 1e-5
    expected = [(energy(x + step * e) - energy(x - step * e)) / (2 * step) for e in np.eye(2)]
    np.testing.assert_allclose(both.gradients(), expected, atol=1e-7)


def test_terms_on_qubits_the_circuit_never_touches():
    # A 3-qubit circuit, terms on qubits up to 5 and on 63: the untouched qubits stay |0>, so the
    # values are those of the same circuit on 6 qubits (qubit 63 only ever carries Z, read as 1).
    rng = np.random.default_rng(17)
    ops, size = random_program(3, 2, rng)
    t = build_tessel(ops, size)
    terms = {"Z3": 0.4, "X0 Z4": -0.6, "Y1 X5": 0.9, "Z0 Z2 Z5": 0.35, "X2 Y4": -1.1, "Y0 Z1": 0.5, "": 0.2}
    far = {"Z1 Z63": 0.8}
    h_matrix = ref.observable_matrix(6, {**terms, "Z1": 0.8})
    energy = lambda v: ref.expectation(reference_state(ops, 6, v), h_matrix)
    h = arvane.Hamiltonian({**terms, **far})
    x = rng.uniform(-np.pi, np.pi, size)
    both = t.get_gradients_and_expectation(x, h, ADJ)
    assert both.expectation_val() == pytest.approx(energy(x), abs=1e-10)
    step = 1e-5
    expected = [(energy(x + step * e) - energy(x - step * e)) / (2 * step) for e in np.eye(size)]
    np.testing.assert_allclose(both.gradients(), expected, atol=1e-6)
    np.testing.assert_allclose(t.get_gradients(x, h, ADJ).gradients(), both.gradients(), atol=1e-12)
    r = t(x)
    assert r.expval_hamiltonian(h)[0] == pytest.approx(energy(x), abs=1e-10)
    p = arvane.PauliOperator({w: c - 0.25j for w, c in {**terms, **far}.items()})
    assert r.expval_pauli_operator(p)[0] == pytest.approx(energy(x), abs=1e-10)


@pytest.mark.parametrize("matrix", [np.array([[0.7071068, 0.7071068], [0.7071068, -0.7071068]]),
                                    np.array([[0.0, 1.0], [1.0, 0.0]]) * (1 + 4e-7)],
                         ids=["Hadamard to seven digits", "X times 1 + 4e-7"])
def test_gradients_pass_an_oracle_the_gate_model_accepts_as_unitary(matrix):
    # Oracle accepts a matrix unitary to 1e-6: the gradient walk undoes it as the unitary it
    # stands for, in the single and the group forms, to within how far it is from unitary.
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0])) << arvane.Oracle([0], matrix) << arvane.CNOT(0, 1)
    t << arvane.Oracle([1], matrix).control([0]) << arvane.VRX(1, t.Param([1]))
    h = arvane.Hamiltonian({"Z0 Z1": 1.0, "X1": 0.5, "Z0": -0.3})
    x = np.array([0.3, -0.8])

    def energy(v):
        return t(np.array(v)).expval_hamiltonian(h)[0]

    expect_adjoint_gradients(t, h, x, energy, step=1e-4, atol=1e-5)


def expect_adjoint_gradients(t, h, x, energy, step, atol):
    """The adjoint gradients of `t` at x against central differences of `energy`, and the
    expectation against `energy` itself, in the single form; the group form as the single."""
    expected = [(energy(x + step * e) - energy(x - step * e)) / (2 * step) for e in np.eye(len(x))]
    single = t.get_gradients_and_expectation(x, h, ADJ)
    assert single.expectation_val() == pytest.approx(energy(x), abs=1e-12)
    np.testing.assert_allclose(single.gradients(), expected, atol=atol)
    group = t.get_gradients(np.concatenate([x, -x]), h, 2, ADJ)
    np.testing.assert_allclose(group.at(0).gradients(), single.gradients(), atol=1e-13)


def test_gradients_through_a_thousand_accepted_oracles_are_exact():
    # Each oracle is a unitary scaled by 1 - 4.9e-7 (accepted, 9.8e-7 from unitary on the squared
    # norm); it applies the unitary, so the gradients are those of the dense reference with the
    # unitary 1000 times, however many oracles there are.
    u = ref.rz(0.01) @ ref.ry(0.02)
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0]))
    for _ in range(1000):
        t << arvane.Oracle([0], u * (1 - 4.9e-7))
    t << arvane.VRX(0, t.Param([1]))
    terms = {"Z0": 1.0, "X0": 0.5}
    h = arvane.Hamiltonian(terms)
    chain = np.linalg.matrix_power(u, 1000)

    def energy(v):
        psi = ref.rx(v[1]) @ chain @ ref.ry(v[0]) @ ref.zero_state(1)
        return ref.expectation(psi, ref.observable_matrix(1, terms))

    expect_adjoint_gradients(t, h, np.array([0.3, -0.8]), energy, step=1e-6, atol=1e-9)


def rounding_bound(n, gates, weight):
    """How far rounding may take a noiseless expectation or adjoint gradient on n qubits from its
    exact value, after `gates` gate applications, for an observable whose |coefficients| add up to
    `weight`. Each value is a sum over the state of one term an amplitude (or a pair of them), whose
    magnitudes add up to at most `weight` (a Pauli string's to the squared norm, 1; a gradient's to
    2 |H psi| |d psi|, with |d psi| = 1/2 for a rotation). Added one after another, 2^n terms are
    off by at most 2^n u (u = 2^-53) times that; a sum in parts (as many as half the OpenMP
    threads) only shortens the chains of additions, so the bound of one part holds on any number
    of threads. Each gate rounds the state by at most about 128 u in norm (a fused block of four
    qubits adds sixteen products to an amplitude), which moves a value by at most twice that."""
    u = np.finfo(float).eps / 2
    return weight * u * (2.0**n + 2 * 128 * gates)


@pytest.mark.parametrize("n", [17, 18])
@pytest.mark.parametrize("copies", [1, 3, 20])
def test_accepted_oracles_at_seventeen_and_eighteen_qubits(n, copies):
    # VRY(0, p), H on every qubit, then oracles diag(1, sqrt(1 + 0.9e-6)) on the last qubit and
    # forty controlled Hadamards typed to seven digits on (0, 1). From 18 qubits the program is
    # rewritten and fused into blocks; the value is the same: <X0> = sin p, <X1> = <X_last> = 1.
    # Applied as typed, the oracles would move it by 1e-7 or more; what is left is rounding, which
    # grows with the state (rounding_bound): terms of one size and sign, as here, round alike, and
    # a sum of one part (one to three OpenMP threads) is off by 1.6e-12 at 17 qubits, 3.2e-12 at 18.
    # The adjoint pass walks every gate back on two states.
    typed = np.array([[0.7071068, 0.7071068], [0.7071068, -0.7071068]])
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0]))
    for q in range(n):
        t << arvane.H(q)
    for _ in range(copies):
        t << arvane.Oracle([n - 1], np.diag([1.0, np.sqrt(1 + 0.9e-6)]))
    for _ in range(40):
        t << arvane.Oracle([1], typed).control([0])
    h = arvane.Hamiltonian({"Z0": 1.0, "X1": 0.5, f"X{n - 1}": 0.25})
    p = 0.9
    r = t(np.array([p]))
    gates = 1 + n + copies + 40
    assert r.expval_hamiltonian(h)[0] == pytest.approx(np.sin(p) + 0.75, abs=rounding_bound(n, gates, 1.75))
    both = t.get_gradients_and_expectation(np.array([p]), h, ADJ)
    adjoint = rounding_bound(n, 3 * gates, 1.75)
    assert both.expectation_val() == pytest.approx(np.sin(p) + 0.75, abs=adjoint)
    np.testing.assert_allclose(both.gradients(), [np.cos(p)], atol=adjoint)

