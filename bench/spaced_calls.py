"""Calls spaced in time, as an optimiser loop makes them: the default thread count against one.

An optimiser does Python work, plotting, I/O or waits between two calls, so a call rarely follows
the previous one back to back. For every GAP x qubits x kind this runs, in fresh processes, a few
warm-up calls, then calls each preceded by a sleep of GAP seconds, with the default thread count
("default", OMP_NUM_THREADS unset) and with OMP_NUM_THREADS=1 ("one"), and prints the median and
90th percentile of the call times and their ratios as a markdown table. The N calls of a cell come
from R processes per thread count taken in turn (default, one, default, ...), so that both see the
same phases of a machine whose speed drifts.

NumPy's BLAS sizes its own thread pool from OMP_NUM_THREADS too, so "one" also gives NumPy one
thread, while "default" leaves it a thread a core. That idle pool alone makes the small calls of a
process a few percent slower, whatever the simulator does; set OPENBLAS_NUM_THREADS (for NumPy's
bundled OpenBLAS) in the environment of the run to give both sides the same pool. The tables'
headers name it when it is set.

Workload: 4 layers of VRY and VRZ on every qubit followed by a CNOT chain, and
H = sum_i Z_i + 0.5 sum_i X_i X_{i+1}.
    E     t(x).expval_hamiltonian(h)        (its default used_threads)
    grad  t.get_gradients_and_expectation(x, h, tessel.ADJOINT_DIFF)

Marked cells: "slower" where default breaks median <= 1.1x and p90 <= 1.5x of one thread's;
"gain<1.8" where, from 16 qubits on a run without --busy, default is not 1.8x faster than one
(median).

Back to back: for every qubits x kind of --b2b (default 10,12,13,14), persistent processes (this
build with the default thread count and with one thread, and the same two of the --compare build
when given) each make their warm-up calls, then take turns, round after round, making CALLS calls
back to back (no sleep, a new point for each) after 20 ms of untimed ones (a turn begins after a
pause, and a team that slept wakes only after 10 ms of work); the order of the processes changes every round, so that every side sees the same moments
of a machine whose load drifts. The table gives the median and p90 of each side and the ratios
this / compare and default / one. The machine's load average is printed with each table.

Processes of a span (--spans 1,40): for every qubits x kind of --b2b, fresh processes per side
(this build with the default thread count and with one thread, and the same two of the --compare
build when given), taken in turn, each of which makes its warm-up calls and then calls back to
back for SPAN seconds, as a short script or a long optimisation makes them; the table gives the
median and p90 of the pooled call times, the process CPU time per call (all of its threads,
spinning team threads included), and the ratios default / one and this / compare.

Run it against the build tree (after `bash tools/run.sh build`):
    PYTHONPATH=build/python .venv/bin/python bench/spaced_calls.py --quick
    PYTHONPATH=build/python .venv/bin/python bench/spaced_calls.py --busy 1 --out spaced.md
    .venv/bin/python bench/spaced_calls.py --only b2b --compare ../old/build/python
Options: --gaps 0,0.05  --qubits 12,16  --kinds E,grad  --calls 15  --rounds 3  --busy N (N other
processes each keep a core busy for the whole run)  --quick (a small grid)  --out FILE (the table
as markdown)  --noise-floor (both sides one thread: the marks such a run gets are the machine's own
spread between identical processes, the floor against which the marks of a real run are read)
--b2b 10,12,13,14 (sizes of the back-to-back rows; "none": no rows)  --b2b-rounds 15  --b2b-calls 8
(turns per process, timed calls per turn)  --b2b-procs 1 (persistent processes per side, their calls
pooled: a process's speed also depends on where the system placed it and its memory)  --compare DIR (the other build's Python modules: its rows
beside this build's)  --only spaced|b2b|spans  --spans 1,40 (seconds of the span rows' processes)
--span-procs 3 (fresh processes per side and span, taken in turn). Without PYTHONPATH the modules are looked for in
build/python (or $TESSEL_BUILD_DIR).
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
# Back to back: the untimed calls that begin each turn of a persistent process, in seconds.
LEAD_IN = 0.02
# A core kept busy: spin until the benchmark that started it is gone, even if it was killed.
SPIN = "import os, sys\nwhile os.getppid() == int(sys.argv[1]):\n    for _ in range(10**6): pass\n"


def workload(qubits):
    """The variational circuit of the workload on `qubits` and its Hamiltonian."""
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
    return t, arvane.Hamiltonian(terms)


def make_call(kind, qubits):
    """The call of `kind` on `qubits` and its points (a new one for every call, as an optimiser's
    steps give): an endless iterator."""
    import numpy as np
    import tessel

    t, h = workload(qubits)
    if kind == "E":
        call = lambda x: t(x).expval_hamiltonian(h)
    else:
        call = lambda x: t.get_gradients_and_expectation(x, h, tessel.ADJOINT_DIFF)
    rng = np.random.default_rng(11)

    def points():
        while True:
            yield rng.uniform(-np.pi, np.pi, size=t.mutable_parameter_total())

    return call, points()


def measure(kind, qubits, gap, calls):
    """Runs in the child process: prints the times of the calls in milliseconds as JSON."""
    call, points = make_call(kind, qubits)
    for _ in range(WARMUP):
        call(next(points))
    times = []
    for _ in range(calls):
        x = next(points)
        time.sleep(gap)
        start = time.perf_counter()
        call(x)
        times.append((time.perf_counter() - start) * 1e3)
    print(json.dumps(times))


def serve(kind, qubits):
    """Runs in a persistent child process: makes the warm-up calls, answers "ready", then for every
    line N on its standard input makes calls back to back, untimed for the first LEAD_IN seconds
    (one call at least), then N timed ones, and prints their times (ms) as JSON. A turn follows
    the other processes' turns, a pause: the calls of its first moments are calls after a pause,
    which the spaced rows measure."""
    call, points = make_call(kind, qubits)
    serve_turns(call, points, WARMUP, LEAD_IN)


def serve_turns(call, inputs, warmup, lead_in):
    """The loop of a persistent child process: `warmup` calls, "ready", then for every line N on
    its standard input untimed calls for `lead_in` seconds (none for 0, else one at least), then N
    timed ones, whose times (ms) it prints as JSON. Each call takes the next of `inputs`."""
    for _ in range(warmup):
        call(next(inputs))
    print("ready", flush=True)
    for line in sys.stdin:
        if lead_in > 0:
            lead_in_end = time.perf_counter() + lead_in
            call(next(inputs))
            while time.perf_counter() < lead_in_end:
                call(next(inputs))
        times = []
        for _ in range(int(line)):
            x = next(inputs)
            start = time.perf_counter()
            call(x)
            times.append((time.perf_counter() - start) * 1e3)
        print(json.dumps(times), flush=True)


def bench_sides(compare):
    """The sides of a row: (build, threads name, OMP_NUM_THREADS or None, modules or None) for this
    build with the default thread count and one thread, and the same two of the `compare` build
    when given."""
    sides = [("new", "default", None, None), ("new", "one", 1, None)]
    if compare:
        sides += [("old", "default", None, compare), ("old", "one", 1, compare)]
    return sides


def run_span(kind, qubits, seconds):
    """Runs in a fresh child process: warm-up calls, then calls back to back for `seconds`; prints
    the call times (ms) and the process CPU time per call (ms) of the timed calls as JSON."""
    call, points = make_call(kind, qubits)
    for _ in range(WARMUP):
        call(next(points))
    times = []
    cpu_start = time.process_time()
    end = time.perf_counter() + seconds
    while True:
        x = next(points)
        start = time.perf_counter()
        if start >= end and len(times) >= 2:
            break
        call(x)
        times.append((time.perf_counter() - start) * 1e3)
    cpu = (time.process_time() - cpu_start) * 1e3 / len(times)
    print(json.dumps({"times": times, "cpu": cpu}))


def span_cell(kind, qubits, seconds, procs, compare):
    """For each side (build, threads) of a span cell: the pooled call times (ms) and the CPU time
    per call (ms) of each of its `procs` fresh processes, taken in turn with the other sides."""
    sides = bench_sides(compare)
    out = {(b, t): {"times": [], "cpu": []} for b, t, _, _ in sides}
    for r in range(procs):
        for build, threads_name, threads, modules in sides[r % len(sides):] + sides[:r % len(sides)]:
            args = [sys.executable, os.path.abspath(__file__), "--span", kind, str(qubits), repr(seconds)]
            done = subprocess.run(args, env=child_env(threads, modules), capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"span {kind} n={qubits} {build} {threads_name} failed:\n{done.stderr}")
            got = json.loads(done.stdout.splitlines()[-1])
            out[(build, threads_name)]["times"] += got["times"]
            out[(build, threads_name)]["cpu"].append(got["cpu"])
    return out


def spans_table(a, qubits, kinds, print_line):
    """The span rows: fresh processes of each span, this build against the --compare build."""
    compare = a.compare
    for seconds in numbers(a.spans, float):
        lines = ["", f"Processes of {seconds:g} s back to back: {a.span_procs} fresh processes a side taken in turn, "
                 f"each after {WARMUP} warm-up calls; {load_average()} at the start. Times in ms, median / p90; cpu: "
                 "process CPU ms per call (median of the processes)." + (f" old: {compare}." if compare else "")
                 + blas_threads_note(), ""]
        head = "| n | kind | default | one | cpu default | cpu one | d/o med | d/o p90 | d/o cpu |"
        if compare:
            head += " old default | old one | old cpu d | new/old d med | new/old d cpu | old d/o med |"
        lines += [head, "|" + "---|" * (head.count("|") - 1)]
        for line in lines:
            print_line(line)
        for n in qubits:
            for kind in kinds:
                r = span_cell(kind, n, seconds, a.span_procs, compare)
                st = {k: stats(v["times"]) for k, v in r.items()}
                cpu = {k: statistics.median(v["cpu"]) for k, v in r.items()}
                d, o = ("new", "default"), ("new", "one")
                row = (f"| {n} | {kind} | {ms(st[d][0])} / {ms(st[d][1])} | {ms(st[o][0])} / {ms(st[o][1])} | "
                       f"{ms(cpu[d])} | {ms(cpu[o])} | {st[d][0] / st[o][0]:.2f} | {st[d][1] / st[o][1]:.2f} | "
                       f"{cpu[d] / cpu[o]:.2f} |")
                if compare:
                    od, oo = ("old", "default"), ("old", "one")
                    row += (f" {ms(st[od][0])} / {ms(st[od][1])} | {ms(st[oo][0])} / {ms(st[oo][1])} | {ms(cpu[od])} | "
                            f"{st[d][0] / st[od][0]:.2f} | {cpu[d] / cpu[od]:.2f} | {st[od][0] / st[oo][0]:.2f} |")
                print_line(row)
        print_line(f"({load_average()} at the end)")


def blas_threads_note():
    """The BLAS thread settings the children inherit, for the tables' headers ("" when unset)."""
    names = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
    found = [f"{k}={os.environ[k]}" for k in names if k in os.environ]
    return f" NumPy's BLAS on both sides: {' '.join(found)}." if found else ""


def child_env(threads, modules=None):
    """The environment of a child: OMP_NUM_THREADS=threads (None: unset, the default), the Python
    modules of `modules` or of this build."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    if modules:
        env["PYTHONPATH"] = os.path.abspath(modules)
    elif not env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.path.join(os.environ.get("TESSEL_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    return env


def run_process(kind, qubits, gap, calls, threads):
    """The call times (ms) of one fresh process; threads None: the default."""
    args = [sys.executable, os.path.abspath(__file__), "--child", kind, str(qubits), repr(gap), str(calls)]
    done = subprocess.run(args, env=child_env(threads), capture_output=True, text=True)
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

    return stats(times["default"]) + stats(times["one"])


def stats(values):
    return statistics.median(values), statistics.quantiles(values, n=10, method="inclusive")[8]


def run_back_to_back(kind, qubits, rounds, calls, compare, per_side=1):
    """Median and p90 (ms) of back-to-back calls for each side: this build ("new") and the compare
    build ("old", when given), each with the default thread count and one thread, in persistent
    processes (`per_side` of each side, their calls pooled: a process's speed also depends on where
    the system placed it and its memory) that take turns; the order of the turns is rotated every
    round."""
    sides = bench_sides(compare)
    procs = {}
    try:
        for i in range(per_side):
            for build, threads_name, threads, modules in sides:
                p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, str(qubits)],
                                     env=child_env(threads, modules), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
                procs[(build, threads_name, i)] = p
        for key, p in procs.items():
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError(f"back to back {kind} n={qubits} {key} failed to start")
        times = {(build, threads_name): [] for build, threads_name, _, _ in sides}
        keys = list(procs)
        for r in range(rounds):
            for key in keys[r % len(keys):] + keys[:r % len(keys)]:
                p = procs[key]
                p.stdin.write(f"{calls}\n")
                p.stdin.flush()
                line = p.stdout.readline()
                if not line:
                    raise RuntimeError(f"back to back {kind} n={qubits} {key} ended")
                times[key[:2]] += json.loads(line)
        return {key: stats(values) for key, values in times.items()}
    finally:
        for p in procs.values():
            p.stdin.close()
        for p in procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def load_average():
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def back_to_back_table(a, qubits, kinds, print_line):
    """The back-to-back rows: this build against the --compare build when given."""
    compare = a.compare
    lines = ["", f"Back to back: persistent processes ({a.b2b_procs} a side) taking turns, {a.b2b_rounds} rounds of {a.b2b_calls} calls "
             f"after {LEAD_IN * 1e3:g} ms of untimed ones, each process after {WARMUP} warm-up; {load_average()} at the start. Times in ms, median / p90."
             + (f" new: this build, old: {compare}." if compare else "") + blas_threads_note(), ""]
    if compare:
        lines += ["| n | kind | threads | new | old | new/old med | new/old p90 | default/one new | default/one old |",
                  "|---|---|---|---|---|---|---|---|---|"]
    else:
        lines += ["| n | kind | default | one | ratio med | ratio p90 |", "|---|---|---|---|---|---|"]
    for line in lines:
        print_line(line)
    for n in qubits:
        for kind in kinds:
            r = run_back_to_back(kind, n, a.b2b_rounds, a.b2b_calls, compare, a.b2b_procs)
            if compare:
                for threads in ("default", "one"):
                    new, old = r[("new", threads)], r[("old", threads)]
                    dn = r[("new", "default")][0] / r[("new", "one")][0]
                    do = r[("old", "default")][0] / r[("old", "one")][0]
                    print_line(f"| {n} | {kind} | {threads} | {ms(new[0])} / {ms(new[1])} | {ms(old[0])} / {ms(old[1])} | "
                               f"{new[0] / old[0]:.2f} | {new[1] / old[1]:.2f} | "
                               + (f"{dn:.2f} | {do:.2f} |" if threads == "default" else " | |"))
            else:
                d, o = r[("new", "default")], r[("new", "one")]
                print_line(f"| {n} | {kind} | {ms(d[0])} / {ms(d[1])} | {ms(o[0])} / {ms(o[1])} | "
                           f"{d[0] / o[0]:.2f} | {d[1] / o[1]:.2f} |")
    print_line(f"({load_average()} at the end)")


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
    if len(sys.argv) == 5 and sys.argv[1] == "--span":
        run_span(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]))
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
    parser.add_argument("--b2b", help="sizes of the back-to-back rows (default 10,12,13,14; none: no rows)")
    parser.add_argument("--b2b-rounds", type=int, default=15, help="turns of each back-to-back process (default 15)")
    parser.add_argument("--b2b-calls", type=int, default=8, help="timed calls per turn (default 8)")
    parser.add_argument("--b2b-procs", type=int, default=1, help="persistent processes per side, their calls pooled "
                        "(default 1)")
    parser.add_argument("--compare", metavar="DIR", help="the Python modules of another build (its build/python): "
                        "the back-to-back rows run it beside this build")
    parser.add_argument("--only", choices=["spaced", "b2b", "spans"],
                        help="only the spaced, the back-to-back or the span rows")
    parser.add_argument("--spans", default="1,40", help="seconds of the span rows' processes (default 1,40; none: no rows)")
    parser.add_argument("--span-procs", type=int, default=3, help="fresh processes per side and span (default 3)")
    a = parser.parse_args()
    gaps = numbers(a.gaps or ("0,0.01" if a.quick else "0,0.001,0.01,0.05,0.2,1"), float)
    qubits = numbers(a.qubits or ("10,12" if a.quick else "10,12,14,16,20"), int)
    kinds = numbers(a.kinds or "E,grad", str)
    calls = a.calls or (5 if a.quick else 15)
    rounds = a.rounds or (1 if a.quick else 3)
    b2b = [] if a.b2b == "none" else numbers(a.b2b or "10,12,13,14", int)
    if calls < 2 or rounds < 1 or a.busy < 0 or not set(kinds) <= {"E", "grad"}:
        parser.error("--calls must be at least 2, --rounds at least 1, --busy at least 0, --kinds among E,grad")
    if a.b2b_rounds < 1 or a.b2b_calls < 1 or a.b2b_procs < 1 or a.b2b_rounds * a.b2b_calls < 2:
        parser.error("--b2b-rounds, --b2b-calls and --b2b-procs must be at least 1, with two calls at least")
    if a.compare and not os.path.isdir(a.compare):
        parser.error(f"--compare: {a.compare} is no directory")

    omp = " ".join(f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("OMP_") and k != "OMP_NUM_THREADS")
    lines = []

    def print_line(line):
        lines.append(line)
        print(line, flush=True)

    # SIGTERM ends the run like Ctrl-C does: the running cell's process and the spinners are stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    spinners = []
    try:
        for _ in range(a.busy):
            spinners.append(subprocess.Popen([sys.executable, "-c", SPIN, str(os.getpid())], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if a.only not in ("b2b", "spans"):
            for line in [f"Spaced calls: {os.cpu_count()} cores, {a.busy} busy, {calls} calls per cell in {rounds} "
                         f"processes taken in turn, each after {WARMUP} warm-up, "
                         f"{platform.python_implementation()} {platform.python_version()}{', ' + omp if omp else ''}"
                         f"{'; NOISE FLOOR: both sides one thread' if a.noise_floor else ''}; {load_average()} at "
                         "the start. Times in ms, median / p90; ratio = default / one; speedup = one / default (median)."
                         + blas_threads_note(),
                         "**slower**: default breaks median <= 1.1x and p90 <= 1.5x of one's; **gain<1.8**: from 16 "
                         "qubits without busy processes, default is not 1.8x faster than one (median).", "",
                         "| GAP s | n | kind | default | one | ratio med | ratio p90 | speedup | mark |",
                         "|---|---|---|---|---|---|---|---|---|"]:
                print_line(line)
            for gap in gaps:
                for n in qubits:
                    for kind in kinds:
                        dm, dp, om, op = run_cell(kind, n, gap, calls, rounds, a.noise_floor)
                        marks = []
                        if dm > 1.1 * om or dp > 1.5 * op:
                            marks.append("slower")
                        if n >= 16 and a.busy == 0 and not a.noise_floor and om < 1.8 * dm:
                            marks.append("gain<1.8")
                        print_line(f"| {gap:g} | {n} | {kind} | {ms(dm)} / {ms(dp)} | {ms(om)} / {ms(op)} | "
                                   f"{dm / om:.2f} | {dp / op:.2f} | {om / dm:.2f} | "
                                   f"{' '.join(f'**{m}**' for m in marks)} |")
            print_line(f"({load_average()} at the end)")
        if a.only not in ("spaced", "spans") and b2b:
            back_to_back_table(a, b2b, kinds, print_line)
        if a.only not in ("spaced", "b2b") and b2b and a.spans != "none":
            spans_table(a, b2b, kinds, print_line)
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
