"""The gradient result classes: lookups, lists, texts, copies and their failures."""
import numpy as np
import pytest

import arvane
import tessel

ADJ = tessel.ADJOINT_DIFF
H = arvane.Hamiltonian({"Z0": 1.0, "Y1": 0.5})


def circuit():
    t = tessel.Tessel()
    t.set_Param([2, 3])
    for i in range(2):
        t << arvane.VRX(i, t.Param([i, 0])) << arvane.VRY(i, t.Param([i, 1])) << arvane.VRZ(i, t.Param([i, 2]))
    return t


VALUES = np.array([0.3, -0.2, 0.9, 1.1, 0.4, -0.6])


def test_res_gradients_lookups():
    r = circuit().get_gradients(VALUES, H, ADJ)
    g = r.gradients()
    assert len(r) == len(g) == 6
    for i in range(6):
        assert r.at(i) == g[i] == r.at(idx=i)
    assert r.at([1, 2]) == g[5] and r.at([1, 0]) == g[3] and r.at(idx_s=[0, 1]) == g[1]
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        r.at(6)
    with pytest.raises(IndexError, match=r"^invalid vector subscript: the multi-index \[0, 0, 0\] has 3 indices, "
                                         r"and this result takes 2 \(one per dimension of \[2, 3\]\)$"):
        r.at([0, 0, 0])
    with pytest.raises(IndexError, match=r"^index 2 is out of range for dimension 0 of size 2 \(multi-index \[2, 0\]\)$"):
        r.at([2, 0])
    for bad in (-1, 1.0, None, [-1], [0.5]):
        with pytest.raises(TypeError):
            r.at(bad)


def test_res_gradients_text():
    r = circuit().get_gradients(VALUES, H, ADJ)
    text = str(r)
    assert text.startswith("{gradient(double):{Parameter.at([0,0]):") and text.endswith("}}")
    names = [part.split("):")[0] for part in text[len("{gradient(double):{"):-2].split(",Parameter")]
    assert names == ["Parameter.at([0,0]", ".at([0,1]", ".at([0,2]", ".at([1,0]", ".at([1,1]", ".at([1,2]"]
    assert repr(r).startswith("<tessel.ResGradients object at ")


def test_gradients_and_expectation():
    e = circuit().get_gradients_and_expectation(VALUES, H, ADJ)
    assert e.data() == (e.expectation_val(), e.gradients())
    assert str(e).startswith('(gradient and expectation){"expectation":')
    assert '"gradients":{Parameter.at([0,0]):' in str(e)
    assert e.at([1, 2]) == e.gradients()[5] == e.at(5)
    with pytest.raises(TypeError):
        tessel.ResGradients.gradients(e)


def test_group_results_and_independent_copies():
    t = circuit()
    sets = np.stack([VALUES, VALUES * 0.5, -VALUES])
    g = t.get_gradients(sets.ravel(), H, 3, ADJ)
    assert len(g) == 3
    for k in range(3):
        assert g.data()[k] == g.at(k).gradients()
    with pytest.raises(RuntimeError) as info:
        g.at(3)
    assert str(info.value) == "ResN<ResGradients>::at : idx out of range: the index 3 is not below the 3 results held\n"
    assert str(g).startswith("(gradient(double)):[{Parameter.at([0,0]):")
    data = g.data()
    data[0][0] = 123.0
    element = g.at(0)
    assert g.data()[0][0] != 123.0 and element.gradients() == g.at(0).gradients()

    b = t.get_gradients_and_expectation(sets.ravel(), H, 3, ADJ)
    assert len(b) == 3
    for k in range(3):
        assert b.data()[k] == (b.at(k).expectation_val(), b.at(k).gradients())
    with pytest.raises(RuntimeError) as info:
        b.at(3)
    assert str(info.value) == ("ResN<ResGradientsAndExpectation>::at : idx out of range: the index 3 is not below the 3 "
                               "results held\n")
    assert str(b).startswith("((gradient and expectation)):[{\"expectation\":")
    empty = t.get_gradients(np.zeros(0), H, 0, ADJ)
    assert str(empty) == "(gradient(double)):[]" and empty.data() == []
