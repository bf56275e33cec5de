"""A Python program that exits while a daemon thread is inside a long call (run by
test_interpreter_exit.py in a process of its own).

    exiting_child.py KIND WHEN

KIND is the call: "evaluation" (a circuit evaluated for many parameter sets), "noisy" (an
expectation with many shots under a noise model), "gradients" (gradients of many groups) or
"waiting" (a second daemon thread waits for the Tessel that the evaluation holds).

WHEN is "running": the main thread ends a fraction of a second after the call started and the
process ends while the call still runs, while the library's process-wide objects are destroyed;
or "ending": the call ends while the interpreter exits (an object of the main module waits in its
__del__, with the interpreter lock released, until the daemon threads are gone), so that the
daemon threads take the interpreter lock back while it exits.
"""
import os
import sys
import threading
import time
import warnings

import numpy as np

import arvane
import tessel
from test_threads import ADJ, layered, noisy_flip, observable, sets

kind, when = sys.argv[1], sys.argv[2]
warnings.simplefilter("ignore")  # parameter sets given as 2-D arrays


def call_of(size):
    """The call of KIND on `size` units of work (sets, shots or groups)."""
    if kind in ("evaluation", "waiting"):
        t = tessel.Tessel()
        t.set_Param([2])
        t << arvane.VRX(0, t.Param([0])) << arvane.VRY(1, t.Param([1])) << arvane.CNOT(0, 1)
        params = np.random.default_rng(1).uniform(-3, 3, size=(size, 2))
        return lambda: t(params)
    if kind == "gradients":
        t = layered(6)
        params = sets(6, size, 2)
        h = observable(6)
        return lambda: t.get_gradients(params, h, size, ADJ)
    one = tessel.Tessel()
    one.set_Param([1])
    one << arvane.H(0) << arvane.VRY(1, one.Param([0]))
    result = one(np.array([0.3]))
    model, z = noisy_flip(), arvane.Hamiltonian({"Z0": 1.0})
    return lambda: result.expval_hamiltonian(z, [0], size, model)


def calibrated_size(seconds):
    """The size of the call of KIND that takes about `seconds` on this machine now, measured after
    a first call (which pays for what a process does once: the team's threads, the first
    samples of the free-processor estimate)."""
    call_of(100)()
    size = 1000
    while True:
        start = time.perf_counter()
        call_of(size)()
        took = time.perf_counter() - start
        if took >= 0.05:
            return max(size, int(size * seconds / took))
        size *= 4


# "running": the call outlives the process by far; "ending": it ends soon after the exit began.
SECONDS = 3.0 if when == "running" else 1.5
# The main thread lets the call run this long (and a second thread of "waiting" 0.1 s) before it
# exits.
HEAD_START = 0.3

lock = threading.Lock()
exiting = False  # set, under the lock, once the main thread goes on to exit


def run(call, ended, took):
    start = time.perf_counter()
    call()
    with lock:
        took.append(time.perf_counter() - start)
        ended.set()
        if exiting:
            # The call ended after the main thread decided to exit, before the interpreter began
            # to: the run shows nothing.
            print("returned", flush=True)


# On a busy machine a call may run far faster than the calibration said (the load went away):
# when it has ended before the main thread is ready to exit, a call sized by how long that one
# took is started instead, so that the exit always begins while a call runs.
size = calibrated_size(SECONDS)
for attempt in range(6):
    call = call_of(size)
    ended, took = [], []
    threads = []
    for _ in range(2 if kind == "waiting" else 1):
        ended.append(threading.Event())
        threads.append(threading.Thread(target=run, args=(call, ended[-1], took), daemon=True))
    threads[0].start()
    time.sleep(HEAD_START)
    if len(threads) > 1:
        threads[1].start()
        time.sleep(0.1)
    with lock:
        if not any(e.is_set() for e in ended):
            exiting = True
            break
    for th in threads:
        th.join()
    size = max(2 * size, int(size * SECONDS / max(min(took), 1e-3)))
else:
    print("every call ended before the exit", flush=True)
    sys.exit(3)


class WaitForDaemons:
    """Destroyed while the interpreter exits, once daemon threads may no longer take the lock:
    waits until the daemon threads are gone (every name it uses is bound at definition)."""

    def __init__(self, ids):
        self.tasks = [f"/proc/self/task/{i}" for i in ids]

    def __del__(self, exists=os.path.exists, sleep=time.sleep, rounds=range(12000)):
        for _ in rounds:
            if not [task for task in self.tasks if exists(task)]:
                break
            sleep(0.01)


if when == "ending":
    # Not a global of this module, which the daemon threads' frames keep alive: the values of
    # sys.modules are dropped while the interpreter exits.
    sys.modules["exiting_child_waiter"] = WaitForDaemons([th.native_id for th in threads])
print("exiting", flush=True)
