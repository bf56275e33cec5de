"""Tessel's params arrays: every layout and dtype read in row-major order, the count check and
the warning of the gradient methods, group counts and evaluation shapes."""
import warnings

import numpy as np
import pytest

import arvane
import tessel

H = arvane.Hamiltonian({"Z0": 1.0, "X1": 0.5, "Z0 Z1": -0.25})
ADJ = tessel.ADJOINT_DIFF
WARNING_TAIL = (" : The input parameter A is not a one-dimensional array." + " " * 25 +
                "The elements of A will be processed in row-major order.")


def two_by_three():
    """A Tessel with a [2, 3] parameter whose six elements drive rotations on two qubits."""
    t = tessel.Tessel()
    t.set_Param([2, 3])
    for i in range(2):
        t << arvane.VRX(i, t.Param([i, 0])) << arvane.VRY(i, t.Param([i, 1])) << arvane.VRZ(i, t.Param([i, 2]))
    t << arvane.CNOT(0, 1)
    return t


def test_gradient_count_check_and_warning():
    t = two_by_three()
    values = np.linspace(0.1, 0.6, 6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        flat = t.get_gradients(values, H, ADJ).gradients()
        assert caught == []
        shaped = t.get_gradients(values.reshape(2, 3), H, ADJ).gradients()
        assert len(caught) == 1
        assert caught[0].category is UserWarning
        assert str(caught[0].message) == "Tessel.get_gradients" + WARNING_TAIL
        both = t.get_gradients_and_expectation(values.reshape(1, 6), H, ADJ)
        assert str(caught[1].message) == "Tessel.get_gradients_and_expectation" + WARNING_TAIL
    np.testing.assert_allclose(shaped, flat, atol=1e-14)
    np.testing.assert_allclose(both.gradients(), flat, atol=1e-14)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for method in ("get_gradients", "get_gradients_and_expectation"):
            with pytest.raises(RuntimeError) as info:
                getattr(t, method)(np.zeros((7, 1)), H, ADJ)
            assert str(info.value) == (f"Tessel.{method} : total of params should be same with total of "
                                       "parameter which self used. Got params of shape (7, 1) for a parameter "
                                       "of dims [2, 3]; expected shape (2, 3) or (6,).")
            with pytest.raises(RuntimeError, match="total of params should be same"):
                getattr(t, method)(np.zeros(12), H, 3, ADJ)
        assert caught == []


def test_warnings_as_errors_compute_nothing():
    t = two_by_three()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="is not a one-dimensional array"):
            t.get_gradients(np.zeros((2, 3)), H, ADJ)
        with pytest.raises(UserWarning):
            t.get_gradients_and_expectation(np.zeros((2, 2, 3)), H, 2, ADJ)
        t.get_gradients(np.zeros(6), H, ADJ)  # one dimension: no warning


def test_scalar_and_zero_dimensional_params_when_one_element():
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRX(0, t.Param([0]))
    z = arvane.Hamiltonian({"Z0": 1.0})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for params in (0.3, np.array(0.3), [0.3], np.float32(0.3)):
            r = t.get_gradients_and_expectation(params, z, ADJ)
            assert r.expectation_val() == pytest.approx(np.cos(0.3), abs=1e-7)
            assert r.gradients()[0] == pytest.approx(-np.sin(0.3), abs=1e-7)


def test_group_counts():
    t = two_by_three()
    sets = np.random.default_rng(1).uniform(-1, 1, (3, 6))
    groups = t.get_gradients(sets.ravel(), H, 3, ADJ)
    assert len(groups) == 3
    for k in range(3):
        np.testing.assert_allclose(groups.data()[k], t.get_gradients(sets[k], H, ADJ).gradients(), atol=1e-14)
    assert len(t.get_gradients(np.array([]), H, 0, ADJ)) == 0
    assert len(t.get_gradients_and_expectation(np.zeros(0), H, 0, ADJ)) == 0
    for bad in (-1, 1.0, None):
        with pytest.raises(TypeError):
            t.get_gradients(sets.ravel(), H, bad, ADJ)
    with pytest.raises(RuntimeError, match="total of params"):
        t.get_gradients(np.zeros(6), H, 2 ** 63, ADJ)


def test_new_tessel_empty_params_reach_the_native_bind():
    t = tessel.Tessel()
    with pytest.raises(RuntimeError, match="NdArray: Before bind data,should set dims first"):
        t.get_gradients(np.array([]), H, ADJ)


def layouts(values):
    """The same row-major values in many layouts and dtypes: (name, array-like)."""
    c = np.asarray(values, dtype=np.float64).reshape(2, 3)
    yield "c-order", c
    yield "fortran", np.asfortranarray(c)
    yield "transposed-copy", np.ascontiguousarray(c.T).T
    big = np.zeros((4, 6))
    big[::2, ::2] = c
    yield "strided", big[::2, ::2]
    yield "reversed", np.ascontiguousarray(c[::-1, ::-1])[::-1, ::-1]
    yield "float32", c.astype(np.float32)
    yield "nested-list", c.tolist()


def test_params_in_every_layout_give_the_same_results():
    t = two_by_three()
    values = np.array([0.1, -0.7, 0.4, 1.3, 0.25, -0.9])
    expected = t.get_gradients_and_expectation(values, H, ADJ).data()
    for name, params in layouts(values):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = t.get_gradients_and_expectation(params, H, ADJ).data()
        tol = 1e-6 if name == "float32" else 1e-14
        assert got[0] == pytest.approx(expected[0], abs=tol), name
        np.testing.assert_allclose(got[1], expected[1], atol=tol, err_msg=name)
        energies = t(params).expval_hamiltonian(H)
        assert energies[0] == pytest.approx(expected[0], abs=tol), name


def test_transposed_array_is_read_in_row_major_order_of_its_own_shape():
    t = two_by_three()
    base = np.arange(6, dtype=np.float64).reshape(3, 2) / 10
    transposed = base.T  # shape (2, 3), not C-contiguous
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = t.get_gradients(transposed, H, ADJ).gradients()
        b = t.get_gradients(np.ascontiguousarray(transposed).ravel(), H, ADJ).gradients()
    np.testing.assert_allclose(a, b, atol=1e-14)
    c = t.get_gradients(base.ravel(), H, ADJ).gradients()
    assert not np.allclose(a, c)


def test_integer_params_are_widened():
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0])) << arvane.VRY(0, t.Param([1]))
    z = arvane.Hamiltonian({"Z0": 1.0})
    r = t.get_gradients_and_expectation(np.array([1, 2], dtype=np.int64), z, ADJ)
    assert r.expectation_val() == pytest.approx(np.cos(3.0), abs=1e-12)
    assert t([1, 2]).expval_hamiltonian(z) == pytest.approx([np.cos(3.0)], abs=1e-12)
    # What numpy cannot make numbers of is an argument of another type.
    for bad in ("ab", [[1, "x"]], object()):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            t(bad)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            t.get_gradients(bad, z, ADJ)


def test_call_shapes():
    t = two_by_three()
    values = np.random.default_rng(3).uniform(-1, 1, (4, 2, 3))
    r = t(values)
    energies = r.expval_hamiltonian(H)
    assert len(energies) == 4
    for k in range(4):
        assert energies[k] == pytest.approx(t.get_gradients_and_expectation(values[k].ravel(), H, ADJ)
                                            .expectation_val(), abs=1e-12)
    with pytest.raises(RuntimeError) as info:
        t(np.zeros(3))
    assert str(info.value) == ("Tessel : params of shape (3,) do not fit the parameter of dims [2, 3]; give an "
                               "array of shape (..., 2, 3) or (..., 6), its leading axes counting the parameter sets.")


def set_energies(t, sets):
    """Reference: the expectation of each parameter set given alone as a flat C-ordered array."""
    return [t.get_gradients_and_expectation(np.ascontiguousarray(s, dtype=np.float64).ravel(), H, ADJ)
            .expectation_val() for s in sets]


def test_call_layouts():
    """Every accepted layout reads set k from the k-th leading index; every other shape is refused
    by name, whatever its number of values."""
    t = two_by_three()
    rng = np.random.default_rng(11)
    sets = rng.uniform(-1, 1, (4, 6))          # four sets, row-major per set
    c = sets.reshape(4, 2, 3)
    fortran = np.asfortranarray(c)
    strided = np.zeros((8, 2, 6))
    strided[::2, :, ::2] = c
    accepted = [
        ("(N,T)", sets, [4], sets),
        ("(N,dims)", c, [4], sets),
        ("fortran (N,dims)", fortran, [4], sets),
        ("fortran (N,T)", np.asfortranarray(sets), [4], sets),
        ("strided", strided[::2, :, ::2], [4], sets),
        ("(2,2,T)", sets.reshape(2, 2, 6), [2, 2], sets),
        ("dims", c[1], [1], sets[1:2]),
        ("1-D", sets[2], [1], sets[2:3]),
        ("(1,T)", sets[3:4], [1], sets[3:4]),
        ("strided 1-D", np.repeat(sets[0], 2)[::2], [1], sets[0:1]),
    ]
    for name, params, leading, expected_sets in accepted:
        r = t(params)
        energies = r.expval_hamiltonian(H)
        np.testing.assert_allclose(energies, set_energies(t, expected_sets), atol=1e-12, err_msg=name)
        # The leading shape indexes the sets.
        last = [n - 1 for n in leading]
        assert r.expval_at(last) == pytest.approx(energies[-1]), name

    for shape in [(3,), (12,), (24,), (6, 4), (4, 3, 2), (3, 2), (2, 12), (8, 3), (4, 2, 3, 1), ()]:
        with pytest.raises(RuntimeError) as info:
            t(np.zeros(shape))
        assert str(info.value).startswith(f"Tessel : params of shape {shape!r} do not fit the parameter of dims "
                                          "[2, 3]"), shape

    # A one-dimensional parameter: rows are sets; (2, 3) is not three sets of two.
    line = tessel.Tessel()
    line.set_Param([2])
    line << arvane.VRX(0, line.Param([0])) << arvane.VRY(0, line.Param([1]))
    z = arvane.Hamiltonian({"Z0": 1.0})
    rows = np.array([[0.1, 0.2], [9.0, 0.3], [0.5, -0.4]])
    assert line(rows).expval_hamiltonian(z) == pytest.approx([np.cos(a) * np.cos(b) for a, b in rows], abs=1e-12)
    with pytest.raises(RuntimeError, match=r"params of shape \(2, 3\) do not fit the parameter of dims \[2\]"):
        line(rows.reshape(2, 3))


def test_gradient_layouts():
    """The gradient methods take one set (or N groups) in exactly the layouts __call__ takes, plus
    the flat 1-D array of all groups; other shapes are refused naming both shapes."""
    t = two_by_three()
    sets = np.random.default_rng(5).uniform(-1, 1, (3, 6))
    reference = [t.get_gradients(s, H, ADJ).gradients() for s in sets]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for params in (sets, sets.reshape(3, 2, 3), np.asfortranarray(sets.reshape(3, 2, 3)), sets.ravel(),
                       np.repeat(sets, 2, axis=1)[:, ::2]):
            np.testing.assert_allclose(t.get_gradients(params, H, 3, ADJ).data(), reference, atol=1e-14)
            both = t.get_gradients_and_expectation(params, H, 3, ADJ).data()
            np.testing.assert_allclose([g for _, g in both], reference, atol=1e-14)
        for params in (sets[1], sets[1].reshape(2, 3), sets[1].reshape(1, 6), sets[1].reshape(1, 2, 3)):
            np.testing.assert_allclose(t.get_gradients(params, H, ADJ).gradients(), reference[1], atol=1e-14)

        for shape, groups, expected in [((3, 2), 1, "(2, 3) or (6,)"), ((2, 3, 1), 1, "(2, 3) or (6,)"),
                                        ((6, 3), 3, "(3, 2, 3), (3, 6) or (18,)"),
                                        ((2, 9), 3, "(3, 2, 3), (3, 6) or (18,)"),
                                        ((3, 3, 2), 3, "(3, 2, 3), (3, 6) or (18,)")]:
            for method in ("get_gradients", "get_gradients_and_expectation"):
                args = (H, ADJ) if groups == 1 else (H, groups, ADJ)
                with pytest.raises(RuntimeError) as info:
                    getattr(t, method)(np.zeros(shape), *args)
                assert str(info.value) == (f"Tessel.{method} : the shape of params does not fit the parameter. "
                                           f"Got params of shape {shape!r} for a parameter of dims [2, 3]; "
                                           f"expected shape {expected}."), shape

def test_set_param_cannot_move_existing_placeholders():
    """A placeholder names its element by flat position: changing the dims afterwards would make
    Param([1, 0]) of [2, 3] read element [1, 1] of [3, 2], so the change is refused."""
    t = tessel.Tessel()
    t.set_Param([2, 3])
    t.set_Param([3, 2])                   # no placeholder yet: free to change
    t.set_Param([2, 3], ["row", "col"])
    p = t.Param([1, 0])
    t << arvane.VRX(0, p)
    for args in (([3, 2],), ([6],), ([3, 2], ["a", "b"])):
        with pytest.raises(RuntimeError) as info:
            t.set_Param(*args)
        assert "can't change the dims from [2, 3] to " in str(info.value)
    assert t.get_Param_dims() == [2, 3]
    t.set_Param([2, 3])                   # the same dims again stay allowed
    t.set_Param([2, 3], ["r", "c"])
    z = arvane.Hamiltonian({"Z0": 1.0})
    values = np.arange(6) / 10
    assert t(values).expval_hamiltonian(z)[0] == pytest.approx(np.cos(0.3), abs=1e-12)


def test_one_shape_rule_for_single_values_and_one_axis_messages():
    # A one-element Parameter takes a single value, as the gradient methods do.
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRX(0, t.Param([0]))
    z = arvane.Hamiltonian({"Z0": 1.0})
    for params in (0.3, np.array(0.3), np.float32(0.3), [0.3], np.array([[0.3]])[0]):
        r = t(params)
        assert r.expval_hamiltonian(z) == [pytest.approx(np.cos(0.3), abs=1e-7)]
        assert len(r.at([0])) == 1 and len(r.at([])) == 1
    assert t(0.3).expval_hamiltonian(z) == [t(np.array([0.3])).expval_hamiltonian(z)[0]]
    # One axis: its shape is named once.
    three = tessel.Tessel()
    three.set_Param([3])
    three << arvane.VRX(0, three.Param([0]))
    for params, shape in ((0.3, "()"), (np.zeros(4), "(4,)"), (np.zeros((2, 2)), "(2, 2)")):
        with pytest.raises(RuntimeError) as info:
            three(params)
        assert str(info.value) == (f"Tessel : params of shape {shape} do not fit the parameter of dims [3]; give an "
                                   "array of shape (..., 3), its leading axes counting the parameter sets.")
