"""Noisy expectations with models whose outcome is certain or known in distribution: errors
follow gate kinds, qubits and pairs, and Kraus operators are read in the documented order."""
import os
import subprocess
import sys

import numpy as np
import pytest

import arvane
import reference as ref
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


def test_one_kraus_operator_complete_to_the_builders_tolerance_keeps_every_shot():
    # The builder takes operators as complete when every entry of the sum of K^dagger K lies within
    # 1e-8 of the identity's. One such operator alone may raise or lower the norm of a state by up
    # to four times that on two qubits (here |++>, along which every entry of K^dagger K - I adds
    # up): it is refused by no run, and no shot is lost to it.
    deviation = 0.99e-8
    raised = np.eye(4) + deviation * np.ones((4, 4))
    values, vectors = np.linalg.eigh(raised)
    root = vectors @ np.diag(np.sqrt(values)) @ vectors.conj().T
    for name, operator in {"raised": root, "lowered": np.linalg.inv(root)}.items():
        model = arvane.NoiseModel()
        model.add_quantum_error(arvane.kraus_error([operator]), "CNOT")
        t = tessel.Tessel()
        t.set_Param([1])
        t << arvane.H(0) << arvane.H(1) << arvane.CNOT(0, 1) << arvane.VRY(2, t.Param([0]))
        result = t(np.array([0.0]))
        words = {"X0 X1": 1.0, "X0": 1.0, "": 1.0}
        for word, want in words.items():
            value = result.expval_hamiltonian(arvane.Hamiltonian({word: 1.0}), 500, model)[0]
            assert value == pytest.approx(want, abs=1e-12), (name, word)


def test_errors_of_a_controlled_gate_follow_its_control():
    # X on qubit 1 controlled by qubit 0 (|0>, so the gate itself does nothing): the error is the
    # one listed for the control, and a certain bit flip then flips both of the gate's qubits.
    controlled_x = arvane.X(1).control([0])
    on_control = arvane.NoiseModel()
    on_control.add_quantum_error(arvane.bit_flip_error(1.0), "X", [0])
    assert z_expectation([controlled_x], on_control, 0) == pytest.approx(-1.0)
    assert z_expectation([controlled_x], on_control, 1) == pytest.approx(-1.0)
    on_target = arvane.NoiseModel()
    on_target.add_quantum_error(arvane.bit_flip_error(1.0), "X", [1])
    assert z_expectation([controlled_x], on_target, 1) == pytest.approx(1.0)
    # A one-qubit Kraus error does not fit the gate's two qubits.
    damped = arvane.NoiseModel()
    damped.add_quantum_error(arvane.amplitude_damping_error(0.1), "X")
    with pytest.raises(RuntimeError) as refused:
        z_expectation([controlled_x], damped, 1)
    assert str(refused.value) == "kraus operator size does not match the gate qubits."


def every_noisy_form(words, model, shots=200):
    """Each word's expectation on the 1-qubit circuit RY(0) on qubit 0 (the state |0>), in every
    noisy form of TSLResult: list and index forms, Hamiltonian and Pauli operator."""
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0]))
    result = t(np.array([0.0]))
    values = {}
    for word in words:
        h = arvane.Hamiltonian({word: 1.0})
        p = arvane.PauliOperator({word: 1.0})
        values[word] = [result.expval_hamiltonian(h, shots, model)[0], result.expval_pauli_operator(p, shots, model)[0],
                        result.expval_hamiltonian(h, [0], shots, model),
                        result.expval_pauli_operator(p, [0], shots, model)]
    return values


def test_readout_errors_reach_qubits_the_circuit_never_touches():
    # Every readout flipped: qubit 0 and the untouched qubit 5 are both |0> and both read 1.
    flipped = arvane.NoiseModel()
    flipped.add_readout_error([[0.0, 1.0], [1.0, 0.0]])
    for word, want in {"Z0": -1.0, "Z5": -1.0, "Z0 Z5": 1.0, "Z5 Z7": 1.0, "Z0 Z5 Z63": -1.0}.items():
        assert every_noisy_form([word], flipped)[word] == [want] * 4, word
    # A qubit's own readout matrix: only qubit 5 flipped.
    own = arvane.NoiseModel()
    own.add_readout_error([[0.0, 1.0], [1.0, 0.0]], 5)
    values = every_noisy_form(["Z0", "Z5", "Z0 Z5", "Z6"], own)
    assert values == {"Z0": [1.0] * 4, "Z5": [-1.0] * 4, "Z0 Z5": [-1.0] * 4, "Z6": [1.0] * 4}
    # X and Y on an untouched qubit: the basis change makes outcomes 0 and 1 equally likely, and a
    # readout that always reports the same bit decides the value.
    for matrix, want in (([[1.0, 0.0], [1.0, 0.0]], 1.0), ([[0.0, 1.0], [0.0, 1.0]], -1.0)):
        always = arvane.NoiseModel()
        always.add_readout_error(matrix)
        values = every_noisy_form(["X5", "Y5", "X0 Y5"], always)
        assert values["X5"] == [want] * 4 and values["Y5"] == [want] * 4 and values["X0 Y5"] == [1.0] * 4


def test_untouched_qubits_carry_the_gate_errors_of_their_basis_change():
    # Complete damping after H brings |+> back to |0>: <X> reads +1 on the circuit's qubit and on
    # a qubit the circuit never touches alike; without the damping both would be near 0.
    damped = arvane.NoiseModel()
    damped.add_quantum_error(arvane.amplitude_damping_error(1.0), "H")
    assert every_noisy_form(["X0", "X5", "X0 X5"], damped) == {w: [1.0] * 4 for w in ("X0", "X5", "X0 X5")}
    # An error listed for other qubits does not reach qubit 5.
    elsewhere = arvane.NoiseModel()
    elsewhere.add_quantum_error(arvane.amplitude_damping_error(1.0), "H", [0])
    elsewhere.add_readout_error([[1.0, 0.0], [0.0, 1.0]])
    values = every_noisy_form(["X0", "X5"], elsewhere, shots=4000)
    assert values["X0"] == [1.0] * 4
    assert all(abs(v) < 0.15 for v in values["X5"])


NAN, INF = float("nan"), float("inf")
README_H = arvane.Hamiltonian({"Z0 Z1": 0.5, "X1": -1.0, "": 0.3})
README_P = arvane.PauliOperator({"Z0 Z1": 0.5, "X1": -1.0, "": 0.3})
NO_GPU = {'expval : backend "GPU" is not available, ' + reason + '.'
          for reason in ("no CUDA device found", "the CUDA driver is older than this build needs",
                         "this build has no GPU backend")}

# The parameter set and the fixed angle that leave amplitudes that are not numbers. A NaN second
# parameter reaches only the amplitudes where qubit 0 (the control of VCRX) reads 1; with the
# first parameter -pi/2 those have weight 0 before the gate (0 times NaN is NaN), and a
# measurement of qubit 0 alone would read 0 and clear them in every shot.
NOT_NUMBERS = {
    "NaN in the first parameter": ([NAN, 0.2], None),
    "NaN in the second parameter": ([0.1, NAN], None),
    "NaN in the second parameter, control at 0": ([-np.pi / 2, NAN], None),
    "inf in a parameter": ([INF, 0.2], None),
    "-inf in a parameter": ([0.1, -INF], None),
    "NaN fixed angle": ([0.1, 0.2], NAN),
    "inf fixed angle": ([0.1, 0.2], INF),
}


def noise_kinds():
    depolarizing = arvane.NoiseModel()
    depolarizing.add_quantum_error(arvane.depolarizing_error(0.05), "RY")
    damping = arvane.NoiseModel()
    damping.add_quantum_error(arvane.amplitude_damping_error(0.1), "H")
    readout = arvane.NoiseModel()
    readout.add_readout_error([[0.9, 0.1], [0.2, 0.8]])
    return {"depolarizing on RY": depolarizing, "amplitude damping on H": damping, "readout only": readout,
            "empty model": arvane.NoiseModel(), "no model": None}


def every_expectation_form(result, model, backend, shots=300, observables=(README_H, README_P)):
    """The list and index forms of both observables for parameter sets 0 and 1: with shots and
    the model, or without either when the model is None."""
    h, p = observables
    if model is None:
        return [result.expval_hamiltonian(h, used_threads=2, backend=backend),
                result.expval_pauli_operator(p, used_threads=2, backend=backend),
                [result.expval_hamiltonian(h, [k], 1, arvane.NoiseModel(), 2, backend) for k in (0, 1)],
                [result.expval_pauli_operator(p, [k], 1, arvane.NoiseModel(), 2, backend) for k in (0, 1)]]
    return [result.expval_hamiltonian(h, shots, model, 2, backend),
            result.expval_pauli_operator(p, shots, model, 2, backend),
            [result.expval_hamiltonian(h, [k], shots, model, 2, backend) for k in (0, 1)],
            [result.expval_pauli_operator(p, [k], shots, model, 2, backend) for k in (0, 1)]]


def every_form_or_skip(result, model, backend, **kwargs):
    """every_expectation_form, the test skipped where backend "GPU" finds no device."""
    try:
        return every_expectation_form(result, model, backend, **kwargs)
    except RuntimeError as e:
        if backend == "GPU" and str(e) in NO_GPU:
            pytest.skip(str(e))
        raise


@pytest.mark.parametrize("backend", ["CPU", "GPU"])
@pytest.mark.parametrize("noise", list(noise_kinds()))
@pytest.mark.parametrize("source", list(NOT_NUMBERS))
def test_angles_that_are_not_numbers_give_nan_on_every_road(source, noise, backend):
    # The README's circuit: the exact expectation of a NaN or infinite angle is NaN, and so is the
    # sampled one under any noise model (no outcome is drawn from such a state); the other
    # parameter set of the same call keeps its finite value, unless the fixed angle is in both.
    params, fixed = NOT_NUMBERS[source]
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.H(0) << arvane.VRY(0, t.Param([0])) << arvane.VCRX(0, 1, 2.0 * t.Param([1]) + 0.5)
    if fixed is not None:
        t << arvane.RX(1, fixed)
    result = t(np.array([params, [0.1, 0.2]]))
    values = every_form_or_skip(result, noise_kinds()[noise], backend)
    for form, (bad, good) in enumerate(values):
        assert np.isnan(bad), (form, bad)
        if fixed is None:
            assert np.isfinite(good) and -1.2 <= good <= 1.8, (form, good)
        else:
            assert np.isnan(good), (form, good)
    assert np.isnan(result.expval_at([0]))


@pytest.mark.parametrize("backend", ["CPU", "GPU"])
@pytest.mark.parametrize("noise", list(noise_kinds()))
def test_constant_terms_of_a_state_that_is_not_finite_are_nan(noise, backend):
    # An observable of constant terms only needs no letters read, but the state it weighs must be
    # a number: NaN for the NaN set, the coefficient for the other, on every road and form.
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.H(1) << arvane.VRX(0, t.Param([0]))
    result = t(np.array([[NAN], [0.3]]))
    h = arvane.Hamiltonian({"": 0.5})
    p = arvane.PauliOperator({"": 0.5 + 1j})
    values = every_form_or_skip(result, noise_kinds()[noise], backend, shots=100, observables=(h, p))
    for form, (bad, good) in enumerate(values):
        assert np.isnan(bad), (form, bad)
        assert good == pytest.approx(0.5, abs=1e-12), (form, good)


def identity_readout():
    m = arvane.NoiseModel()
    m.add_readout_error([[1.0, 0.0], [0.0, 1.0]])
    return m


def error_on_rotations(error):
    m = arvane.NoiseModel()
    m.add_quantum_error(error, ["RY", "H"])
    return m


# Enabled models that never change a state or an outcome.
MODELS_THAT_CHANGE_NOTHING = {
    "identity readout": identity_readout,
    "depolarizing 0": lambda: error_on_rotations(arvane.depolarizing_error(0.0)),
    "bit flip 0": lambda: error_on_rotations(arvane.bit_flip_error(0.0)),
    "Kraus identity": lambda: error_on_rotations(arvane.kraus_error([np.eye(2)])),
    "amplitude damping 0": lambda: error_on_rotations(arvane.amplitude_damping_error(0.0)),
}

P0_MATRIX = np.diag([1, 0]).astype(complex)
P1_MATRIX = np.diag([0, 1]).astype(complex)

# A fixed prefix with a projector, then VRY(1, x); its dense steps; the observable's terms. P00 and
# P11 act on two qubits as diag(1, 1, 1, 0) and diag(0, 0, 0, 1).
PROJECTOR_CASES = {
    "H P0": ([arvane.H(0), arvane.P0(0)], [ref.operator_on(2, {0: ref.H}), ref.operator_on(2, {0: P0_MATRIX})],
             {"Z1": 1.0}),
    "RY P1": ([arvane.RY(0, 1.0), arvane.P1(0)],
              [ref.operator_on(2, {0: ref.ry(1.0)}), ref.operator_on(2, {0: P1_MATRIX})], {"Z1": 1.0, "": 0.5}),
    "H H P00": ([arvane.H(0), arvane.H(1), arvane.P00(0, 1)],
                [ref.operator_on(2, {0: ref.H, 1: ref.H}), np.diag([1, 1, 1, 0]).astype(complex)],
                {"Z1": 1.0, "X0": 0.5}),
    "H RX P11": ([arvane.H(0), arvane.RX(1, 1.1), arvane.P11(0, 1)],
                 [ref.operator_on(2, {0: ref.H, 1: ref.rx(1.1)}), np.diag([0, 0, 0, 1]).astype(complex)],
                 {"Z0 Z1": 1.0, "X0": -0.7, "": 0.25}),
    "X P0 leaves nothing": ([arvane.X(0), arvane.P0(0)],
                            [ref.operator_on(2, {0: ref.X}), ref.operator_on(2, {0: P0_MATRIX})], {"Z1": 1.0, "": 2.0}),
}


@pytest.mark.parametrize("model", list(MODELS_THAT_CHANGE_NOTHING))
@pytest.mark.parametrize("case", list(PROJECTOR_CASES))
def test_projectors_read_the_state_as_it_is_on_every_road(case, model):
    # Exact, with shots and an empty model, and with shots under a model that changes nothing:
    # the value of the state as the projector leaves it, normalised or not.
    gates, steps, terms = PROJECTOR_CASES[case]
    t = tessel.Tessel()
    t.set_Param([1])
    for g in gates:
        t << g
    t << arvane.VRY(1, t.Param([0]))
    x = 0.3
    psi = ref.zero_state(2)
    for step in steps + [ref.operator_on(2, {1: ref.ry(x)})]:
        psi = step @ psi
    exact = ref.expectation(psi, ref.observable_matrix(2, terms))
    h, p = arvane.Hamiltonian(terms), arvane.PauliOperator(terms)
    r = t(np.array([x]))
    assert r.expval_hamiltonian(h)[0] == pytest.approx(exact, abs=1e-12)
    assert r.expval_hamiltonian(h, [0], 5000, arvane.NoiseModel(), 2, "CPU") == pytest.approx(exact, abs=1e-12)
    shots = 20000
    # Each sampled term has a standard deviation of at most 1/sqrt(shots); eight of them.
    bound = 8 * sum(abs(c) for c in terms.values()) / np.sqrt(shots)
    noisy = MODELS_THAT_CHANGE_NOTHING[model]()
    assert abs(r.expval_hamiltonian(h, shots, noisy)[0] - exact) < bound
    assert abs(r.expval_pauli_operator(p, [0], shots, noisy, 4, "CPU") - exact) < bound


def test_a_projector_after_noise_keeps_the_norm_of_the_noisy_state():
    # A bit flip of probability 0.3 after RY(1.0) on qubit 0, then P0: the projector keeps
    # 0.7 cos^2(0.5) + 0.3 sin^2(0.5) of the norm, the weight of the identity term and the factor
    # of <Z1> = cos(0.3) of the rotation after it.
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.RY(0, 1.0) << arvane.P0(0) << arvane.VRY(1, t.Param([0]))
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.bit_flip_error(0.3), "RY", [0])
    kept = 0.7 * np.cos(0.5) ** 2 + 0.3 * np.sin(0.5) ** 2
    shots = 40000
    r = t(np.array([0.3]))
    value = r.expval_hamiltonian(arvane.Hamiltonian({"": 2.0, "Z1": 1.0}), shots, model)[0]
    assert abs(value - kept * (2.0 + np.cos(0.3))) < 8 * 3.0 / np.sqrt(shots)


PEAK_MEMORY_SCRIPT = """
import resource, sys
import numpy as np
import arvane, tessel
t = tessel.Tessel()
t.set_Param([1])
t << arvane.H(0) << arvane.VCRX(0, 1, t.Param([0]))
model = arvane.NoiseModel()
model.add_quantum_error(arvane.depolarizing_error(0.1), "H")
model.add_readout_error([[0.95, 0.05], [0.1, 0.9]])
value = t(np.array([0.7])).expval_hamiltonian(arvane.Hamiltonian({"Z0 Z1": 1.0}), int(sys.argv[1]), model)[0]
assert -1.0 <= value <= 1.0
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_memory_kib(shots):
    """Peak resident memory (KiB) of a fresh process that takes one noisy expectation."""
    out = subprocess.run([sys.executable, "-c", PEAK_MEMORY_SCRIPT, str(shots)], check=True, capture_output=True,
                         text=True, env=os.environ.copy())
    return int(out.stdout.split()[-1])


def test_noisy_expectation_memory_does_not_grow_with_shots():
    few = peak_memory_kib(10**3)
    many = peak_memory_kib(3 * 10**6)
    # Counting a per-shot record would take hundreds of MiB here.
    assert many - few < 4 * 1024, f"peak memory {few} KiB for 10^3 shots, {many} KiB for 3*10^6 shots"


def _single_precision_unitary():
    rng = np.random.default_rng(7)
    q, _ = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    return q.astype(np.complex64).astype(complex)


# Oracles that Oracle accepts as unitary, though not to the last digit: run as the unitary they
# stand for, never refused and with no shot dropped for their rounding.
NEAR_UNITARY_ORACLES = {
    "Hadamard to seven digits": ([0], np.array([[0.7071068, 0.7071068], [0.7071068, -0.7071068]])),
    "4x4 unitary in single precision": ([0, 1], _single_precision_unitary()),
    "4x4 unitary times 1 + 3e-7": ([0, 1], np.linalg.qr(_single_precision_unitary())[0] * (1 + 3e-7)),
}


def _nearest_unitary(m):
    u, _, vh = np.linalg.svd(m)
    return u @ vh


def _readout_model():
    m = arvane.NoiseModel()
    m.add_readout_error([[0.99, 0.01], [0.02, 0.98]])
    return m


def _depolarizing_model():
    m = arvane.NoiseModel()
    m.add_quantum_error(arvane.depolarizing_error(0.01), "RY")
    return m


@pytest.mark.parametrize("model", list(MODELS_THAT_CHANGE_NOTHING) + ["readout", "depolarizing 1%"])
@pytest.mark.parametrize("case", list(NEAR_UNITARY_ORACLES))
def test_a_nearly_unitary_oracle_runs_under_every_model(case, model):
    qubits, matrix = NEAR_UNITARY_ORACLES[case]

    def program(m):
        t = tessel.Tessel()
        t.set_Param([1])
        t << arvane.RY(0, 0.5) << arvane.Oracle(qubits, m) << arvane.VRY(1, t.Param([0]))
        return t

    terms = {"Z0": 1.0, "X1": 0.5, "Z0 Z1": 0.3}
    h = arvane.Hamiltonian(terms)
    x = np.array([0.4])
    psi = ref.operator_on(2, {0: ref.ry(0.5)}) @ ref.zero_state(2)
    # The oracle applies the unitary nearest to its matrix; it reads bit j of its matrix index on
    # its j-th qubit.
    nearest = _nearest_unitary(matrix)
    full = nearest if len(qubits) == 2 else np.kron(np.eye(2), nearest)
    psi = ref.operator_on(2, {1: ref.ry(0.4)}) @ (full @ psi)
    exact = ref.expectation(psi, ref.observable_matrix(2, terms))
    r = program(matrix)(x)
    assert r.expval_hamiltonian(h)[0] == pytest.approx(exact, abs=1e-12)
    shots, reference_shots = 4000, 40000
    if model in MODELS_THAT_CHANGE_NOTHING:
        noisy, expected = MODELS_THAT_CHANGE_NOTHING[model](), exact
        bound = 8 * sum(terms.values()) / np.sqrt(shots)
    else:
        noisy = _readout_model() if model == "readout" else _depolarizing_model()
        expected = program(nearest)(x).expval_hamiltonian(h, reference_shots, noisy)[0]
        bound = 8 * sum(terms.values()) * (1 / np.sqrt(shots) + 1 / np.sqrt(reference_shots))
    for threads in (1, 4):
        assert abs(r.expval_hamiltonian(h, [0], shots, noisy, threads, "CPU") - expected) < bound


def test_a_thousand_accepted_oracles_give_one_answer_on_every_road():
    # Each oracle lowers the weight of |0> by 9.8e-7 as given; it applies its nearest unitary, the
    # identity, so Z0 reads exactly 1 on the exact road and in every shot, under any model.
    t = tessel.Tessel()
    t.set_Param([1])
    for _ in range(1000):
        t << arvane.Oracle([0], np.diag([1 - 4.9e-7, 1.0]))
    t << arvane.VRY(1, t.Param([0]))
    r = t(np.array([0.7]))
    h = arvane.Hamiltonian({"Z0": 1.0})
    damping = arvane.NoiseModel()
    damping.add_quantum_error(arvane.amplitude_damping_error(0.1), "RY")
    assert r.expval_hamiltonian(h)[0] == pytest.approx(1.0, abs=1e-13)
    for model in (identity_readout(), damping):
        for threads in (1, 4):
            assert r.expval_hamiltonian(h, [0], 2000, model, threads, "CPU") == 1.0

