"""Backend "GPU" of the expectation forms: the CPU value where a device is found, otherwise a
clear RuntimeError that leaves nothing behind, so a second call fails the same way."""
import os

import numpy as np
import pytest

import arvane
import tessel

H = arvane.Hamiltonian({"Z0": 1.0, "X1": -0.5})
P = arvane.PauliOperator({"Z0": 1.0, "Y1": 0.25})
# Without a device the refusal says why: no device (or no driver), a driver older than the build
# needs, or no device code in the build.
NO_GPU = {'expval : backend "GPU" is not available, ' + reason + '.'
          for reason in ("no CUDA device found", "the CUDA driver is older than this build needs",
                         "this build has no GPU backend")}


def shared_memory_names():
    return set(os.listdir("/dev/shm")) if os.path.isdir("/dev/shm") else set()


def test_gpu_backend_gives_the_cpu_value_or_a_clear_error():
    t = tessel.Tessel()
    t.set_Param([2])
    t << arvane.VRY(0, t.Param([0])) << arvane.VRX(1, t.Param([1])) << arvane.CNOT(0, 1)
    r = t(np.array([[0.1, 0.2], [0.3, -0.4]]))
    forms = [
        lambda backend: r.expval_hamiltonian(H, used_threads=1, backend=backend),
        lambda backend: r.expval_hamiltonian(H, [1], 1, arvane.NoiseModel(), 1, backend),
        lambda backend: r.expval_pauli_operator(P, used_threads=1, backend=backend),
        lambda backend: r.expval_pauli_operator(P, [0], 1, arvane.NoiseModel(), 1, backend),
    ]
    before = shared_memory_names()
    for form in forms:
        expected = form("CPU")
        for _ in range(2):
            try:
                value = form("GPU")
            except RuntimeError as e:
                assert str(e) in NO_GPU
            else:
                assert value == pytest.approx(expected, abs=1e-12)
    # A refusal creates no shared block; a run on a device leaves at most this user's table.
    uid = os.geteuid()
    assert shared_memory_names() - before <= {f"GPU_USED.{uid}", f"GPU_USED.{uid}.devices"}
