"""How long after Ctrl-C (SIGINT) a long call from Python raises KeyboardInterrupt.

Two calls that share whole units of work over a thread team, on 20-qubit states:
    grad   t.get_gradients(params, h, 4, tessel.ADJOINT_DIFF): 4 parameter sets of a circuit of
           LAYERS layers (VRY on every qubit, then a CNOT chain), one set per thread
    shots  a noisy expectation (a bit flip after every H) of the same kind of circuit, shot by
           shot, the shots shared over a team
For each, TRIES calls are each sent SIGINT at a random moment between 0.3 s and 0.8 s after they
start (the call itself takes longer); the time from the signal to the KeyboardInterrupt is
recorded, and its median and maximum printed with the machine's load average. The Python side
looks for a pending signal every 50 ms of a call, so the latency is that at most plus the time the
work in hand takes to reach its next check.

Run it against the build tree (after `bash tools/run.sh build`):
    PYTHONPATH=build/python .venv/bin/python bench/interrupt_latency.py
Options: --tries 10  --kinds grad,shots  --qubits 20  --layers 10
"""
import argparse
import os
import random
import signal
import statistics
import sys
import threading
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, os.path.join(os.environ.get("TESSEL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))

import numpy as np  # noqa: E402

import arvane  # noqa: E402
import tessel  # noqa: E402


def layered(n, layers):
    t = tessel.Tessel()
    t.set_Param([layers, n])
    for layer in range(layers):
        for q in range(n):
            t << arvane.VRY(q, t.Param([layer, q]) * 1.5 + 0.1)
        for q in range(n - 1):
            t << arvane.CNOT(q, q + 1)
    return t


def make_call(kind, n, layers):
    rng = np.random.default_rng(7)
    h = arvane.Hamiltonian({f"Z{q}": 1.0 + 0.1 * q for q in range(n)})
    if kind == "grad":
        t = layered(n, layers)
        params = rng.uniform(-3, 3, size=(4, layers, n))
        return lambda: t.get_gradients(params, h, 4, tessel.ADJOINT_DIFF)
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0]))
    for layer in range(layers):
        for q in range(n):
            t << arvane.H(q) << arvane.RY(q, 0.1 * layer + 0.03 * q)
        for q in range(n - 1):
            t << arvane.CNOT(q, q + 1)
    result = t(np.array([0.3]))
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.bit_flip_error(0.1), "H")
    z = arvane.Hamiltonian({"Z0": 1.0})
    return lambda: result.expval_hamiltonian(z, [0], 10**6, model)


def latency(call):
    """Seconds from SIGINT to KeyboardInterrupt for one call; None when the call ended first."""
    sent = []

    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(random.uniform(0.3, 0.8), send)
    try:
        timer.start()
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.cancel()
        timer.join()
    return None


def load_average():
    return "load %.1f %.1f %.1f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tries", type=int, default=10)
    parser.add_argument("--kinds", default="grad,shots")
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--layers", type=int, default=10)
    a = parser.parse_args()
    # Python's own handler, also when started with SIGINT ignored (in the background of a shell).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Parameter sets are passed as an array of shape (sets, layers, qubits).
    warnings.filterwarnings("ignore", ".*is not a one-dimensional array")
    print(f"| call | tries | median ms | max ms | {load_average()} |")
    print("| --- | --- | --- | --- | --- |")
    for kind in a.kinds.split(","):
        call = make_call(kind, a.qubits, a.layers)
        times = [latency(call) for _ in range(a.tries)]
        ms = sorted(1000 * t for t in times if t is not None)
        missed = sum(t is None for t in times)
        note = f" ({missed} ended first)" if missed else ""
        if ms:
            print(f"| {kind} | {len(ms)}{note} | {statistics.median(ms):.0f} | {ms[-1]:.0f} | {load_average()} |")
        else:
            print(f"| {kind} | 0{note} | - | - | {load_average()} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
