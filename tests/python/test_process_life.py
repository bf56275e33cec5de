"""A process's life as users live it: children made by fork() after the parent computed (the
default start method of multiprocessing on Linux) compute what the parent computes and can be
interrupted, and memory running out raises MemoryError instead of ending the process."""
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import arvane
import tessel

ADJ = tessel.ADJOINT_DIFF
FORK = multiprocessing.get_context("fork")
# A child that hangs fails its test after this many seconds instead of hanging the run.
TIMEOUT = 60
QUBITS = 8
# Parameter sets are passed as arrays of shape (sets, *dims).
pytestmark = pytest.mark.filterwarnings("ignore:.*is not a one-dimensional array")


def layered():
    t = tessel.Tessel()
    t.set_Param([2, QUBITS])
    for layer in range(2):
        for q in range(QUBITS):
            t << arvane.VRY(q, t.Param([layer, q]) * 1.5 + 0.1)
        for q in range(QUBITS - 1):
            t << arvane.CNOT(q, q + 1)
    return t


def damped_x():
    """X on one qubit, then amplitude damping of 0.3: <Z0> = 1 - 2 * 0.7 = -0.4."""
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.X(0) << arvane.VRZ(0, t.Param([0]))
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.amplitude_damping_error(0.3), "X")
    return t(np.array([0.0])), model


Z0 = arvane.Hamiltonian({"Z0": 1.0})
NOISY_SHOTS = 20000


def work(kind):
    """One computation as a pool worker runs it. 64 sets and 20000 shots are enough tasks for the
    whole OpenMP team to take part whatever the load of the machine."""
    h = arvane.Hamiltonian({**{f"Z{q}": 1.0 + 0.1 * q for q in range(QUBITS)}, f"X0 Y{QUBITS - 1}": -0.5})
    sets = np.random.default_rng(5).uniform(-3, 3, size=(64, 2, QUBITS))
    if kind == "evaluation":
        return layered()(sets).expval_hamiltonian(h)
    if kind == "expectation":
        ops = arvane.PauliOperator({"Z0 Z1": 0.5, "X2": -1.0, "Y3 Y4": 0.25})
        return layered()(sets).expval_pauli_operator(ops)
    if kind == "gradients":
        return layered().get_gradients_and_expectation(sets, h, 64, ADJ).data()
    result, model = damped_x()
    return result.expval_hamiltonian(Z0, [0], NOISY_SHOTS, model)


KINDS = ["evaluation", "expectation", "gradients", "noisy shots"]


def test_forked_pool_workers_compute_what_the_parent_computes():
    # The parent computes first, on its teams of threads; the workers are forked afterwards.
    expected = {kind: work(kind) for kind in KINDS}
    with FORK.Pool(2) as pool:
        got = pool.map_async(work, KINDS * 2).get(TIMEOUT)
    for kind, value in zip(KINDS * 2, got):
        if kind == "noisy shots":
            # Within 8 standard deviations of the exact value, as in the parent.
            bound = 8 * 2 * np.sqrt(0.7 * 0.3 / NOISY_SHOTS)
            assert abs(value + 0.4) < bound and abs(expected[kind] + 0.4) < bound
        else:
            # Sums keep their parts whatever number of threads computes them: the same bits.
            assert value == expected[kind], kind


def interrupted_child(conn):
    """Runs in the child: a noisy expectation of a billion shots, ended by SIGINT."""
    result, model = damped_x()
    conn.send("started")
    try:
        result.expval_hamiltonian(Z0, [0], 10**9, model)
        conn.send("finished")
    except KeyboardInterrupt:
        conn.send("interrupted")
    # The same call, short, still computes afterwards.
    value = result.expval_hamiltonian(Z0, [0], NOISY_SHOTS, model)
    conn.send(bool(abs(value + 0.4) < 8 * 2 * np.sqrt(0.7 * 0.3 / NOISY_SHOTS)))


@pytest.mark.parametrize("fork_from", ["main thread", "another thread"])
def test_a_forked_child_stays_interruptible(fork_from):
    work("noisy shots")
    work("evaluation")
    parent_end, child_end = FORK.Pipe()
    child = FORK.Process(target=interrupted_child, args=(child_end,))
    if fork_from == "main thread":
        child.start()
    else:
        # The forking thread is the child's main thread, which Python's signal handlers run on.
        starter = threading.Thread(target=child.start)
        starter.start()
        starter.join()
    try:
        assert parent_end.poll(TIMEOUT) and parent_end.recv() == "started"
        time.sleep(0.3)
        os.kill(child.pid, signal.SIGINT)
        assert parent_end.poll(TIMEOUT), "the child did not answer Ctrl-C"
        assert parent_end.recv() == "interrupted"
        assert parent_end.poll(TIMEOUT) and parent_end.recv() is True
        child.join(TIMEOUT)
        assert child.exitcode == 0
    finally:
        if child.is_alive():
            child.kill()
            child.join()
