"""Variational ground-state search of a transverse-field Ising chain with tessel.

    H = -sum_i Z_i Z_{i+1} - h sum_i X_i      (open chain of n qubits)

The ansatz is layered: a row of RY rotations on every qubit, then a CNOT chain, repeated; one
last row of RY rotations closes it. Its angles are the elements of one parameter of shape
[layers + 1, n]. Plain gradient descent with the adjoint gradients of
Tessel.get_gradients_and_expectation finds the ground energy, which is checked against the exact
lowest eigenvalue computed with NumPy. A batch evaluation of the trained circuit and of a few
perturbed copies shows TSLResult.

Run it with the modules on the path, e.g. `PYTHONPATH=build/python python examples/ground_state.py`.
"""
import numpy as np

import arvane  # registers gates, circuits, observables and noise models; import it before tessel
import tessel

N_QUBITS = 4
FIELD = 1.0
LAYERS = 4
STEPS = 300
LEARNING_RATE = 0.2
TOLERANCE = 1e-3


def ising_terms(n, field):
    terms = {f"Z{i} Z{i + 1}": -1.0 for i in range(n - 1)}
    terms.update({f"X{i}": -field for i in range(n)})
    return terms


def exact_ground_energy(n, terms):
    """Lowest eigenvalue of the dense Hamiltonian, qubit 0 the least significant bit."""
    paulis = {"X": np.array([[0, 1], [1, 0]]), "Z": np.array([[1, 0], [0, -1]])}
    dense = np.zeros((2 ** n, 2 ** n))
    for word, coefficient in terms.items():
        factors = {int(token[1:]): paulis[token[0]] for token in word.split()}
        matrix = np.ones((1, 1))
        for q in reversed(range(n)):
            matrix = np.kron(matrix, factors.get(q, np.eye(2)))
        dense += coefficient * matrix
    return np.linalg.eigvalsh(dense)[0]


def build_ansatz(n, layers):
    tsl = tessel.Tessel()
    tsl.set_Param([layers + 1, n], ["layer", "qubit"])
    for layer in range(layers + 1):
        for q in range(n):
            tsl << arvane.VRY(q, tsl.Param([layer, q]))
        if layer < layers:
            for q in range(n - 1):
                tsl << arvane.CNOT(q, q + 1)
    return tsl


def main():
    terms = ising_terms(N_QUBITS, FIELD)
    hamiltonian = arvane.Hamiltonian(terms)
    exact = exact_ground_energy(N_QUBITS, terms)

    tsl = build_ansatz(N_QUBITS, LAYERS)
    print(f"Transverse-field Ising chain, {N_QUBITS} qubits, h = {FIELD}")
    print(f"Ansatz: {LAYERS} layers, {tsl.mutable_parameter_total()} angles, parameter dims {tsl.get_Param_dims()}")

    rng = np.random.default_rng(7)
    params = rng.uniform(-0.1, 0.1, size=tsl.mutable_parameter_total())
    energy = None
    for step in range(STEPS + 1):
        result = tsl.get_gradients_and_expectation(params, hamiltonian, tessel.ADJOINT_DIFF)
        energy = result.expectation_val()
        if step % 25 == 0 or step == STEPS:
            print(f"step {step:4d}  energy {energy: .8f}")
        if step < STEPS:
            params -= LEARNING_RATE * np.asarray(result.gradients())

    print(f"variational ground energy {energy: .8f}")
    print(f"exact ground energy       {exact: .8f}")
    print(f"difference                {energy - exact: .2e}")

    # Batch evaluation: the trained angles and three perturbed copies, shaped [4, layers + 1, n],
    # give four circuits; one call takes the expectation of every circuit.
    batch = np.stack([params] + [params + rng.normal(0, 0.2, params.size) for _ in range(3)])
    circuits = tsl(batch.reshape(4, LAYERS + 1, N_QUBITS))
    energies = circuits.expval_hamiltonian(hamiltonian)
    print("batch energies (trained, then perturbed):", " ".join(f"{e:.6f}" for e in energies))
    print("circuit 0 holds", len(circuits.at([0]).gate_operations()), "gates")

    if abs(energy - exact) > TOLERANCE or abs(energies[0] - energy) > 1e-9:
        raise SystemExit("the variational search did not reach the exact ground energy")
    print("converged within", TOLERANCE)


if __name__ == "__main__":
    main()
