"""Calls spaced in time, as an optimiser loop makes them: the default thread count against one.

An optimiser does Python work, plotting, I/O or waits between two calls, so a call rarely follows
the previous one back to back. For every GAP x qubits x kind this runs, in fresh processes, a few
warm-up calls, then calls each preceded by a sleep of GAP seconds, with the default thread count
("default", OMP_NUM_THREADS unset) and with OMP_NUM_THREADS=1 ("one"), and prints the median and
90th percentile of the call times and their ratios as a markdown table. The N calls of a cell come
from R processes per thread count taken in turn (default, one, default, ...), so that both see the
same phases of a machine whose speed drifts.

Workload: 4 layers of VRY and VRZ on every qubit followed by a CNOT chain, and
H = sum_i Z_i + 0.5 sum_i X_i X_{i+1}.
    E     t(x).expval_hamiltonian(h)        (its default used_threads)
    grad  t.get_gradients_and_expectation(x, h, tessel.ADJOINT_DIFF)

Marked cells: "slower" where default breaks median <= 1.1x and p90 <= 1.5x of one thread's;
"gain<1.8" where, from 16 qubits on a run without --busy, default is not 1.8x faster than one
(median).

Run it against the build tree (after `bash tools/run.sh build`):
    PYTHONPATH=build/python .venv/bin/python bench/spaced_calls.py --quick
    PYTHONPATH=build/python .venv/bin/python bench/spaced_calls.py --busy 1 --out spaced.md
Options: --gaps 0,0.05  --qubits 12,16  --kinds E,grad  --calls 15  --rounds 3  --busy N (N other
processes each keep a core busy for the whole run)  --quick (a small grid)  --out FILE (the table
as markdown)  --noise-floor (both sides one thread: the marks such a run gets are the machine's own
spread between identical processes, the floor against which the marks of a real run are read). Without PYTHONPATH the modules are looked for in build/python (or $TESSEL_BUILD_DIR).
"""
import argparse
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = 4
WARMUP = 3
# A core kept busy: spin until the benchmark that started it is gone, even if it was killed.
SPIN = "import os, sys\nwhile os.getppid() == int(sys.argv[1]):\n    for _ in range(10**6): pass\n"


def measure(kind, qubits, gap, calls):
    """Runs in the child process: prints the times of the calls in milliseconds as JSON."""
    import numpy as np
    import arvane  # registers the gates and observables; import it before tessel
    import tessel

    t = tessel.Tessel()
    t.set_Param([LAYERS, qubits, 2])
    for layer in range(LAYERS):
        for q in range(qubits):
            t << arvane.VRY(q, t.Param([layer, q, 0])) << arvane.VRZ(q, t.Param([layer, q, 1]))
        for q in range(qubits - 1):
            t << arvane.CNOT(q, q + 1)
    terms = {f"Z{q}": 1.0 for q in range(qubits)}
    terms.update({f"X{q} X{q + 1}": 0.5 for q in range(qubits - 1)})
    h = arvane.Hamiltonian(terms)
    if kind == "E":
        call = lambda x: t(x).expval_hamiltonian(h)
    else:
        call = lambda x: t.get_gradients_and_expectation(x, h, tessel.ADJOINT_DIFF)
    # A new point for every call, as an optimiser's steps give.
    rng = np.random.default_rng(11)
    points = rng.uniform(-np.pi, np.pi, size=(WARMUP + calls, t.mutable_parameter_total()))
    for x in points[:WARMUP]:
        call(x)
    times = []
    for x in points[WARMUP:]:
        time.sleep(gap)
        start = time.perf_counter()
        call(x)
        times.append((time.perf_counter() - start) * 1e3)
    print(json.dumps(times))


def run_process(kind, qubits, gap, calls, threads):
    """The call times (ms) of one fresh process; threads None: the default."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    if not env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.path.join(os.environ.get("TESSEL_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    args = [sys.executable, os.path.abspath(__file__), "--child", kind, str(qubits), repr(gap), str(calls)]
    done = subprocess.run(args, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"measuring {kind} n={qubits} GAP={gap} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def run_cell(kind, qubits, gap, calls, rounds, noise_floor=False):
    """Median and p90 (ms) of the default and of one thread for one cell: `rounds` fresh processes
    each, taken in turn (default, one, default, ...), so that both see the same phases of a machine
    whose speed drifts; their calls are pooled. With `noise_floor` the "default" side runs one
    thread too."""
    per_process = max(2, -(-calls // rounds))
    sides = {"default": 1 if noise_floor else None, "one": 1}
    times = {side: [] for side in sides}
    for _ in range(rounds):
        for side, threads in sides.items():
            times[side] += run_process(kind, qubits, gap, per_process, threads)

    def stats(values):
        return statistics.median(values), statistics.quantiles(values, n=10, method="inclusive")[8]

    return stats(times["default"]) + stats(times["one"])


def ms(value):
    return f"{value:.3g}" if value < 1000 else f"{value:.0f}"


def stop_busy(spinners):
    for p in spinners:
        p.terminate()
    for p in spinners:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def numbers(text, kind):
    return [kind(v) for v in text.split(",") if v.strip()]


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        measure(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--gaps", help="seconds between calls (default 0,0.001,0.01,0.05,0.2,1)")
    parser.add_argument("--qubits", help="sizes (default 10,12,14,16,20)")
    parser.add_argument("--kinds", help="E, grad or both (default E,grad)")
    parser.add_argument("--calls", type=int, help="timed calls per cell and thread count (default 15)")
    parser.add_argument("--rounds", type=int, help="fresh processes per cell and thread count, taken in turn, "
                        "whose calls are pooled (default 3; 1 with --quick)")
    parser.add_argument("--busy", type=int, default=0, metavar="N", help="N other processes keep a core busy each")
    parser.add_argument("--quick", action="store_true", help="a small grid for a smoke run: GAP 0,0.01, 10 and 12 qubits, 5 calls")
    parser.add_argument("--out", metavar="FILE", help="also write the table to FILE as markdown")
    parser.add_argument("--noise-floor", action="store_true",
                        help="one thread on both sides: the marks of identical processes on this machine")
    a = parser.parse_args()
    gaps = numbers(a.gaps or ("0,0.01" if a.quick else "0,0.001,0.01,0.05,0.2,1"), float)
    qubits = numbers(a.qubits or ("10,12" if a.quick else "10,12,14,16,20"), int)
    kinds = numbers(a.kinds or "E,grad", str)
    calls = a.calls or (5 if a.quick else 15)
    rounds = a.rounds or (1 if a.quick else 3)
    if calls < 2 or rounds < 1 or a.busy < 0 or not set(kinds) <= {"E", "grad"}:
        parser.error("--calls must be at least 2, --rounds at least 1, --busy at least 0, --kinds among E,grad")

    omp = " ".join(f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("OMP_") and k != "OMP_NUM_THREADS")
    lines = [f"Spaced calls: {os.cpu_count()} cores, {a.busy} busy, {calls} calls per cell in {rounds} processes "
             f"taken in turn, each after {WARMUP} warm-up, "
             f"{platform.python_implementation()} {platform.python_version()}{', ' + omp if omp else ''}"
             f"{'; NOISE FLOOR: both sides one thread' if a.noise_floor else ''}. "
             "Times in ms, median / p90; ratio = default / one; speedup = one / default (median).",
             "**slower**: default breaks median <= 1.1x and p90 <= 1.5x of one's; **gain<1.8**: from 16 qubits "
             "without busy processes, default is not 1.8x faster than one (median).", "",
             "| GAP s | n | kind | default | one | ratio med | ratio p90 | speedup | mark |",
             "|---|---|---|---|---|---|---|---|---|"]
    print("\n".join(lines), flush=True)
    # SIGTERM ends the run like Ctrl-C does: the running cell's process and the spinners are stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    spinners = []
    try:
        for _ in range(a.busy):
            spinners.append(subprocess.Popen([sys.executable, "-c", SPIN, str(os.getpid())], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for gap in gaps:
            for n in qubits:
                for kind in kinds:
                    dm, dp, om, op = run_cell(kind, n, gap, calls, rounds, a.noise_floor)
                    marks = []
                    if dm > 1.1 * om or dp > 1.5 * op:
                        marks.append("slower")
                    if n >= 16 and a.busy == 0 and not a.noise_floor and om < 1.8 * dm:
                        marks.append("gain<1.8")
                    lines.append(f"| {gap:g} | {n} | {kind} | {ms(dm)} / {ms(dp)} | {ms(om)} / {ms(op)} | "
                                 f"{dm / om:.2f} | {dp / op:.2f} | {om / dm:.2f} | {' '.join(f'**{m}**' for m in marks)} |")
                    print(lines[-1], flush=True)
    finally:
        stop_busy(spinners)
    if a.out:
        with open(a.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
