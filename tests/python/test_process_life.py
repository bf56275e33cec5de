"""A process's life as users live it: children made by fork() after the parent computed (the
default start method of multiprocessing on Linux) compute what the parent computes and can be
interrupted, and memory running out raises MemoryError instead of ending the process."""
import ast
import concurrent.futures
import ctypes
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import arvane
import tessel

ADJ = tessel.ADJOINT_DIFF
FORK = multiprocessing.get_context("fork")
# A child that hangs fails its test after this many seconds instead of hanging the run.
TIMEOUT = 60
QUBITS = 8
# Parameter sets are passed as arrays of shape (sets, *dims).
pytestmark = pytest.mark.filterwarnings("ignore:.*is not a one-dimensional array")


def layered():
    t = tessel.Tessel()
    t.set_Param([2, QUBITS])
    for layer in range(2):
        for q in range(QUBITS):
            t << arvane.VRY(q, t.Param([layer, q]) * 1.5 + 0.1)
        for q in range(QUBITS - 1):
            t << arvane.CNOT(q, q + 1)
    return t


def damped_x():
    """X on one qubit, then amplitude damping of 0.3: <Z0> = 1 - 2 * 0.7 = -0.4."""
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.X(0) << arvane.VRZ(0, t.Param([0]))
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.amplitude_damping_error(0.3), "X")
    return t(np.array([0.0])), model


Z0 = arvane.Hamiltonian({"Z0": 1.0})
NOISY_SHOTS = 20000


def work(kind):
    """One computation as a pool worker runs it. 64 sets and 20000 shots are enough tasks for the
    whole OpenMP team to take part whatever the load of the machine."""
    h = arvane.Hamiltonian({**{f"Z{q}": 1.0 + 0.1 * q for q in range(QUBITS)}, f"X0 Y{QUBITS - 1}": -0.5})
    sets = np.random.default_rng(5).uniform(-3, 3, size=(64, 2, QUBITS))
    if kind == "evaluation":
        return layered()(sets).expval_hamiltonian(h)
    if kind == "expectation":
        ops = arvane.PauliOperator({"Z0 Z1": 0.5, "X2": -1.0, "Y3 Y4": 0.25})
        return layered()(sets).expval_pauli_operator(ops)
    if kind == "gradients":
        return layered().get_gradients_and_expectation(sets, h, 64, ADJ).data()
    result, model = damped_x()
    return result.expval_hamiltonian(Z0, [0], NOISY_SHOTS, model)


KINDS = ["evaluation", "expectation", "gradients", "noisy shots"]


def test_forked_pool_workers_compute_what_the_parent_computes():
    # The parent computes first, on its teams of threads; the workers are forked afterwards.
    expected = {kind: work(kind) for kind in KINDS}
    with FORK.Pool(2) as pool:
        got = pool.map_async(work, KINDS * 2).get(TIMEOUT)
    for kind, value in zip(KINDS * 2, got):
        if kind == "noisy shots":
            # Within 8 standard deviations of the exact value, as in the parent.
            bound = 8 * 2 * np.sqrt(0.7 * 0.3 / NOISY_SHOTS)
            assert abs(value + 0.4) < bound and abs(expected[kind] + 0.4) < bound
        else:
            # Sums keep their parts whatever number of threads computes them: the same bits.
            assert value == expected[kind], kind


def noisy_draws(conn):
    """Runs in the child: eight noisy expectations of 2000 shots each."""
    result, model = damped_x()
    conn.send([result.expval_hamiltonian(Z0, [0], 2000, model) for _ in range(8)])


def test_forked_children_draw_their_own_random_numbers():
    # Two children forked from one state of the parent's random engine. With the same draws they
    # would give the same eight estimates, as every worker of a pool would.
    work("noisy shots")
    draws = []
    for _ in range(2):
        parent_end, child_end = FORK.Pipe()
        child = FORK.Process(target=noisy_draws, args=(child_end,))
        child.start()
        try:
            assert parent_end.poll(TIMEOUT)
            draws.append(parent_end.recv())
        finally:
            child.join(TIMEOUT)
            if child.is_alive():
                child.kill()
    assert draws[0] != draws[1]
    assert all(abs(value + 0.4) < 8 * 2 * np.sqrt(0.7 * 0.3 / 2000) for value in draws[0] + draws[1])


def interrupted_child(conn):
    """Runs in the child: a noisy expectation of a billion shots, ended by SIGINT."""
    # Python's own handler, also where the test run was started with SIGINT ignored (in the
    # background of a shell script), which the child would inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    result, model = damped_x()
    conn.send("started")
    try:
        result.expval_hamiltonian(Z0, [0], 10**9, model)
        conn.send("finished")
    except KeyboardInterrupt:
        conn.send("interrupted")
    # The same call, short, still computes afterwards.
    value = result.expval_hamiltonian(Z0, [0], NOISY_SHOTS, model)
    conn.send(bool(abs(value + 0.4) < 8 * 2 * np.sqrt(0.7 * 0.3 / NOISY_SHOTS)))


@pytest.mark.parametrize("fork_from", ["main thread", "another thread"])
def test_a_forked_child_stays_interruptible(fork_from):
    work("noisy shots")
    work("evaluation")
    parent_end, child_end = FORK.Pipe()
    child = FORK.Process(target=interrupted_child, args=(child_end,))
    if fork_from == "main thread":
        child.start()
    else:
        # The forking thread is the child's main thread, which Python's signal handlers run on.
        starter = threading.Thread(target=child.start)
        starter.start()
        starter.join()
    try:
        assert parent_end.poll(TIMEOUT) and parent_end.recv() == "started"
        time.sleep(0.3)
        os.kill(child.pid, signal.SIGINT)
        assert parent_end.poll(TIMEOUT), "the child did not answer Ctrl-C"
        assert parent_end.recv() == "interrupted"
        assert parent_end.poll(TIMEOUT) and parent_end.recv() is True
        child.join(TIMEOUT)
        assert child.exitcode == 0
    finally:
        if child.is_alive():
            child.kill()
            child.join()


# A thread makes its first call (parameters as a list) while the main thread forks 0 to 150 ms
# after it started; the child then makes a call of its own. Nothing the thread held in the
# parent (an import under way, a one-time set-up) may hold the child up.
FORK_DURING_FIRST_CALL_SCRIPT = """
import math, os, random, sys, threading, time
import arvane, tessel
h = arvane.Hamiltonian({"Z0": 1.0})

def expectation(angle):
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0]))
    [z] = t([angle]).expval_hamiltonian(h)
    return z

threading.Thread(target=expectation, args=(0.5,), daemon=True).start()
time.sleep(random.Random(int(sys.argv[1])).uniform(0, 0.15))
pid = os.fork()
if pid == 0:
    os._exit(0 if abs(expectation(0.7) - math.cos(0.7)) < 1e-12 else 1)
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.01)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("hung")
"""


def test_a_child_forked_during_another_threads_first_call_computes():
    def run(seed):
        return subprocess.run([sys.executable, "-c", FORK_DURING_FIRST_CALL_SCRIPT, str(seed), str(TIMEOUT / 3)],
                              capture_output=True, text=True, timeout=TIMEOUT)

    with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        outs = list(pool.map(run, range(8)))
    assert [(out.returncode, out.stdout.strip(), out.stderr) for out in outs] == [(0, "child 0", "")] * 8


# Sums of placeholders whose nodes each list every placeholder below them: the sum of 16,000
# needs far more than 3 GiB, so it runs out of memory part way.
OUT_OF_MEMORY_SCRIPT = """
import resource, sys, threading
try:
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
except (ValueError, OSError):
    print("no limit")
    sys.exit(0)
import arvane, tessel
t = tessel.Tessel()
t.set_Param([16000])

def grow():
    e = t.Param([0]) * 0.5
    try:
        for i in range(1, 16000):
            e = e + 0.5 * t.Param([i])
    except MemoryError:
        return e, "MemoryError"
    return e, "no MemoryError"

if sys.argv[1] == "main thread":
    print(grow()[1])
else:
    # A thread that makes its first call after memory ran out on the main thread, which keeps
    # what it got so that memory stays short.
    go, seen = threading.Event(), []
    second = threading.Thread(target=lambda: (go.wait(), seen.append(grow()[1])))
    second.start()
    kept, main_saw = grow()
    go.set()
    second.join()
    print(main_saw, seen[0])
"""


@pytest.mark.parametrize("where", ["main thread", "second thread"])
def test_running_out_of_memory_raises_memory_error(where):
    out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT, where], capture_output=True, text=True,
                         timeout=300)
    if out.stdout.strip() == "no limit":
        pytest.skip("the address space limit cannot be set here")
    # An abort for thread-local data ends the process with status 127 and prints nothing.
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["MemoryError"] * (1 if where == "main thread" else 2)


def loaded_library(fragment):
    """The path of the loaded shared library whose file name contains `fragment`."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if fragment in os.path.basename(path):
                return path
    raise LookupError(fragment)


RTLD_DI_TLS_DATA = 10  # dlinfo: the calling thread's block of an object's thread-local data


def thread_data_blocks():
    """The calling thread's blocks of thread-local data of the C++ runtime, of the library that
    holds the core library's per-thread record, and of the core library itself (the GPU
    runtime's data), as the dynamic linker reports them: None for a block the thread has not got
    yet, which the system allocates when the thread first touches it."""
    libc = ctypes.CDLL(None)
    libc.dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    blocks = []
    for fragment in ("libstdc++", "libarvane3_tls.so", "libarvane3.so"):
        handle = ctypes.CDLL(loaded_library(fragment), mode=os.RTLD_NOLOAD | os.RTLD_LAZY)._handle
        block = ctypes.c_void_p()
        assert libc.dlinfo(handle, RTLD_DI_TLS_DATA, ctypes.byref(block)) == 0
        blocks.append(block.value)
    return blocks


SHARED_TESSEL = tessel.Tessel()
SHARED_TESSEL.set_Param([3])


@pytest.mark.parametrize("call", [
    lambda: arvane.H(0),                              # module function
    tessel.Tessel,                                    # constructor
    lambda: SHARED_TESSEL.set_Param([3]),             # method
    lambda: arvane.X(1).target_qubits,                # property
    lambda: SHARED_TESSEL.Param([0]) + SHARED_TESSEL.Param([1]),  # operator
    lambda: int(tessel.ADJOINT_DIFF),                 # enumeration
    lambda: arvane.H("zero"),                         # a call that fails in argument conversion
], ids=["function", "constructor", "method", "property", "operator", "enumeration", "bad argument"])
def test_a_threads_first_call_readies_its_thread_local_data(call):
    # A new thread has the core library's record from its start (the system placed it with the
    # thread's stack) and the C++ runtime's exception state once it has entered the library, so
    # a later allocation failure raises MemoryError (see above). The core library's own block is
    # never allocated for it: nothing of the library's is left for the system to allocate late.
    seen = []

    def first_call():
        before = thread_data_blocks()
        try:
            call()
        except TypeError:
            pass
        seen.append((before, thread_data_blocks()))

    thread = threading.Thread(target=first_call)
    thread.start()
    thread.join()
    (before, after), = seen
    assert before[0] is None and before[1] is not None and before[2] is None
    assert after[0] is not None and after[1] == before[1] and after[2] is None


TEAM_MEMBERS_SCRIPT = """
import ctypes, sys, time
sys.path.insert(0, sys.argv[1])
import test_process_life as here
for kind in here.KINDS:
    here.work(kind)
# The library's team threads (started by the calls above, kept for the next team) report whether
# they have the C++ runtime's exception state, and whether the system allocated the core
# library's own block for them: a team of the library's own runs the callback.
members, without, late = set(), [], []
def member(_context, _chunk):
    members.add(here.threading.get_ident())
    runtime, _record, core = here.thread_data_blocks()
    if runtime is None:
        without.append(here.threading.get_ident())
    if core is not None:
        late.append(here.threading.get_ident())
    time.sleep(0.002)
callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)(member)
run_team = ctypes.CDLL(here.loaded_library("libarvane3.so"))._ZN7Arvane38run_teamElmmPFvPvlES0_
run_team.argtypes = [ctypes.c_int64, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
run_team(64, 8, 8, ctypes.cast(callback, ctypes.c_void_p), None)
print(len(members), len(without), len(late))
"""


def test_the_librarys_own_threads_have_their_thread_local_data():
    # In a fresh process, so that no earlier failure in a team gave the threads that data. The
    # calls that started the team's threads (gradients, noisy shots, evaluations) left no
    # thread-local block for the system to allocate late: the core library's own block was never
    # allocated on a member.
    out = subprocess.run([sys.executable, "-c", TEAM_MEMBERS_SCRIPT, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=TIMEOUT, check=True)
    members, without, late = map(int, out.stdout.split())
    if members < 2:
        pytest.skip("the library started no team thread")
    assert (without, late) == (0, 0)


# The scripts' common step: limit the address space to the process's size now plus `extra` MiB
# (prints "no limit" and ends where the limit cannot be set).
LIMIT_ADDRESS_SPACE = '''
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
try:
    resource.setrlimit(resource.RLIMIT_AS, (size + (extra << 20), resource.RLIM_INFINITY))
except (ValueError, OSError):
    print("no limit")
    sys.exit(0)
'''


# A 20-qubit expectation as the first call after the address space was limited to the current
# size plus `extra` MiB: the state (16 MiB) may fit where the team's thread stacks do not. The
# call either computes or raises MemoryError; the process goes on either way.
TEAM_UNDER_LIMIT_SCRIPT = """
import resource, sys, threading
import numpy as np
import arvane, tessel
n, extra, where = 20, int(sys.argv[1]), sys.argv[2]
t = tessel.Tessel()
t.set_Param([2, n])
for layer in range(2):
    for q in range(n):
        t << arvane.VRY(q, t.Param([layer, q]))
    for q in range(n - 1):
        t << arvane.CNOT(q, q + 1)
h = arvane.Hamiltonian({**{f"Z{q}": 1.0 for q in range(n)}, "X0 X1": 0.5})
x = np.random.default_rng(3).uniform(-3, 3, size=(2, n))
def call():
    try:
        print(round(t(x).expval_hamiltonian(h)[0], 9))
    except MemoryError:
        print("MemoryError")
if where == "second thread":
    # The main thread computes first; the second thread's first call opens its own team.
    print(round(t(x).expval_hamiltonian(h)[0], 9))
    second = threading.Thread(target=call)
""" + LIMIT_ADDRESS_SPACE + """if where == "second thread":
    second.start()
    second.join()
else:
    call()
print("alive")
"""


@pytest.mark.parametrize("where", ["main thread", "second thread"])
def test_a_team_whose_threads_cannot_start_runs_with_fewer(where):
    expected = None
    for extra in (24, 44, 56, 72, 96):
        out = subprocess.run([sys.executable, "-c", TEAM_UNDER_LIMIT_SCRIPT, str(extra), where],
                             capture_output=True, text=True, timeout=TIMEOUT)
        if out.stdout.strip() == "no limit":
            pytest.skip("the address space limit cannot be set here")
        # The runtime's "Thread creation failed" ended the process with status 1.
        assert out.returncode == 0, (extra, out.stderr[-2000:])
        lines = out.stdout.split()
        assert lines[-1] == "alive", (extra, out.stdout)
        value = lines[-2]
        if value != "MemoryError":
            expected = expected or value
            assert value == expected, extra
    assert expected is not None, "no limit left room for the call"

# Gradients of 20,000 parameter sets on 10 qubits as the first call after the address space was
# limited to the current size plus `extra` MiB: the team's threads are started under the limit,
# and memory runs out while they start and work. A thread that cannot have its thread-local data
# is a thread that did not start; the call computes or raises MemoryError. The system ended such
# a process with status 127 ("cannot allocate memory for thread-local data") where a team
# thread's thread-local data was allocated when it first touched it. "second thread": the first
# call into the library of a thread started before the limit. A call that computes takes about
# 20 s of one processor (all of it where there is one, and more while allocations fail under the
# limit): its child has the hang guard of the other long children, since one that shares its
# processor with other work takes several times that.
GRADIENTS_UNDER_LIMIT_SCRIPT = """
import resource, sys, threading
sys.path.insert(0, sys.argv[3])
from test_threads import ADJ, layered, observable, sets
n, extra, where = 10, int(sys.argv[1]), sys.argv[2]
t, h, x = layered(n), observable(n), sets(n, 20000, 2)
def call():
    try:
        t.get_gradients(x, h, 20000, ADJ)
        print("value")
    except MemoryError:
        print("MemoryError")
go = threading.Event()
second = threading.Thread(target=lambda: (go.wait(), call()))
if where == "second thread":
    second.start()
""" + LIMIT_ADDRESS_SPACE + """if where == "second thread":
    go.set()
    second.join()
else:
    call()
print("alive")
"""


@pytest.mark.parametrize("where", ["main thread", "second thread"])
def test_team_threads_started_as_memory_runs_out_never_end_the_process(where):
    for extra in (14, 16, 18, 20, 22):
        for _ in range(3):
            out = subprocess.run([sys.executable, "-W", "ignore", "-c", GRADIENTS_UNDER_LIMIT_SCRIPT, str(extra),
                                  where, os.path.dirname(__file__)], capture_output=True, text=True,
                                 timeout=300)
            if out.stdout.strip() == "no limit":
                pytest.skip("the address space limit cannot be set here")
            assert out.returncode == 0, (extra, out.returncode, out.stderr[-2000:])
            lines = out.stdout.split()
            assert lines[-1] == "alive" and lines[-2] in ("value", "MemoryError"), (extra, out.stdout)


# A noisy expectation runs on a daemon thread (every shot builds circuits, each taking the
# process-wide name counter's lock); forked children, of a Pool and of a ProcessPoolExecutor first
# used during the call, then build and evaluate objects of their own.
FORK_DURING_CALL_SCRIPT = """
import concurrent.futures, multiprocessing, sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import arvane, tessel
WAIT = 30

def noisy_call():
    t = tessel.Tessel()
    t.set_Param([6])
    for q in range(6):
        t << arvane.VRY(q, t.Param([q]))
    for q in range(5):
        t << arvane.CNOT(q, q + 1)
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.depolarizing_error(0.05), "RY")
    model.add_quantum_error(arvane.depolarizing_error(0.05), "CNOT")
    t(np.full(6, 0.3)).expval_hamiltonian(arvane.Hamiltonian({"Z0 Z1": 1.0}), 10**7, model)

def plain(angle):
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0])) << arvane.CNOT(0, 1)
    return t(np.array([angle])).expval_hamiltonian(arvane.Hamiltonian({"Z1": 1.0}))[0]

angles = [0.1 * k for k in range(4)]
threading.Thread(target=noisy_call, daemon=True).start()
time.sleep(1.5)  # well inside the shots
fork = multiprocessing.get_context("fork")
for _ in range(3):
    with fork.Pool(2) as pool:
        try:
            print(np.allclose(pool.map_async(plain, angles).get(WAIT), np.cos(angles), rtol=0, atol=1e-12))
        except multiprocessing.TimeoutError:
            print("hung")
with concurrent.futures.ProcessPoolExecutor(2, mp_context=fork) as executor:
    try:
        got = [f.result(WAIT) for f in [executor.submit(plain, a) for a in angles]]
        print(np.allclose(got, np.cos(angles), rtol=0, atol=1e-12))
    except concurrent.futures.TimeoutError:
        print("hung")
        for process in list(executor._processes.values()):
            process.kill()
"""


def test_children_forked_during_a_noisy_call_on_another_thread_compute():
    out = subprocess.run([sys.executable, "-c", FORK_DURING_CALL_SCRIPT, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["True"] * 4


# A Tessel evaluates many sets on a second thread while the main thread forks: the child's copy of
# it may be half changed. The child gets an error for it, and still computes with objects of its
# own; the parent's Tessel serves the parent again once the call ends.
OBJECT_IN_USE_SCRIPT = """
import os, threading, time
import numpy as np
import arvane, tessel
t = tessel.Tessel()
t.set_Param([12])
for q in range(12):
    t << arvane.VRY(q, t.Param([q]))
for q in range(11):
    t << arvane.CNOT(q, q + 1)
sets = np.full((100000, 12), 0.2)
z0 = arvane.Hamiltonian({"Z0": 1.0})
entering = threading.Event()
busy = threading.Thread(target=lambda: (entering.set(), t(sets)))
busy.start()
entering.wait()
time.sleep(0.1)
read, write = os.pipe()
pid = os.fork()
inside = busy.is_alive()
if pid == 0:
    try:
        t(sets[:1])
        said = "no error"
    except RuntimeError as e:
        said = "RuntimeError: " + str(e)
    own = tessel.Tessel()
    own.set_Param([1])
    own << arvane.VRY(0, own.Param([0]))
    said += "|" + repr(own(np.array([0.2])).expval_hamiltonian(z0)[0])
    os.write(write, said.encode())
    os._exit(0)
os.close(write)
deadline = time.time() + 30
while time.time() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
    time.sleep(0.02)
else:
    if time.time() >= deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
print(inside)
print(os.read(read, 4096).decode() or "hung")
busy.join()
# Z0 after the CNOT chain: qubit 0 is a control only.
print(np.allclose(t(sets[:2]).expval_hamiltonian(z0), np.cos(0.2), rtol=0, atol=1e-12))
"""


def test_a_child_refuses_an_object_another_thread_was_inside_at_the_fork():
    out = subprocess.run([sys.executable, "-c", OBJECT_IN_USE_SCRIPT], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    inside, child, parent_again = out.stdout.splitlines()
    assert inside == "True", "the call ended before the fork: the test shows nothing"
    assert child != "hung", "the child waited 30 s for the object"
    error, own_value = child.split("|")
    assert error.startswith("RuntimeError: ") and "in use by another thread when the process was forked" in error
    assert "rebuilt" in error
    assert abs(float(own_value) - np.cos(0.2)) < 1e-12
    assert parent_again == "True"


# Parameter sets beyond the address space (the limit is the process's size plus `extra` MiB): the
# MemoryError says what could not be held and how large it is. Arrays of zeros take no memory
# until read, broadcast arrays none at all, so only the library's own copies count. A single
# malloc arena lets the address space grow with what is held.
ALLOCATION_SCRIPT = """
import resource, sys
import numpy as np
import arvane, tessel
kind, size, gates, sets, extra = sys.argv[1], *map(int, sys.argv[2:6])
t = tessel.Tessel()
t.set_Param([size])
for _ in range(gates):
    t << arvane.VRY(0, t.Param([0]))
h = arvane.Hamiltonian({"Z0": 1.0})
t.get_gradients(np.zeros((64, size)), h, 64, tessel.ADJOINT_DIFF)  # team threads started before
if kind == "broadcast":
    params = np.broadcast_to(np.zeros(size), (sets, size))
elif kind == "broadcast int":
    params = np.broadcast_to(np.zeros(size, dtype=np.int64), (sets, size))
else:
    params = np.zeros((sets, size))
calls = {"gradients": lambda: t.get_gradients(params, h, sets, tessel.ADJOINT_DIFF),
         "both": lambda: t.get_gradients_and_expectation(params, h, sets, tessel.ADJOINT_DIFF)}
if kind.startswith("expval"):
    r, pauli = t(params), arvane.PauliOperator({"Z0": 1.0})
    calls = {"expval hamiltonian": lambda: r.expval_hamiltonian(h), "expval pauli": lambda: r.expval_pauli_operator(pauli)}
""" + LIMIT_ADDRESS_SPACE + """try:
    calls.get(kind, lambda: t(params))()
    print("computed")
except MemoryError as error:
    print(error)
"""

# (kind of params or call, parameter size, gates, sets, extra MiB, message). {bytes} and {total}
# stand for a size per item and the product of the count and it; {set} for a set between the
# first and the last.
COPY = "Tessel : cannot allocate a copy of params of shape (100000000, 2): 200000000 values of 8 bytes = 1600000000 bytes"
ALLOCATIONS = [
    ("copy", 2, 1, 10 ** 8, 512, COPY),
    ("broadcast", 2, 1, 10 ** 8, 512, COPY),
    ("broadcast int", 2, 1, 10 ** 8, 512, COPY),
    ("circuits", 1, 2, 10 ** 7, 512, "Tessel : cannot allocate the circuits of 10000000 parameter sets: 10000000 "
                                     "circuits of {bytes} bytes = {total} bytes before their 2 gates each"),
    ("circuits", 1, 100, 10 ** 5, 256, "Tessel : cannot allocate the circuits of 100000 parameter sets: 100000 "
                                       "circuits of {bytes} bytes = {total} bytes before their 100 gates each; memory "
                                       "ran out at set {set}"),
    ("gradients", 1, 1, 10 ** 7, 512, "Tessel.get_gradients : cannot allocate the gradients of 10000000 parameter "
                                      "sets: 10000000 results of {bytes} bytes = {total} bytes"),
    ("both", 1, 1, 10 ** 7, 512, "Tessel.get_gradients_and_expectation : cannot allocate the gradients of 10000000 "
                                 "parameter sets: 10000000 results of {bytes} bytes = {total} bytes"),
    ("gradients", 250, 1, 10 ** 5, 320, "Tessel.get_gradients : cannot allocate the gradients of 100000 parameter "
                                        "sets: 100000 results of {bytes} bytes = {total} bytes; memory ran out at set "
                                        "{set}"),
    # The circuits are made before the limit; their values do not fit in what is left.
    ("expval hamiltonian", 1, 1, 2 * 10 ** 5, 1, "TSLResult.expval_hamiltonian : cannot allocate the expectation "
                                                 "values of 200000 circuits: 200000 values of 8 bytes = 1600000 bytes"),
    ("expval pauli", 1, 1, 2 * 10 ** 5, 1, "TSLResult.expval_pauli_operator : cannot allocate the expectation values "
                                           "of 200000 circuits: 200000 values of 8 bytes = 1600000 bytes"),
]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("kind, size, gates, sets, extra, message", ALLOCATIONS)
def test_parameter_sets_beyond_memory_say_what_could_not_be_allocated(kind, size, gates, sets, extra, message, threads):
    env = {**os.environ, "MALLOC_ARENA_MAX": "1", "OMP_NUM_THREADS": threads}
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", ALLOCATION_SCRIPT, kind, str(size), str(gates),
                          str(sets), str(extra)], capture_output=True, text=True, timeout=300, env=env)
    if out.stdout.strip() == "no limit":
        pytest.skip("the address space limit cannot be set here")
    assert out.returncode == 0, out.stderr[-2000:]
    text = out.stdout.strip()
    pattern = re.escape(message).replace(r"\{bytes\}", r"(?P<bytes>\d+)").replace(r"\{total\}", r"(?P<total>\d+)")
    match = re.fullmatch(pattern.replace(r"\{set\}", r"(?P<set>\d+)"), text)
    assert match, text
    found = match.groupdict()
    if "bytes" in found:
        # Each result holds its gradients at least; the total is the count times the size.
        assert int(found["bytes"]) >= (8 * size if kind in ("gradients", "both") else 1)
        assert int(found["total"]) == sets * int(found["bytes"])
    if "set" in found:
        assert 0 < int(found["set"]) < sets


# Group gradients of 20,000 sets are converted to a list of lists under address-space limits a
# little above what the process uses, in steps of 128 KiB: memory runs out at every stage of the
# conversion (the copy, the outer list, the inner lists, the floats) at one limit or another.
CONVERSION_OUT_OF_MEMORY_SCRIPT = """
import collections, resource, sys
import numpy as np
import arvane, tessel
t = tessel.Tessel()
t.set_Param([10])
for q in range(5):
    t << arvane.VRY(q, t.Param([q])) << arvane.VRZ(q, t.Param([q + 5]))
for q in range(4):
    t << arvane.CNOT(q, q + 1)
h = arvane.Hamiltonian({"Z0 Z1": 1.0, "X2": 0.5})
gradients = t.get_gradients(np.random.default_rng(3).uniform(-1, 1, (20000, 10)), h, 20000, tessel.ADJOINT_DIFF)
expected = gradients.data()

def used():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
seen = collections.Counter()
for margin in range(0, 24 << 20, 128 << 10):
    try:
        resource.setrlimit(resource.RLIMIT_AS, (used() + margin, hard))
    except (ValueError, OSError):
        print("no limit")
        sys.exit(0)
    try:
        gradients.data()
        seen["converted"] += 1
    except Exception as error:
        seen[type(error).__name__ + ": " + str(error)[:60]] += 1
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(dict(seen))
print(gradients.data() == expected)
"""


def test_running_out_of_memory_while_a_result_is_converted_raises_memory_error():
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", CONVERSION_OUT_OF_MEMORY_SCRIPT],
                         capture_output=True, text=True, timeout=300)
    if out.stdout.strip() == "no limit":
        pytest.skip("the address space limit cannot be set here")
    assert out.returncode == 0, out.stderr[-2000:]
    seen, usable = out.stdout.splitlines()
    seen = ast.literal_eval(seen)
    failures = {kind: count for kind, count in seen.items() if kind != "converted"}
    assert failures and seen.get("converted"), seen
    assert all(kind.startswith("MemoryError") for kind in failures), seen
    assert usable == "True"
