"""The tessel module surface: registration order, the DiffMethod enumeration, classes without
constructors, signatures and docstrings, and the import without the companion module."""
import subprocess
import sys
import textwrap

import pytest

import arvane  # noqa: F401  (registers the companion types before tessel is imported)
import tessel

CLASSES = ["Parameter", "ResGradients", "ResNGradients", "DiffMethod", "ResGradientsAndExpectation",
           "ResNResGradientsAndExpectation", "Tessel", "TSLResult", "ParamExpression"]


def test_namespace_in_registration_order():
    names = [n for n in vars(tessel) if not n.startswith("__")]
    expected = CLASSES[:4] + ["ADJOINT_DIFF"] + CLASSES[4:]
    assert names == expected


@pytest.mark.parametrize("name", CLASSES)
def test_classes_belong_to_the_module_and_have_no_instance_dict(name):
    cls = getattr(tessel, name)
    assert cls.__module__ == "tessel"
    assert hasattr(cls, "_pybind11_conduit_v1_")


@pytest.mark.parametrize("name", ["Parameter", "ResGradients", "ResNGradients",
                                  "ResGradientsAndExpectation", "ResNResGradientsAndExpectation"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=f"^tessel.{name}: No constructor defined!$"):
        getattr(tessel, name)()


def test_instances_take_no_new_attributes():
    t = tessel.Tessel()
    with pytest.raises(AttributeError):
        t.anything = 1


def test_diff_method_enumeration():
    dm = tessel.DiffMethod
    assert tessel.ADJOINT_DIFF is dm.ADJOINT_DIFF
    assert dm.ADJOINT_DIFF.value == 1 and int(tessel.ADJOINT_DIFF) == 1
    assert dm(1) == tessel.ADJOINT_DIFF and tessel.ADJOINT_DIFF == 1
    assert (tessel.ADJOINT_DIFF == None) is False and (tessel.ADJOINT_DIFF != None) is True  # noqa: E711
    assert dm(7).name == "???" and dm(7).value == 7
    assert str(dm.ADJOINT_DIFF) == "DiffMethod.ADJOINT_DIFF"
    assert repr(dm.ADJOINT_DIFF) == "<DiffMethod.ADJOINT_DIFF: 1>"
    assert list(dm.__members__) == ["ADJOINT_DIFF"]
    assert dm.__doc__.startswith("Members:\n\n  ADJOINT_DIFF : ")
    assert "Efficient calculation of gradients in classical simulations of variational quantum algorithms" \
        in dm.__doc__
    assert hash(dm.ADJOINT_DIFF) == 1


def test_stored_signatures_name_the_registered_types():
    doc = tessel.Tessel.get_gradients.__doc__
    assert ("get_gradients(self: tessel.Tessel, params: numpy.ndarray[numpy.float64], "
            "observable: arvane.Hamiltonian, diff_method: tessel.DiffMethod) -> tessel.ResGradients") in doc
    assert "param_group_total: int" in doc
    assert ("append(self: tessel.Tessel, sub_tsl: tessel.Tessel, placeholder_map: "
            "list[tuple[tessel.ParamExpression, tessel.ParamExpression]]) -> tessel.Tessel") in tessel.Tessel.append.__doc__
    assert "__call__(self: tessel.Tessel, params: numpy.ndarray[numpy.float64]) -> tessel.TSLResult" \
        in tessel.Tessel.__call__.__doc__
    assert "Param(self: tessel.Tessel, idxs: list[int]) -> tessel.ParamExpression" in tessel.Tessel.Param.__doc__
    # No signature of the module names a native type (the companion was imported first).
    native = []
    for name in dir(tessel):
        item = getattr(tessel, name)
        if isinstance(item, type):
            native += [f"{name}.{a}" for a in vars(item) if "Arvane3::" in (getattr(getattr(item, a), "__doc__", None) or "")]
    assert native == []
    assert "backend: str = 'CPU'" in tessel.TSLResult.expval_hamiltonian.__doc__
    assert "used_threads: int = 4" in tessel.TSLResult.expval_hamiltonian.__doc__


def test_method_docstrings():
    assert tessel.Tessel.get_Param_dims.__doc__ == (
        "get_Param_dims(self: tessel.Tessel) -> list[int]\n\n\n"
        "@brief Retrieves the dimension information of the `Param` object.\n"
        "@return returns a vector of size_t values representing the dimension sizes associated with the "
        "`Param` object.\n" + " " * 12 + "\n")
    doc = tessel.ResNResGradientsAndExpectation.at.__doc__
    assert doc.endswith("ResGradientsAndExpectation object.\n" + " " * 13 + "\n")
    doc = tessel.ParamExpression.get_expression_val.__doc__
    assert doc.endswith("calculate_expression_val firstly.\n" + " " * 16 + "\n")
    assert "The quantum \n@param qgate" in tessel.Tessel.__lshift__.__doc__
    assert "\n@param emement_label a label string to identify the parameter \n" in tessel.Tessel.Param.__doc__
    assert tessel.ResGradients.__doc__.startswith("A class dedicated to managing gradient values. ")
    assert tessel.Tessel.__doc__ is None and tessel.TSLResult.__doc__ is None
    full_form = tessel.TSLResult.expval_hamiltonian.__doc__.split("\n\n2. ")[0]
    assert full_form.endswith(
        "@param Ham The Hamiltonian for which the expectation value is to be computed.\n"
        "@param shots The number of measurements to perform. Default is 1.\n"
        "@param model The noise model to apply during the simulation. Default is an empty (ideal) NoiseModel.\n"
        "@param used_threads The number of threads to use for parallel computation. Default is 4.\n"
        '@param backend Specifies the backend for computation ("CPU" by default,but you can select "GPU").\n\n'
        "@return A reference to a vector of doubles containing the expectation values\n"
        "of the Hamiltonian terms.\n" + " " * 12)
    assert '("CPU" by default, but you can select "GPU")' in tessel.TSLResult.expval_pauli_operator.__doc__


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          check=False)


def test_import_without_the_companion():
    proc = run_python("""
        import sys
        import numpy as np
        import tessel
        assert "arvane" not in sys.modules
        t = tessel.Tessel()
        t.set_Param([2], ["d"])
        x = t.Param([0], "x")
        assert str(t.Param("x") + 1.0) == "(x+1)"
        assert t.mutable_parameter_total() == 2
        try:
            t << 5
        except TypeError as e:
            print("lshift", "incompatible function arguments" in str(e))
        r = t(np.array([0.5, 0.25]))
        try:
            r.at([0])
        except TypeError as e:
            # The binding library raises its conversion error from the unregistered-type error.
            print("at", str(e.__cause__).startswith("Unregistered type : Arvane3::QCircuit"))
        print("doc", "Arvane3::QGate" in tessel.Tessel.__lshift__.__doc__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:3] == ["lshift True", "at True", "doc True"]


def test_companion_imported_after_tessel_still_works():
    proc = run_python("""
        import numpy as np
        import tessel, arvane
        t = tessel.Tessel()
        t.set_Param([1])
        t << arvane.VRX(0, t.Param([0]))
        r = t.get_gradients_and_expectation(np.array([0.3]), arvane.Hamiltonian({"Z0": 1.0}), tessel.ADJOINT_DIFF)
        print(round(r.expectation_val(), 12))
    """)
    assert proc.returncode == 0, proc.stderr
    assert float(proc.stdout) == pytest.approx(0.955336489125606)


def test_numpy_is_set_up_when_the_modules_are_imported():
    # Each module imports NumPy and readies its access to it while it is imported, so that no
    # call has a one-time step to make. Without NumPy, the import fails and registers nothing:
    # once NumPy can be imported, importing the module again works.
    proc = run_python("""
        import math, sys
        sys.modules["numpy"] = None
        for name in ("arvane", "tessel"):
            try:
                __import__(name)
            except ImportError as e:
                print(name, type(e.__cause__).__name__)
        del sys.modules["numpy"]
        import arvane, tessel
        print("load", "numpy" in sys.modules)
        t = tessel.Tessel()
        t.set_Param([1])
        t << arvane.VRY(0, t.Param([0]))
        [z] = t([0.5]).expval_hamiltonian(arvane.Hamiltonian({"Z0": 1.0}))
        print("converted", abs(z - math.cos(0.5)) < 1e-12)
        print(arvane.Oracle([0], [[0, 1], [1, 0]]).matrix().real.tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["arvane ModuleNotFoundError", "tessel ModuleNotFoundError", "load True",
                                        "converted True", "[[0.0, 1.0], [1.0, 0.0]]"]


def test_companion_signatures_name_python_types():
    # Variational rotations take tessel.ParamExpression angles; tessel registers that type after
    # arvane is imported, yet the signatures name it as Python knows it.
    assert "VRX(q: int, angle: tessel.ParamExpression) -> arvane.VariationalQuantumGate" in arvane.VRX.__doc__
    assert ("VCRZ(control: int, target: int, angle: tessel.ParamExpression) -> arvane.VariationalQuantumGate"
            in arvane.VCRZ.__doc__)
    assert "params: list[Union[tessel.ParamExpression, float]]" in arvane.VariationalQuantumGate.__init__.__doc__
    assert "qubit: int = -1" in arvane.NoiseModel.add_readout_error.__doc__
    native = []
    for name in dir(arvane):
        item = getattr(arvane, name)
        docs = [(name, item.__doc__ or "")]
        if isinstance(item, type):
            docs += [(f"{name}.{a}", getattr(getattr(item, a), "__doc__", None) or "") for a in vars(item)]
        native += [where for where, doc in docs if "Arvane3::" in doc]
    assert native == []
