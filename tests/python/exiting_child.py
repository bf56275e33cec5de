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


def sized_call(seconds):
    """The call of KIND sized to take about `seconds` on this machine."""
    size = 1000
    while True:
        start = time.perf_counter()
        call_of(size)()
        took = time.perf_counter() - start
        if took >= 0.05:
            return call_of(max(size, int(size * seconds / took)))
        size *= 4


# "running": the call outlives the process by far; "ending": it ends soon after the exit began.
call = sized_call(3.0 if when == "running" else 1.5)


def run():
    call()
    print("returned", flush=True)  # the call ended before the exit: the run shows nothing


threads = [threading.Thread(target=run, daemon=True) for _ in range(2 if kind == "waiting" else 1)]
threads[0].start()
time.sleep(0.3)
if len(threads) > 1:
    threads[1].start()
    time.sleep(0.1)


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
