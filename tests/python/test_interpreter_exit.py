"""The interpreter exits while a daemon thread is inside a long call: the process ends normally
(status 0, nothing on standard error), whether the call still runs when the process ends (the
library's process-wide objects must outlive it) or ends while the interpreter exits (the thread
is then ended where it takes the interpreter lock back)."""
import os
import subprocess
import sys

import pytest

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exiting_child.py")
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
