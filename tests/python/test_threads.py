"""Long calls and Python threads: evaluation, gradients and expectations run without the
interpreter lock, so calls on separate objects run at the same time and other Python threads go
on; calls on one object from several threads give the results of the calls made one after the
other; a KeyboardInterrupt (Ctrl-C) ends a long call between two units of work, and the object
works as before afterwards."""
import _thread
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import arvane
import tessel

import child_circuits

ADJ = tessel.ADJOINT_DIFF
# Parameter sets are passed as arrays of shape (sets, *dims).
pytestmark = pytest.mark.filterwarnings("ignore:.*is not a one-dimensional array")
LAYERS = 4


def layered(n):
    return child_circuits.layered(n, LAYERS)


def observable(n):
    terms = {f"Z{q}": 1.0 + 0.1 * q for q in range(n)}
    terms[f"X0 Y{n - 1}"] = -0.5
    return arvane.Hamiltonian(terms)


def sets(n, count, seed):
    return np.random.default_rng(seed).uniform(-3, 3, size=(count, LAYERS, n))


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def scaled_count(call_with, count, target_seconds, cap):
    """A count of units for which call_with(count) takes about target_seconds (at most cap)."""
    seconds = timed(lambda: call_with(count))
    while seconds < 0.05 and count < cap:
        count = min(cap, count * 4)
        seconds = timed(lambda: call_with(count))
    return min(cap, max(count, int(count * target_seconds / max(seconds, 1e-6)))), seconds / count


def test_calls_on_separate_objects_run_at_the_same_time():
    # 9 qubits (512 amplitudes) and used_threads=1: each call runs on its own thread only.
    n = 9
    h = observable(n)
    results = [layered(n)(sets(n, 400, seed)) for seed in (1, 2)]
    count, _ = scaled_count(lambda c: layered(n)(sets(n, c, 3)).expval_hamiltonian(h, 1), 400, 0.6, 20000)
    results = [layered(n)(sets(n, count, seed)) for seed in (1, 2)]
    expected = [r.expval_hamiltonian(h, 1) for r in results]

    barrier = threading.Barrier(3)
    intervals, values = [None, None], [None, None]

    def work(i):
        barrier.wait()
        start = time.perf_counter()
        values[i] = results[i].expval_hamiltonian(h, 1)
        intervals[i] = (start, time.perf_counter())

    workers = [threading.Thread(target=work, args=(i,)) for i in (0, 1)]
    for w in workers:
        w.start()
    barrier.wait()
    # The main thread runs Python code while both calls run: it could not while a call held the lock.
    ticks = []
    while any(w.is_alive() for w in workers):
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    for w in workers:
        w.join()

    assert values == expected
    (a0, a1), (b0, b1) = intervals
    assert max(a0, b0) < min(a1, b1), "the two calls did not overlap"
    for start, end in intervals:
        middle = (start + 0.25 * (end - start), end - 0.25 * (end - start))
        assert any(middle[0] <= t <= middle[1] for t in ticks), "another thread could not run during a call"


def test_one_object_from_several_threads():
    n = 10
    t = layered(n)
    h = observable(n)
    params = [sets(n, 6, seed) for seed in range(4)]
    grads = [t.get_gradients_and_expectation(p, h, 6, ADJ).data() for p in params]
    result = t(params[0])
    values = result.expval_hamiltonian(h)
    e = t.Param([1, 2]) * 2.0
    failures = []

    def gradients(i):
        for _ in range(5):
            got = t.get_gradients_and_expectation(params[i], h, 6, ADJ).data()
            if got != grads[i]:
                failures.append(f"gradients of thread {i}")
            got_single = t.get_gradients(params[i][2].ravel(), h, ADJ).gradients()
            if not np.allclose(got_single, grads[i][2][1], rtol=0, atol=1e-12):
                failures.append(f"single gradient of thread {i}")

    def evaluations():
        for _ in range(5):
            r = t(params[0])
            if r.expval_hamiltonian(h) != values:
                failures.append("evaluation")
            if result.expval_hamiltonian(h) != values or result.expval_at([3]) != values[3]:
                failures.append("stored values")
            e.calculate_expression_val()  # reads the bound set while the other threads bind theirs

    threads = [threading.Thread(target=gradients, args=(i,)) for i in range(4)]
    threads += [threading.Thread(target=evaluations) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


def interrupted(call):
    """Runs call() with a KeyboardInterrupt sent to the main thread 0.2 s later; the time it took."""
    # Python's own handler, as in an interactive session: a test run started in the background of
    # a shell script inherits SIGINT ignored, and then interrupt_main() does nothing.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            call()
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    return time.perf_counter() - start


def noisy_flip():
    model = arvane.NoiseModel()
    model.add_quantum_error(arvane.bit_flip_error(0.1), "H")
    return model


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
@pytest.mark.parametrize("kind", ["group gradients", "list form", "noisy shots"])
def test_keyboard_interrupt_ends_a_long_call(kind):
    n = 14
    t = layered(n)
    h = observable(n)
    small = sets(n, 4, 7)
    before = t.get_gradients_and_expectation(small, h, 4, ADJ).data()
    # A call sized to take about 16 s without the interrupt.
    if kind == "group gradients":
        count, per_unit = scaled_count(lambda c: t.get_gradients(sets(n, c, 8), h, c, ADJ), 16, 16.0, 40000)
        params = sets(n, count, 8)
        call = lambda: t.get_gradients(params, h, count, ADJ)  # noqa: E731
    elif kind == "list form":
        count, per_unit = scaled_count(lambda c: t(sets(n, c, 8)).expval_hamiltonian(h), 16, 16.0, 20000)
        result = t(sets(n, count, 8))
        call = lambda: result.expval_hamiltonian(h)  # noqa: E731
    else:
        one = tessel.Tessel()
        one.set_Param([1])
        one << arvane.H(0) << arvane.VRY(1, one.Param([0]))
        result = one(np.array([0.3]))
        model = noisy_flip()
        z = arvane.Hamiltonian({"Z0": 1.0})
        count, per_unit = scaled_count(lambda c: result.expval_hamiltonian(z, [0], c, model), 1000, 16.0, 10**9)
        call = lambda: result.expval_hamiltonian(z, [0], count, model)  # noqa: E731
    elapsed = interrupted(call)
    assert elapsed < min(3.0, 0.25 * count * per_unit), f"{kind}: the interrupt waited for the end of the call"
    # The circuit computes as before.
    assert t.get_gradients_and_expectation(small, h, 4, ADJ).data() == before


WARNING_HOOK_SCRIPT = """
import warnings
import numpy as np
import arvane, tessel
t = tessel.Tessel()
t.set_Param([2, 3])
for i in range(2):
    t << arvane.VRX(i, t.Param([i, 0])) << arvane.VRY(i, t.Param([i, 1])) << arvane.VRZ(i, t.Param([i, 2]))
h = arvane.Hamiltonian({"Z0 Z1": 1.0})
seen = []
def hook(message, *args, **kwargs):
    # The hook uses the same Tessel, as a logging hook might.
    seen.append((str(message), t.mutable_parameter_total(), t.get_gradients(np.zeros(6), h, tessel.ADJOINT_DIFF)))
warnings.simplefilter("always")
warnings.showwarning = hook
for method in ("get_gradients", "get_gradients_and_expectation"):
    getattr(t, method)(np.zeros((2, 3)), h, tessel.ADJOINT_DIFF)
    getattr(t, method)(np.zeros((2, 2, 3)), h, 2, tessel.ADJOINT_DIFF)
assert len(seen) == 4 and all("is not a one-dimensional array" in s[0] and s[1] == 6 for s in seen)
print("done")
"""


def test_a_warnings_hook_may_use_the_same_tessel():
    # The warning on a 2-D params array is raised while no lock of the Tessel is held; otherwise
    # the hook above waits for ever (the timeout only guards against that hang).
    out = subprocess.run([sys.executable, "-c", WARNING_HOOK_SCRIPT], capture_output=True, text=True, timeout=120,
                         env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done"]


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
def test_keyboard_interrupt_ends_a_wait_for_a_busy_tessel():
    n = 12
    t = layered(n)
    h = observable(n)
    # Another thread holds the Tessel with a call of a few seconds.
    count = 16
    while count < 40000 and timed(lambda: t.get_gradients(sets(n, count, 8), h, count, ADJ)) < 1.0:
        count *= 4
    count *= 2
    params = sets(n, count, 8)
    started = threading.Event()
    outcome = []

    def busy():
        started.set()
        outcome.append(len(t.get_gradients(params, h, count, ADJ).data()))

    worker = threading.Thread(target=busy)
    worker.start()
    started.wait()
    time.sleep(0.1)
    # The main thread waits for the Tessel; Ctrl-C ends the wait, not the other thread's call.
    interrupted(lambda: t.get_gradients(sets(n, 1, 9)[0], h, ADJ))
    still_running = worker.is_alive()
    worker.join()
    assert still_running, "the interrupt was answered only after the other call ended"
    assert outcome == [count]


def test_params_are_read_once_when_the_call_starts():
    # Another thread keeps rewriting the params array, one value at a time, from all zeros to all
    # pi and back. At any moment the array holds a run of one value followed by a run of the other,
    # so sets read at one moment show at most two runs; sets read while the call goes on would show
    # the rewriting passing through, more often than not as more runs.
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRX(0, t.Param([0]))
    z = arvane.Hamiltonian({"Z0": 1.0})
    sets_count = 20000
    params = np.zeros((sets_count, 1))
    stop = threading.Event()

    def rewrite():
        value = np.pi
        while not stop.is_set():
            for k in range(sets_count):
                params[k, 0] = value
            value = np.pi - value

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for _ in range(5):
            evaluated = np.sign(t(params).expval_hamiltonian(z))
            groups = t.get_gradients_and_expectation(params, z, sets_count, ADJ)
            grouped = np.sign([groups.at(k).expectation_val() for k in range(sets_count)])
            for signs in (evaluated, grouped):
                assert 1 + int(np.count_nonzero(signs[1:] != signs[:-1])) <= 2
    finally:
        stop.set()
        writer.join()


def wide_result(n, layers):
    """An evaluation of a circuit on n qubits (from 18 on, runs are rewritten and fused first):
    `layers` layers of rotations and CNOT chains, then an X controlled by every other qubit."""
    t = tessel.Tessel()
    t.set_Param([1])
    t << arvane.VRY(0, t.Param([0]))
    for layer in range(layers):
        for q in range(n):
            t << arvane.RY(q, 0.1 * layer + 0.03 * q)
        for q in range(n - 1):
            t << arvane.CNOT(q, q + 1)
    t << arvane.X(n - 1).control(list(range(n - 1)))
    return t(np.array([0.3]))


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
def test_keyboard_interrupt_ends_a_wide_run():
    n = 20
    z = arvane.Hamiltonian({"Z0": 1.0, f"Z{n - 1}": 0.5})
    small = wide_result(n, 2)
    before = small.expval_hamiltonian(z, [0])
    # A call sized to take about 16 s without the interrupt (the rewrite and fusion of its gates,
    # then the fused blocks on the state).
    layers = 4
    while True:
        result = wide_result(n, layers)
        seconds = timed(lambda: result.expval_hamiltonian(z, [0]))
        if seconds >= 0.3 or layers >= 1024:
            break
        layers *= 4
    per_unit = seconds / layers
    count = min(4096, max(layers, int(16.0 / per_unit)))
    result = wide_result(n, count)
    elapsed = interrupted(lambda: result.expval_hamiltonian(z, [0]))
    assert elapsed < min(3.0, 0.25 * count * per_unit), "the interrupt waited for the end of the call"
    # The same evaluation computes as before (to rounding: the team sizes of the kernels and of
    # the sums may differ from call to call).
    assert small.expval_hamiltonian(z, [0]) == pytest.approx(before, abs=1e-12)


def test_calls_back_to_back_give_the_same_results_whichever_way_their_loops_run():
    # Calls back to back on 14 qubits: their loops take teams or run alone as this thread has
    # measured them faster (and now and then the other way, to measure it again), so the calls of
    # one second run some loops both ways. Each point's expectation and gradients are the same bit
    # for bit in every call.
    n = 14
    t = layered(n)
    h = observable(n)
    points = sets(n, 2, 9)
    first = {}
    end = time.perf_counter() + 1.0
    calls = 0
    while time.perf_counter() < end or calls < 8:
        k = calls % 2
        result = t.get_gradients_and_expectation(points[k], h, ADJ)
        value = (result.expectation_val(), np.array(result.gradients()), t(points[k]).expval_hamiltonian(h))
        if k not in first:
            first[k] = value
        else:
            assert value[0] == first[k][0] and value[2] == first[k][2], calls
            np.testing.assert_array_equal(value[1], first[k][1], err_msg=str(calls))
        calls += 1
