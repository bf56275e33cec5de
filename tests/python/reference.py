"""A small dense state-vector simulator in NumPy, independent of the library: the truth that the
Python tests compare against. Qubit 0 is the least significant bit of an amplitude index."""
import numpy as np

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)
H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
S = np.diag([1, 1j])
T = np.diag([1, np.exp(1j * np.pi / 4)])
PAULI = {"I": I2, "X": X, "Y": Y, "Z": Z}


def rx(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(theta):
    return np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])


ROTATIONS = {"RX": rx, "RY": ry, "RZ": rz}


def operator_on(n, factors):
    """The 2^n x 2^n operator that applies factors[q] (2x2) on qubit q and the identity elsewhere."""
    out = np.ones((1, 1), dtype=complex)
    for q in reversed(range(n)):
        out = np.kron(out, factors.get(q, I2))
    return out


def controlled(n, controls, target, u):
    """The 2^n x 2^n operator of u on `target` when every qubit of `controls` is 1."""
    dim = 2 ** n
    out = np.eye(dim, dtype=complex)
    for k in range(dim):
        if all((k >> c) & 1 for c in controls) and not (k >> target) & 1:
            k1 = k | (1 << target)
            out[np.ix_([k, k1], [k, k1])] = u
    return out


def zero_state(n):
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1
    return psi


def pauli_matrix(n, word):
    """The matrix of a Pauli word such as "Z0 X2" on n qubits."""
    factors = {int(tok[1:]): PAULI[tok[0]] for tok in word.split()}
    return operator_on(n, factors)


def observable_matrix(n, terms):
    """Sum of coefficient x Pauli word over a dict of terms."""
    return sum(c * pauli_matrix(n, w) for w, c in terms.items())


def expectation(psi, matrix):
    return float(np.real(np.vdot(psi, matrix @ psi)))
