"""TSLResult: empty results, the overload chain of the expectation forms, stored values, copies
of circuits, and noise models passed by value."""
import copy

import numpy as np
import pytest

import arvane
import reference as ref
import tessel

H = arvane.Hamiltonian({"Z0": 1.0, "X1": -0.5})


def result_2x3():
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0])) << arvane.VRX(1, t.Param([1])) << arvane.CNOT(0, 1)
    values = np.random.default_rng(4).uniform(-1, 1, (2, 3, 2))
    return t(values), values


def test_empty_result():
    r = tessel.TSLResult()
    for idxs in ([], [0]):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            r.at(idxs)
    assert r.expval_hamiltonian(H) == [] and r.expval_pauli_operator(arvane.PauliOperator({"Z0": 1})) == []
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        r.expval_at([0])


def test_stored_values_and_index_forms():
    r, values = result_2x3()
    # Nothing stored yet: before any list form, and after only index forms.
    not_stored = ("invalid vector subscript: no expectation is stored yet; expval_at reads back the values that the "
                  "last list-form expval_hamiltonian or expval_pauli_operator (the forms without idx_s) stored, one "
                  "per circuit")
    for index_form in (None, lambda: r.expval_hamiltonian(H, [1, 2]),
                       lambda: r.expval_pauli_operator(arvane.PauliOperator({"Z0": 1}), [0, 1], 10, arvane.NoiseModel())):
        if index_form:
            index_form()
        with pytest.raises(IndexError) as error:
            r.expval_at([0, 0])
        assert str(error.value) == not_stored
    listed = r.expval_hamiltonian(H)
    assert len(listed) == 6
    for i in range(2):
        for j in range(3):
            assert r.expval_at([i, j]) == listed[3 * i + j]
    single = r.expval_hamiltonian(H, [1, 1])
    assert single == pytest.approx(listed[4], abs=1e-12)
    assert r.expval_at([1, 1]) == listed[4]
    with pytest.raises(IndexError, match=r"^index 2 is out of range for dimension 0 of size 2 \(multi-index \[2, 0\]\)$"):
        r.expval_hamiltonian(H, [2, 0])
    with pytest.raises(IndexError, match=r"^invalid vector subscript: the multi-index \[0, 0, 0\] has 3 indices, "
                                         r"and this result takes 2 \(one per dimension of \[2, 3\]\)$"):
        r.at([0, 0, 0])


# Multi-index lookups over a [2, 3] index: one index per dimension, each below its dimension.
# A short list or an index past its own dimension would otherwise alias another element.
BAD_INDEXES = [([0, 3], IndexError, r"^index 3 is out of range for dimension 1 of size 3 \(multi-index \[0, 3\]\)$"),
               ([0, 4], IndexError, r"^index 4 is out of range for dimension 1 of size 3 \(multi-index \[0, 4\]\)$"),
               ([2, 0], IndexError, r"^index 2 is out of range for dimension 0 of size 2 \(multi-index \[2, 0\]\)$"),
               ([1], IndexError, r"^invalid vector subscript: the multi-index \[1\] has 1 index, and this result "
                                 r"takes 2 \(one per dimension of \[2, 3\]\)$"),
               ([], IndexError, r"^invalid vector subscript: the multi-index \[\] has 0 indices, and this result "
                                r"takes 2 \(one per dimension of \[2, 3\]\)$"),
               ([0, 0, 0], IndexError, r"^invalid vector subscript: the multi-index \[0, 0, 0\] has 3 indices, and "
                                       r"this result takes 2 \(one per dimension of \[2, 3\]\)$")]


def test_multi_index_lookups_check_every_dimension():
    r, _ = result_2x3()
    r.expval_hamiltonian(H)
    g = circuit_2x3_gradients()
    pauli = arvane.PauliOperator({"Z0": 1})
    lookups = [r.at, r.expval_at, lambda i: r.expval_hamiltonian(H, i), lambda i: r.expval_pauli_operator(pauli, i),
               lambda i: r.expval_hamiltonian(H, i, 10, arvane.NoiseModel()), g.at]
    for lookup in lookups:
        for idx, error, message in BAD_INDEXES:
            with pytest.raises(error, match=message):
                lookup(idx)
    assert g.at([1, 2]) == g.gradients()[5] and g.at([0, 2]) == g.gradients()[2]

    # Without leading dimensions the single circuit answers to [0] and to the empty list.
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0])) << arvane.VRX(1, t.Param([1]))
    one = t(np.array([0.3, 0.4]))
    assert len(one.at([])) == len(one.at([0])) == 2
    with pytest.raises(IndexError, match=r"^index 1 is out of range for dimension 0 of size 1 \(multi-index \[1\]\)$"):
        one.at([1])


# Results of one dimension (three parameter sets; gradients of a [2] parameter): a list of two
# indices or none says how many the result takes, in every index form.
WRONG_COUNTS = [([0, 0], "the multi-index [0, 0] has 2 indices"), ([], "the multi-index [] has 0 indices")]


def test_wrong_number_of_indices_says_how_many_the_result_takes():
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0])) << arvane.VRX(1, t.Param([1]))
    r = t(np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]))
    listed = r.expval_hamiltonian(H)
    # <Z0> = cos(a), <X1> = 0 after RY(a) on qubit 0 and RX(b) on qubit 1.
    assert listed == pytest.approx([np.cos(0.1), np.cos(0.3), np.cos(0.5)], abs=1e-12)
    pauli = arvane.PauliOperator({"Z0": 1})
    x = np.array([0.3, -0.2])
    lookups = {"at": (r.at, 3), "expval_at": (r.expval_at, 3),
               "expval_hamiltonian": (lambda i: r.expval_hamiltonian(H, i), 3),
               "expval_pauli_operator": (lambda i: r.expval_pauli_operator(pauli, i), 3),
               "noisy expval_pauli_operator": (lambda i: r.expval_pauli_operator(pauli, i, 10, arvane.NoiseModel()), 3),
               "ResGradients.at": (t.get_gradients(x, H, tessel.ADJOINT_DIFF).at, 2),
               "ResGradientsAndExpectation.at": (t.get_gradients_and_expectation(x, H, tessel.ADJOINT_DIFF).at, 2)}
    for name, (lookup, size) in lookups.items():
        for idx, given in WRONG_COUNTS:
            with pytest.raises(IndexError) as error:
                lookup(idx)
            assert str(error.value) == (f"invalid vector subscript: {given}, and this result takes 1 "
                                        f"(one per dimension of [{size}])"), name
        lookup([1])
    assert r.expval_at([2]) == listed[2]


def circuit_2x3_gradients():
    t = tessel.Tessel()
    t.set_Param([2, 3])
    for i in range(2):
        t << arvane.VRX(i, t.Param([i, 0])) << arvane.VRY(i, t.Param([i, 1])) << arvane.VRZ(i, t.Param([i, 2]))
    return t.get_gradients(np.linspace(-0.5, 0.5, 6), H, tessel.ADJOINT_DIFF)


def test_overload_chain():
    r, _ = result_2x3()
    base = r.expval_hamiltonian(H)
    assert r.expval_hamiltonian(H, 8) == pytest.approx(base, abs=1e-12)     # used_threads 8
    assert r.expval_hamiltonian(H, used_threads=1, backend="CPU") == pytest.approx(base, abs=1e-12)
    assert r.expval_hamiltonian(H, [0, 2]) == pytest.approx(base[2], abs=1e-12)
    assert r.expval_hamiltonian(H, 1000, arvane.NoiseModel()) == pytest.approx(base, abs=1e-12)  # exact
    assert r.expval_hamiltonian(H, [0, 2], 1000, arvane.NoiseModel()) == pytest.approx(base[2], abs=1e-12)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        r.expval_hamiltonian(H, shots=1000)
    for bad in (-1, 1.5, None):
        with pytest.raises(TypeError):
            r.expval_hamiltonian(H, bad)
    with pytest.raises(TypeError):
        r.expval_hamiltonian(None)
    with pytest.raises(TypeError):
        r.expval_hamiltonian(H, 10, None)


def flip_model():
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.bit_flip_error(1.0), "RY")
    return model


def every_shots_form(r, shots, model):
    """The four forms with shots: list and index forms of the Hamiltonian and the Pauli operator,
    with shots and model given by position, then by keyword."""
    pauli = arvane.PauliOperator({"Z0": 1.0})
    return {
        "list Hamiltonian": lambda: r.expval_hamiltonian(H, shots, model),
        "list Pauli operator": lambda: r.expval_pauli_operator(pauli, shots=shots, model=model),
        "index Hamiltonian": lambda: r.expval_hamiltonian(H, [1, 2], shots=shots, model=model),
        "index Pauli operator": lambda: r.expval_pauli_operator(pauli, [0, 1], shots, model),
    }


@pytest.mark.parametrize("shots", [-1, np.int64(-3), 2**64, -2**64, 10**100, 100.0, float("nan"), float("inf"),
                                   np.float64(2.0), None])
def test_a_shot_count_that_is_no_unsigned_64_bit_integer_matches_no_form(shots):
    # An argument that no form takes: every form is listed, and nothing ran.
    r, _ = result_2x3()
    stored = r.expval_hamiltonian(H)
    for name, form in every_shots_form(r, shots, flip_model()).items():
        with pytest.raises(TypeError, match="incompatible function arguments. The following argument types are supported"):
            form()
    assert [r.expval_at([i, j]) for i in range(2) for j in range(3)] == stored


def test_shot_counts_that_work_and_other_mistakes():
    r, _ = result_2x3()
    model = flip_model()
    # bit flips after RY: <Z0> of every circuit is minus its exact value, within sampling error
    exact = [v for v in r.expval_pauli_operator(arvane.PauliOperator({"Z0": 1.0}))]
    for shots in (np.int64(4000), np.uint64(4000), 4000):
        sampled = r.expval_pauli_operator(arvane.PauliOperator({"Z0": 1.0}), shots, model)
        assert sampled == pytest.approx([-v for v in exact], abs=0.1)
    # True counts as 1 (a single shot reads +1 or -1); any count passes without noise.
    assert all(abs(v) == pytest.approx(1.0) for v in r.expval_hamiltonian(arvane.Hamiltonian({"Z0": 1.0}), True, model))
    assert r.expval_hamiltonian(H, 2**64 - 1, arvane.NoiseModel()) == pytest.approx(r.expval_hamiltonian(H), abs=1e-12)
    # A number where no form takes one, or a list where shots stand, is no shot count: every form
    # is listed.
    for call in (lambda: r.expval_hamiltonian(H, [0, 1], model), lambda: r.expval_hamiltonian(H, 5.0, "GPU"),
                 lambda: r.expval_hamiltonian(H, -1), lambda: r.expval_hamiltonian(H, -1, None)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    assert "shots: int" in r.expval_hamiltonian.__doc__


def test_no_shots_with_a_noise_model_is_a_value_error_and_writes_nothing(capfd):
    r, _ = result_2x3()
    for name, form in every_shots_form(r, 0, flip_model()).items():
        with pytest.raises(ValueError) as refused:
            form()
        assert str(refused.value) == "expval : an expectation with a noise model needs at least one shot.", name
    assert capfd.readouterr() == ("", "")
    # Without noise no shot is drawn, so none are needed.
    assert r.expval_hamiltonian(H, 0, arvane.NoiseModel()) == pytest.approx(r.expval_hamiltonian(H), abs=1e-12)


def test_circuits_are_copies():
    r, values = result_2x3()
    c = r.at([1, 2])
    angles = [g.parameters for g in c.gate_operations()]
    np.testing.assert_allclose([angles[0][0], angles[1][0]], values[1, 2])
    before = r.expval_hamiltonian(H)
    c << arvane.X(0)
    assert len(r.at([1, 2])) == 3 and len(c) == 4
    assert r.expval_hamiltonian(H) == pytest.approx(before, abs=1e-12)


def test_noisy_expectation_with_a_deterministic_model():
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0]))
    r = t(np.array([0.0]))
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.bit_flip_error(1.0), "RY")
    kept = copy.copy(model)
    z = arvane.Hamiltonian({"Z0": 1.0})
    assert r.expval_hamiltonian(z, 200, model) == [pytest.approx(-1.0)]
    assert r.expval_hamiltonian(z) == [pytest.approx(1.0)]
    assert model.is_enabled() and kept.is_enabled()


def test_noisy_expectation_statistics():
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0])) << arvane.H(1)
    theta = 2 * np.pi / 3
    r = t(np.array([theta]))
    model = arvane.NoiseModel()
    model.add_readout_error([[1.0, 0.0], [0.2, 0.8]], 0)
    shots = 20000
    value = r.expval_hamiltonian(arvane.Hamiltonian({"Z0": 1.0}), shots, model)[0]
    p1 = np.sin(theta / 2) ** 2 * 0.8
    expected = 1 - 2 * p1
    sigma = 2 * np.sqrt(p1 * (1 - p1) / shots)  # standard deviation of the estimate
    # The draws are seeded from the clock: eight deviations are never exceeded in practice
    # (about 1e-15), and a model without its readout error would miss by over forty.
    assert abs(value - expected) < 8 * sigma
    exact = ref.expectation(ref.operator_on(1, {0: ref.ry(theta)}) @ ref.zero_state(1), ref.Z)
    assert r.expval_hamiltonian(arvane.Hamiltonian({"Z0": 1.0}))[0] == pytest.approx(exact, abs=1e-12)


def test_state_too_large_names_the_bytes_asked():
    """A state that cannot be allocated raises MemoryError saying how many bytes it asked for.
    56 qubits ask for 2^60 bytes, beyond any address space, so the allocation fails whatever the
    machine's overcommit policy."""
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRX(55, t.Param([0]))
    z = arvane.Hamiltonian({"Z0": 1.0})
    message = ("QStateCPU : cannot allocate the state of 56 qubits: 2^56 amplitudes of 16 bytes = "
               "1152921504606846976 bytes")
    with pytest.raises(MemoryError) as info:
        t(np.array([0.1])).expval_hamiltonian(z)
    assert str(info.value) == message
    with pytest.raises(MemoryError, match="cannot allocate the state of 56 qubits"):
        t.get_gradients(np.array([0.1]), z, tessel.ADJOINT_DIFF)
    t << arvane.X(63)
    with pytest.raises(MemoryError) as info:
        t(np.array([0.1])).expval_hamiltonian(z)
    assert str(info.value).endswith("state of 64 qubits: 2^64 amplitudes of 16 bytes = 2^68 bytes")


@pytest.mark.parametrize("qubit", [2**40, 2**62, 2**63, 2**64 - 5, 2**64 - 2])
def test_huge_qubit_index_is_refused_by_its_size_before_anything_else(qubit):
    """A gate on a huge qubit index asks for a state of index + 1 qubits: every road refuses it at
    once with the allocation's message, rather than first building tables or one measurement per
    index up to it (which ran out of memory or failed with a bare library message)."""
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0])) << arvane.X(qubit)
    z = arvane.Hamiltonian({"Z0": 1.0})
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.bit_flip_error(0.1), "RY")
    # The size asked for is 2^(qubits + 4) bytes, written out even where qubits + 4 passes 2^64.
    message = (f"^QStateCPU : cannot allocate the state of {qubit + 1} qubits: 2\\^{qubit + 1} amplitudes "
               f"of 16 bytes = 2\\^{qubit + 5} bytes$")
    r = t(np.array([0.1]))
    for call in (lambda: r.expval_hamiltonian(z), lambda: r.expval_pauli_operator(arvane.PauliOperator({"Z0": 1})),
                 lambda: r.expval_hamiltonian(z, 10, model),
                 lambda: t.get_gradients(np.array([0.1]), z, tessel.ADJOINT_DIFF)):
        with pytest.raises(MemoryError, match=message):
            call()


@pytest.mark.parametrize("word,value", [("Z5", 1.0), ("X5", 0.0), ("Y40", 0.0), ("Z1 Z63", -1.0),
                                        ("Z0 Z1 Z7", -1.0), ("X1 Y9", 0.0)])
def test_noisy_expectation_on_qubits_the_circuit_never_touches(word, value):
    # A circuit on qubits 0 and 1 leaving |10> (qubit 1 set); qubits from 2 up stay |0>.
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0])) << arvane.X(1)
    r = t(np.array([0.0]))
    model = arvane.NoiseModel()
    model.add_readout_error([[1.0, 0.0], [0.0, 1.0]], 30)  # enabled, changes nothing here
    h = arvane.Hamiltonian({word: 1.0})
    assert r.expval_hamiltonian(h, 50, model) == [value]
    assert r.expval_hamiltonian(h) == [pytest.approx(value, abs=1e-15)]
