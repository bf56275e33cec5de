"""A Python program that never imports `threading` on its main thread and makes the modules' calls
on threads started with `_thread` (run by test_main_thread.py, in processes of their own).

    main_thread_child.py ROAD [SEED [QUBITS]]

- "exit": one `_thread` thread makes expectations in a loop; the main thread returns after 1 s.
  The program prints "exiting" and must then end at once.
- "ask": one `_thread` thread makes one expectation; the main thread waits for it and prints
  whether `threading` is imported, and if it is, whether its main thread is the program's.
- "abort": a `_thread` thread imports `threading` and ends (as a library imported on a worker
  thread does); 5 ms later three `_thread` threads make expectations and gradients on QUBITS
  qubits (12 unless given) in loops, and the main thread returns 0 to 150 ms later (drawn with
  SEED).
"""
import _thread
import sys
import time

import arvane  # noqa: F401  (the companion first, as programs import it)
import tessel

import child_circuits

road = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 0
N, LAYERS = (int(sys.argv[3]) if len(sys.argv) > 3 else 12), 2


def layered():
    return child_circuits.layered(N, LAYERS)


h = child_circuits.hamiltonian(N)
values = child_circuits.values(N, LAYERS)


def expectations():
    t = layered()
    while True:
        t(values).expval_hamiltonian(h)


def gradients():
    t = layered()
    while True:
        t.get_gradients(values, h, tessel.ADJOINT_DIFF)


def import_threading():
    import threading  # noqa: F401


if road == "exit":
    _thread.start_new_thread(expectations, ())
    time.sleep(1.0)
elif road == "ask":
    done = _thread.allocate_lock()
    done.acquire()

    def one_call():
        layered()(values).expval_hamiltonian(h)
        done.release()

    _thread.start_new_thread(one_call, ())
    done.acquire()
    if "threading" in sys.modules:
        threading = sys.modules["threading"]
        print("threading imported, main thread is the program's:",
              threading.main_thread().ident == _thread.get_ident())
    else:
        print("threading not imported")
elif road == "abort":
    # The seed draws the main thread's delay; `random` is not imported, as it would import more.
    delay = (seed * 7919 % 151) / 1000.0
    _thread.start_new_thread(import_threading, ())
    time.sleep(0.005)
    for target in (gradients, expectations, expectations):
        _thread.start_new_thread(target, ())
    time.sleep(delay)
print("exiting", flush=True)
