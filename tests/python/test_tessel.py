"""Tessel: construction, insertion, the Param checks and overload matching, set_Param,
display_ansatz on the native standard output, and append."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import arvane
import tessel


def test_new_tessel_and_pre_split():
    for t in (tessel.Tessel(), tessel.Tessel(False), tessel.Tessel(pre_split=False)):
        assert t.get_Param_dims() == [] and t.mutable_parameter_total() == 0
    with pytest.raises(TypeError):
        tessel.Tessel(pre_split=None, other=1)


def test_insertion_returns_the_same_object():
    t = tessel.Tessel()
    t.set_Param([1])
    assert (t << arvane.H(0)) is t
    c = arvane.QCircuit() << arvane.X(1) << arvane.CNOT(0, 1)
    assert (t << c << arvane.VRX(0, t.Param([0]))) is t
    assert t.display_ansatz() == "H q[0]\nX q[1]\nCNOT q[0],q[1]\nRX q[0],(Param([0]))\n"
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t << 5


@pytest.mark.parametrize("args,message", [
    (([],), "Error. Tessel.Param : idxs shouldn't be without data."),
    (([1],), "Error. Tessel.Param : the dims of idxs should be same with the parameter."),
    (([2, 0],), "Error. Tessel.Param : the 0th idx out of the range of the parameter's 0th dim .Please check."),
    (([1, 3],), "Error. Tessel.Param : the 1th idx out of the range of the parameter's 1th dim .Please check."),
    (([1, 2], ""), "Error. Tessel.Param : Can't set '' as label to a data element in the parameter"),
    (([], ""), "Error. Tessel.Param : idxs shouldn't be without data."),
    (("nope",), "Error. Tessel.Param : not found a data with label 'nope' in the parameter"),
    (("",), "Error. Tessel.Param : not found a data with label '' in the parameter"),
])
def test_param_checks(args, message):
    t = tessel.Tessel()
    t.set_Param([2, 3])
    with pytest.raises(RuntimeError) as info:
        t.Param(*args)
    assert str(info.value) == message


def test_param_before_set_param_and_by_label():
    t = tessel.Tessel()
    with pytest.raises(RuntimeError, match="the dims of idxs should be same"):
        t.Param([0])
    t.set_Param([2, 3], ["row", "col"])
    a = t.Param([1, 2], "w")
    b = t.Param("w")
    assert str(a) == str(b) == "w"
    assert str(t.Param(idxs=[0, 1])) == "Param([0,1])"
    assert str(t.Param(emement_label="w")) == "w"
    with pytest.raises(RuntimeError, match="Can't set same label to different data element of the parameter"):
        t.Param([0, 0], "w")


@pytest.mark.parametrize("bad", [[-1], [0.0], [None], 0, "x0"])
def test_param_index_lists_reject_non_indices(bad):
    t = tessel.Tessel()
    t.set_Param([2])
    if isinstance(bad, str):  # a string selects the label form
        with pytest.raises(RuntimeError, match="not found a data with label 'x0'"):
            t.Param(bad)
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            t.Param(bad)


def test_set_param_rules():
    t = tessel.Tessel()
    t.set_Param(dim_size_s=[2, 3], dim_label_s=["a", "b"])
    assert t.get_Param_dims() == [2, 3] and t.mutable_parameter_total() == 6
    with pytest.raises(RuntimeError, match="can't use same labels"):
        t.set_Param([2, 2], ["a", "a"])
    with pytest.raises(RuntimeError) as info:
        t.set_Param([0, 3])
    assert str(info.value) == "NdArrayBase : failed to set dim_size_s\n"
    assert t.get_Param_dims() == [2, 3]
    for bad in ([2.0], [-1], None, 3):
        with pytest.raises(TypeError):
            t.set_Param(bad)


def test_display_ansatz_writes_to_the_native_standard_output():
    code = textwrap.dedent("""
        import io, sys
        import arvane, tessel
        t = tessel.Tessel()
        t.set_Param([2])
        t << arvane.H(0) << arvane.VRZ(1, 2.0 * t.Param([1], "b") + 0.5) << arvane.CNOT(0, 1).control([2])
        captured = io.StringIO()
        sys.stdout, real = captured, sys.stdout
        text = t.display_ansatz()
        sys.stdout = real
        sys.stderr.write(repr(text) + "|" + repr(captured.getvalue()))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    expected = "H q[0]\nRZ q[1],((2*b+0.5))\nCONTROL q[2]\nCNOT q[0],q[1]\nENDCONTROL\n"
    assert proc.stderr == repr(expected) + "|''"
    assert proc.stdout == expected


def test_append_returns_self_and_checks_the_map():
    main = tessel.Tessel()
    main.set_Param([3])
    sub = tessel.Tessel()
    sub.set_Param([2])
    sub << arvane.VRX(0, sub.Param([0])) << arvane.VRY(1, sub.Param([1]))
    with pytest.raises(RuntimeError) as info:
        main.append(sub, [(sub.Param([0]), main.Param([1]))])
    assert str(info.value).endswith("Should set all placeholders of subtsl")
    with pytest.raises(RuntimeError) as info:
        main.append(sub, [(main.Param([0]), sub.Param([1]))])
    assert str(info.value).endswith("should be at right")
    with pytest.raises(RuntimeError) as info:
        main.append(sub, [(sub.Param([0]) + 1.0, main.Param([1]))])
    assert str(info.value).endswith("only one placeholder ")
    pairs = [(sub.Param([0]), main.Param([2])), [sub.Param([1]), main.Param([0])]]
    assert main.append(sub_tsl=sub, placeholder_map=pairs) is main
    assert main.display_ansatz() == "RX q[0],(Param([2]))\nRY q[1],(Param([0]))\n"
    with pytest.raises(TypeError):
        main.append(sub, "ab")


def test_a_zero_before_the_last_leading_axis_says_which_shapes_are_taken():
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0]))
    assert t(np.zeros((0, 2))).expval_hamiltonian(arvane.Hamiltonian({"Z0": 1.0})) == []
    assert t(np.zeros((3, 0, 2))).expval_hamiltonian(arvane.Hamiltonian({"Z0": 1.0})) == []
    with pytest.raises(RuntimeError) as info:
        t(np.zeros((0, 3, 2)))
    assert str(info.value) == ("NdArrayBase : failed to set dim_size_s: params of shape (0, 3, 2) count their "
                               "parameter sets in the leading axes (0, 3), where a size 0 may stand only last (as in "
                               "(3, 0, 2)); no sets at all are params of shape (0, 2)\n")
    with pytest.raises(RuntimeError) as info:
        t(np.zeros((0, 0, 2)))
    assert str(info.value) == ("NdArrayBase : failed to set dim_size_s: params of shape (0, 0, 2) count their "
                               "parameter sets in the leading axes (0, 0), where a size 0 may stand only last; no "
                               "sets at all are params of shape (0, 2)\n")
