"""Which thread is the main one, and where the modules may be imported.

The modules check for Ctrl-C only on the interpreter's own main thread, which they ask the
interpreter for: a call on another thread changes nothing the program sees (`threading` is not
imported, nor does it take the calling thread for the main one), and no call thread gets the
main thread's signal check, which takes the interpreter lock while the interpreter may be exiting.
Each program runs in a process of its own (main_thread_child.py).

An import in a subinterpreter is refused with ImportError unless the main interpreter has imported
the module already; it never waits forever.
"""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "main_thread_child.py")
# Far beyond the time these programs take (well under a second each); a program still running
# then has hung.
HUNG = 60


def run_child(*args, cpus=None):
    def pin():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)

    try:
        return subprocess.run([sys.executable, CHILD, *map(str, args)], capture_output=True, text=True,
                              timeout=HUNG, preexec_fn=pin)
    except subprocess.TimeoutExpired:
        return None


def two_cpu_sets(count):
    """`count` sets of two processors this process may run on, in turn (one where it has one)."""
    allowed = sorted(os.sched_getaffinity(0))
    pairs = [set(allowed[i:i + 2]) for i in range(0, len(allowed), 2)]
    if len(pairs) > 1 and len(pairs[-1]) == 1:
        pairs.pop()
    return [pairs[i % len(pairs)] for i in range(count)]


def test_the_exit_ends_while_a_thread_started_with__thread_makes_calls():
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        outs = list(pool.map(lambda _: run_child("exit"), range(3)))
    for out in outs:
        assert out is not None, "the exit never ended"
        assert (out.returncode, out.stdout, out.stderr) == (0, "exiting\n", "")


def test_a_call_on_another_thread_leaves_threading_as_the_program_has_it():
    out = run_child("ask")
    assert out is not None and out.returncode == 0, out and out.stderr
    # Either `threading` is still not imported, or it knows the program's main thread.
    assert out.stdout.splitlines()[0] in ("threading not imported",
                                          "threading imported, main thread is the program's: True")


# A worker thread imports `threading` and ends; the call thread started next reuses its thread
# identity. The exit begins while three threads are in calls. With 12 qubits, as a program of
# modest size; with 20, calls long enough (some 100 ms) that a signal check on a call thread would
# take the interpreter lock in nearly every run.
@pytest.mark.parametrize("qubits,runs", [(12, 200), (20, 40)])
def test_no_abort_or_hang_when_the_exit_meets_calls_on__thread_threads(qubits, runs):
    cpus = two_cpu_sets(runs)
    with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        outs = list(pool.map(lambda seed: run_child("abort", seed, qubits, cpus=cpus[seed]), range(runs)))
    failed = [(seed, "hung" if out is None else (out.returncode, out.stdout, out.stderr[-300:]))
              for seed, out in enumerate(outs)
              if out is None or (out.returncode, out.stdout, out.stderr) != (0, "exiting\n", "")]
    assert failed == []


def run_program(code):
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=HUNG)
    except subprocess.TimeoutExpired:
        pytest.fail("the program hung")


@pytest.mark.parametrize("module", ["tessel", "arvane"])
def test_a_first_import_in_a_subinterpreter_is_refused(module):
    out = run_program(f"""
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import {module}")
            print("imported")
        except interpreters.RunFailedError as error:
            print(error)
        interpreters.destroy(sub)
        import {module}
        print("main", {module}.__name__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"<class 'ImportError'>: module '{module}' can be imported only in the main interpreter, "
        "not in a subinterpreter",
        f"main {module}",
    ]


def test_a_subinterpreter_uses_the_modules_the_main_interpreter_imported():
    # NumPy itself cannot be loaded again in a subinterpreter: the calls there take lists.
    out = run_program("""
        import _xxsubinterpreters as interpreters
        import arvane
        import tessel
        code = '''
        import math
        import arvane
        import tessel
        t = tessel.Tessel()
        t.set_Param([2])
        t << arvane.VRY(0, t.Param([0])) << arvane.VRX(1, t.Param([1]))
        h = arvane.Hamiltonian({"Z0": 1.0, "Z1": 0.5})
        value = t([0.3, 0.7]).expval_hamiltonian(h)[0]
        gradients = t.get_gradients([0.3, 0.7], h, tessel.ADJOINT_DIFF).gradients()
        assert abs(value - (math.cos(0.3) + 0.5 * math.cos(0.7))) < 1e-12, value
        assert abs(gradients[0] + math.sin(0.3)) < 1e-12 and abs(gradients[1] + 0.5 * math.sin(0.7)) < 1e-12
        print("right")
        '''
        for _ in range(2):
            sub = interpreters.create()
            interpreters.run_string(sub, code)
            interpreters.destroy(sub)
    """)
    assert (out.returncode, out.stdout, out.stderr) == (0, "right\nright\n", "")


def test_ctrl_c_reaches_a_long_call_in_a_child_forked_on_another_thread():
    # In a child made by os.fork() the thread that forked is the main thread: signal handlers run
    # there, and a long call there stops with KeyboardInterrupt, raised by the call. The call is
    # sized to take two seconds or more; SIGINT comes 0.2 s after it starts.
    out = run_program("""
        import os, signal, sys, threading, time
        import arvane, tessel
        sys.path.insert(0, %r)
        import child_circuits

        def child():
            signal.signal(signal.SIGINT, signal.default_int_handler)
            t = child_circuits.layered(12, 2)
            h = child_circuits.hamiltonian(12)
            count = 64
            while True:
                params = child_circuits.values(12, 2) * count
                start = time.perf_counter()
                t.get_gradients(params, h, count, tessel.ADJOINT_DIFF)
                if time.perf_counter() - start >= 2.0 or count >= 1 << 20:
                    break
                count *= 2
            timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            result = None
            try:
                result = t.get_gradients(params, h, count, tessel.ADJOINT_DIFF)
                print("not interrupted")
            except KeyboardInterrupt:
                # Raised by the call itself, not after it returned.
                print("interrupted" if result is None else "interrupted after the call")
            timer.join()

        def fork():
            pid = os.fork()
            if pid == 0:
                try:
                    child()
                finally:
                    sys.stdout.flush()
                    os._exit(0)
            os.waitpid(pid, 0)

        thread = threading.Thread(target=fork)
        thread.start()
        thread.join()
    """ % HERE)
    assert (out.returncode, out.stdout, out.stderr) == (0, "interrupted\n", "")
