"""Noisy shots of a random 10-qubit circuit from Python: one thread against the default team, and
beside Qiskit Aer on the same circuit and noise when Aer is importable (its row is skipped
otherwise).

Workload: N qubits (default 10), LAYERS random layers (default 20), each a rotation RX, RY or RZ
of a random angle on every qubit and a CNOT on every other pair ((0,1), (2,3), ... in even layers,
(1,2), (3,4), ... in odd ones): 300 gates for 10 qubits and 20 layers. A depolarising error of
probability P (default 0.01) follows every gate: the one-qubit channel after a rotation and the
same channel on each qubit of a CNOT. The call is
    t(x).expval_hamiltonian(Hamiltonian({"Z0": 1.0}), SHOTS, model)
with SHOTS 2000 and 1000. Each cell is timed in fresh processes taken in turn (one thread,
default, one, default, ...), REPEATS calls per process after one warm-up call; it prints the
median and the fastest call and the ratios one / default and tessel / Aer (both at the default
thread count, Aer with max_parallel_threads set to the same count).

Run it against the build tree (after `bash tools/run.sh build`):
    PYTHONPATH=build/python .venv/bin/python bench/noisy_peer.py
Options: --qubits 10  --layers 20  --p 0.01  --shots 2000,1000  --processes 3  --repeats 5
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import json, os, sys, time
import numpy as np
spec = json.loads(sys.argv[1])
n, layers, p, shots, repeats, seed = (spec[k] for k in ("n", "layers", "p", "shots", "repeats", "seed"))
rng = np.random.default_rng(seed)
axes = rng.integers(0, 3, size=(layers, n))
angles = rng.uniform(0, 2 * np.pi, size=(layers, n))
pairs = [[(q, q + 1) for q in range(layer % 2, n - 1, 2)] for layer in range(layers)]

def timed(call):
    call()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return times

if spec["side"] == "tessel":
    import arvane, tessel
    t = tessel.Tessel()
    t.set_Param([1])
    make = (arvane.RX, arvane.RY, arvane.RZ)
    for layer in range(layers):
        for q in range(n):
            t << make[axes[layer, q]](q, float(angles[layer, q]))
        for a, b in pairs[layer]:
            t << arvane.CNOT(a, b)
    model = arvane.NoiseModel()
    error = arvane.depolarizing_error(p)
    model.add_quantum_error(error, ["RX", "RY", "RZ"])
    model.add_quantum_error(error, ["CNOT"])
    h = arvane.Hamiltonian({"Z0": 1.0})
    x = np.array([0.0])
    times = timed(lambda: t(x).expval_hamiltonian(h, shots, model))
else:
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator
    from qiskit_aer.noise import NoiseModel, depolarizing_error
    qc = QuantumCircuit(n, 1)
    for layer in range(layers):
        for q in range(n):
            (qc.rx, qc.ry, qc.rz)[axes[layer, q]](float(angles[layer, q]), q)
        for a, b in pairs[layer]:
            qc.cx(a, b)
    qc.measure(0, 0)
    one = depolarizing_error(p, 1)
    model = NoiseModel()
    model.add_all_qubit_quantum_error(one, ["rx", "ry", "rz"])
    model.add_all_qubit_quantum_error(one.tensor(one), ["cx"])
    threads = int(spec["threads"])
    sim = AerSimulator(noise_model=model, max_parallel_threads=threads, max_parallel_shots=threads)
    times = timed(lambda: sim.run(qc, shots=shots).result())
print(json.dumps(times))
"""


def aer_importable():
    probe = "import qiskit, qiskit_aer"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def run_side(spec, env):
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--qubits", type=int, default=10)
    parser.add_argument("--layers", type=int, default=20)
    parser.add_argument("--p", type=float, default=0.01)
    parser.add_argument("--shots", default="2000,1000")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    env = dict(os.environ)
    if "PYTHONPATH" not in env:
        env["PYTHONPATH"] = os.path.join(os.environ.get("TESSEL_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    one_env = dict(env, OMP_NUM_THREADS="1")
    default_env = {k: v for k, v in env.items() if k != "OMP_NUM_THREADS"}
    threads = os.cpu_count()
    peer = aer_importable()

    print(f"{args.qubits} qubits, {args.layers} layers, depolarising {args.p} after every gate; "
          f"load average {os.getloadavg()[0]:.1f}; {threads} processors")
    print("| shots | one thread ms (median / min) | default ms (median / min) | one / default | Aer ms (median / min) | tessel / Aer |")
    print("|---|---|---|---|---|---|")
    for shots in (int(s) for s in args.shots.split(",")):
        spec = {"n": args.qubits, "layers": args.layers, "p": args.p, "shots": shots, "repeats": args.repeats,
                "seed": 7, "threads": threads}
        one, many, aer = [], [], []
        for _ in range(args.processes):
            one += run_side(dict(spec, side="tessel"), one_env)
            many += run_side(dict(spec, side="tessel"), default_env)
            if peer:
                aer += run_side(dict(spec, side="aer"), default_env)
        cell = lambda ts: f"{1e3 * statistics.median(ts):.1f} / {1e3 * min(ts):.1f}"
        ratio = statistics.median(one) / statistics.median(many)
        aer_cells = (cell(aer), f"{statistics.median(many) / statistics.median(aer):.2f}") if aer else (
            "skipped: Aer not importable", "")
        print(f"| {shots} | {cell(one)} | {cell(many)} | {ratio:.2f} | {aer_cells[0]} | {aer_cells[1]} |")


if __name__ == "__main__":
    main()
