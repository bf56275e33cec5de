"""Batches of parameter sets, one build beside another: the batch expectation and the group gradient.

For every kind x thread count, persistent processes (one per side: a build's Python modules) make
their warm-up calls, then take turns, round after round, each timing CALLS calls of 256 parameter
sets (a new batch each call); the order of the turns is rotated every round, so that every side sees
the same moments of a machine whose load drifts. Give the same build twice (an A/A pair) to read
the spread between identical processes beside the difference between two builds. The table gives,
per side, the median and quartiles of the call times, and each side's median over the first side's
with the share of rounds in which the side was slower than the first.

Workload: 4 layers of VRY and VRZ on every qubit followed by a CNOT chain, and
H = sum_i Z_i + 0.5 sum_i X_i X_{i+1}, at --qubits (12) and --sets (256) parameter sets.
    E     t(X).expval_hamiltonian(h)                             (the list form: every set)
    grad  t.get_gradients_and_expectation(X.ravel(), h, sets, tessel.ADJOINT_DIFF)

    .venv/bin/python bench/batch_sums.py --side old=../old/build/python --side new=build/python \\
        --side old2=../old/build/python --kinds E:1,grad:default --rounds 15
Options: --side NAME=DIR (repeatable; the first is the floor of the ratios)  --kinds KIND:THREADS,...
(THREADS a count or "default", OMP_NUM_THREADS unset)  --qubits 12  --sets 256  --rounds 15
--calls 3 (timed calls per turn)  --out FILE (the table as markdown).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

from spaced_calls import child_env, serve_turns, workload

WARMUP = 2


def make_call(kind, qubits, sets):
    """The call of `kind` and its batches (a new one each call): an endless iterator."""
    import numpy as np
    import tessel

    t, h = workload(qubits)
    size = t.mutable_parameter_total()
    if kind == "E":
        call = lambda x: t(x).expval_hamiltonian(h)
    else:
        call = lambda x: t.get_gradients_and_expectation(x.ravel(), h, sets, tessel.ADJOINT_DIFF)
    rng = np.random.default_rng(17)

    def batches():
        while True:
            yield rng.uniform(-np.pi, np.pi, size=(sets, size))

    return call, batches()


def serve(kind, qubits, sets):
    """Runs in a persistent child process: warm-up calls, "ready", then for every line N on its
    standard input N timed calls, whose times (ms) it prints as JSON."""
    call, batches = make_call(kind, qubits, sets)
    serve_turns(call, batches, WARMUP, 0)


def run_cell(kind, threads, sides, args):
    """Per side: every timed call, and the median of each round's turn."""
    procs = {}
    try:
        for name, modules in sides:
            procs[name] = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--serve", kind, str(args.qubits), str(args.sets)],
                env=child_env(None if threads == "default" else threads, modules), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for name, p in procs.items():
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError(f"{kind} on {threads} threads: side {name} failed to start")
        names = [name for name, _ in sides]
        times = {name: [] for name in names}
        rounds = {name: [] for name in names}
        for r in range(args.rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                p = procs[name]
                p.stdin.write(f"{args.calls}\n")
                p.stdin.flush()
                line = p.stdout.readline()
                if not line:
                    raise RuntimeError(f"{kind} on {threads} threads: side {name} ended")
                turn = json.loads(line)
                times[name] += turn
                rounds[name].append(statistics.median(turn))
        return times, rounds
    finally:
        for p in procs.values():
            if p.stdin:
                p.stdin.close()
            p.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--side", action="append", default=[])
    parser.add_argument("--kinds", default="E:1,grad:default")
    parser.add_argument("--qubits", type=int, default=12)
    parser.add_argument("--sets", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=3)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.serve:
        serve(args.serve[0], int(args.serve[1]), int(args.serve[2]))
        return
    sides = []
    for text in args.side or ["this=" + os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                     "build", "python")]:
        name, _, modules = text.partition("=")
        if not modules:
            parser.error(f"--side takes NAME=DIR, not {text!r}")
        sides.append((name, modules))
    lines = [f"{args.sets} sets of {args.qubits} qubits, {args.rounds} rounds of {args.calls} calls a side; "
             f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())} at the start.", "",
             "| kind | threads | side | median ms | quartiles ms | median / " + sides[0][0] +
             " | rounds slower than " + sides[0][0] + " |", "|---|---|---|---|---|---|---|"]
    for cell in args.kinds.split(","):
        kind, _, threads = cell.partition(":")
        times, rounds = run_cell(kind, threads or "default", sides, args)
        floor = statistics.median(times[sides[0][0]])
        for name, _ in sides:
            q = statistics.quantiles(times[name], n=4, method="inclusive") if len(times[name]) > 1 else times[name] * 3
            slower = sum(a > b for a, b in zip(rounds[name], rounds[sides[0][0]]))
            lines.append(f"| {kind} | {threads} | {name} | {statistics.median(times[name]):.2f} | "
                         f"{q[0]:.2f}–{q[2]:.2f} | {statistics.median(times[name]) / floor:.3f} | "
                         f"{slower} of {len(rounds[name])} |")
    lines += ["", f"(load average {' '.join(f'{v:.2f}' for v in os.getloadavg())} at the end)"]
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
