"""A Python program whose daemon threads make the modules' first array conversions while the
interpreter exits (run by test_interpreter_exit.py, many times, in processes of their own).

    first_calls_child.py ROAD SEED

ROAD says when NumPy is imported and which calls convert first:

- "arrays": NumPy is imported before the modules; two daemon threads make back-to-back
  expectations and one gradients, each on arrays.
- "late": the same, but NumPy is imported after the modules.
- "lists": NumPy is never imported by the program itself (only by the modules); the same threads
  pass lists.
- "companion": NumPy is never imported by the program itself; daemon threads make gates from
  nested lists and ask gates for their matrices (conversions of the companion module).
- "at exit": a function run at exit, registered before the modules are imported, has a daemon
  thread begin its first conversion (from a list) and lets it run, then makes a first conversion
  of the companion module on the exiting thread itself and prints its result.
- "joined at exit": a function run at exit, registered before the modules are imported, starts a
  daemon thread whose first call converts a list, joins it, and prints how long the join took.
- "by hand": the program runs the exit functions itself right after the imports (so that none is
  left for the exit), then starts the threads of "lists".

The main thread returns from the module after a delay drawn with SEED (0 to 20 ms), while the
threads build their circuits or make their first calls, and prints "exiting" first.
"""
import atexit
import random
import sys
import threading
import time

road, seed = sys.argv[1], int(sys.argv[2])
delay = random.Random(seed).uniform(0, 0.02)
started = threading.Event()


def on_exit():
    """Registered before the modules are imported, so that it runs after any of theirs."""
    started.set()
    time.sleep(0.05)  # the daemon thread begins its call meanwhile
    gate = arvane.Oracle([0], [[0, 1], [1, 0]])
    print("matrix at exit", gate.matrix().real.tolist(), flush=True)


def join_at_exit():
    """Registered before the modules are imported: a daemon thread's first call, joined."""
    thread = threading.Thread(target=lambda: layered()(values), daemon=True)
    start = time.monotonic()
    thread.start()
    thread.join()
    print(f"joined in {time.monotonic() - start:.3f} s", flush=True)


if road == "at exit":
    atexit.register(on_exit)
elif road == "joined at exit":
    atexit.register(join_at_exit)
if road == "arrays":
    import numpy as np

import arvane
import tessel

if road == "late":
    import numpy as np
elif road == "by hand":
    atexit._run_exitfuncs()

import child_circuits

N, LAYERS = 12, 2


def layered():
    return child_circuits.layered(N, LAYERS)


h = child_circuits.hamiltonian(N)
values = child_circuits.values(N, LAYERS)
params = np.array(values) if road in ("arrays", "late") else values


def expectations():
    t = layered()
    while True:
        t(params).expval_hamiltonian(h)


def gradients():
    t = layered()
    while True:
        t.get_gradients(params, h, tessel.ADJOINT_DIFF)


def gates():
    while True:
        arvane.Oracle([0, 1], [[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]).matrix()


def after_exit_began():
    started.wait()
    layered()(values)


if road == "companion":
    targets = [gates] * 3
elif road == "at exit":
    targets = [after_exit_began]
elif road == "joined at exit":
    targets = []
else:
    targets = [expectations, expectations, gradients]
for target in targets:
    threading.Thread(target=target, daemon=True).start()
time.sleep(delay)
print("exiting", flush=True)
