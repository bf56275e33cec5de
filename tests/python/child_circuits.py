"""The circuit, observable and parameter values that the child programs of the process tests
compute with. Imports nothing but the two modules (no NumPy, no `threading`)."""
import arvane
import tessel


def layered(n, layers):
    """`layers` layers of RY rotations (angles 1.5 p + 0.1 over a parameter of shape [layers, n])
    each followed by a CNOT chain."""
    t = tessel.Tessel()
    t.set_Param([layers, n])
    for layer in range(layers):
        for q in range(n):
            t << arvane.VRY(q, t.Param([layer, q]) * 1.5 + 0.1)
        for q in range(n - 1):
            t << arvane.CNOT(q, q + 1)
    return t


def hamiltonian(n):
    """Z on every qubit, and -0.5 X0 Y(n-1)."""
    return arvane.Hamiltonian({**{f"Z{q}": 1.0 for q in range(n)}, f"X0 Y{n - 1}": -0.5})


def values(n, layers):
    """One parameter set for layered(n, layers), as a list."""
    return [0.1 * i - 1.0 for i in range(layers * n)]
