"""The interpreter exits while a daemon thread is inside a long call: the process ends normally
(status 0, nothing on standard error), whether the call still runs when the process ends (the
library's process-wide objects must outlive it) or ends while the interpreter exits (the thread
is then ended where it takes the interpreter lock back). The same holds while daemon threads make
the modules' first array conversions."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "exiting_child.py")
FIRST_CALLS_CHILD = os.path.join(HERE, "first_calls_child.py")
# Warnings the core itself prints for these calls.
EXPECTED_LINES = ("Warning: There is no measure nodes",)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="the child watches its threads in /proc")
@pytest.mark.parametrize("when", ["running", "ending"])
@pytest.mark.parametrize("kind", ["evaluation", "noisy", "gradients", "waiting"])
def test_exit_with_a_daemon_thread_inside_a_call(kind, when):
    env = os.environ.copy()
    # Freed memory is overwritten, so that a call using an object destroyed at exit fails
    # every time instead of now and then.
    env["MALLOC_PERTURB_"] = "165"
    # The child starts the exit only while its call runs (it starts a longer call when one ended
    # too early). A call that ends in the moment between its last look and the start of the exit
    # prints "returned": that run shows nothing, and the child is run again.
    for _ in range(3):
        out = subprocess.run([sys.executable, CHILD, kind, when], capture_output=True, text=True, timeout=300,
                             env=env)
        if "returned" not in out.stdout.split():
            break
    errors = [line for line in out.stderr.splitlines() if not line.startswith(EXPECTED_LINES)]
    assert (out.returncode, errors) == (0, []), out.stderr
    assert out.stdout.split() == ["exiting"]


# Fresh interpreters per road of first_calls_child.py. While the modules set their NumPy access up
# in a call's first conversion, nearly every run of the roads that convert lists first met the
# exit inside that set-up; where NumPy was imported first, one run in several hundred did.
FIRST_CALL_RUNS = {"arrays": 10, "late": 6, "lists": 6, "companion": 6, "at exit": 4, "joined at exit": 4,
                   "by hand": 16}
# A daemon thread's first call on a small circuit takes milliseconds; a join at exit that takes
# seconds is a thread that the exit holds up.
JOIN_LIMIT = 5.0


def test_first_conversions_on_daemon_threads_while_the_interpreter_exits():
    def run(road, seed):
        return subprocess.run([sys.executable, FIRST_CALLS_CHILD, road, str(seed)], capture_output=True,
                              text=True, timeout=300)

    runs = [(road, seed) for road, count in FIRST_CALL_RUNS.items() for seed in range(count)]
    with concurrent.futures.ThreadPoolExecutor(min(6, os.cpu_count() or 1)) as pool:
        outs = list(pool.map(lambda r: run(*r), runs))
    # The exiting thread's own first conversion, in an exit function, converts as always.
    printed = {"at exit": ["exiting", "matrix at exit [[0.0, 1.0], [1.0, 0.0]]"]}
    failed, joins = [], []
    for (road, seed), out in zip(runs, outs):
        lines = out.stdout.splitlines()
        if road == "joined at exit" and len(lines) == 2 and lines[1].startswith("joined in "):
            joins.append(float(lines[1].split()[2]))
            lines = lines[:1]
        if (out.returncode, out.stderr, lines) != (0, "", printed.get(road, ["exiting"])):
            failed.append((road, seed, out.returncode, out.stdout, out.stderr))
    assert failed == []
    assert len(joins) == FIRST_CALL_RUNS["joined at exit"] and max(joins) < JOIN_LIMIT, joins
