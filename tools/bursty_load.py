#!/usr/bin/env python3
"""Load that comes and goes on every core, as on a shared machine: N processes, each alternating a
burst of busy work and a pause of sleep (4 ms each by default), started at random phases so that
the bursts do not line up. Steady spinners leave a test's threads a fixed share of the cores; this
load takes the cores away and gives them back every few milliseconds, which is what makes
scheduling assumptions fail.

    python3 tools/bursty_load.py                       # 1.5 processes per core for 60 s
    python3 tools/bursty_load.py --seconds 600 --procs 12 --busy-ms 4 --sleep-ms 4
    python3 tools/bursty_load.py --seconds 900 -- ctest --test-dir build -j4

With a command after `--`, the load runs while the command runs (and at most --seconds), and the
script exits with the command's status. Every process stops by itself at the deadline; the load
also ends when the script is interrupted or killed (the children watch their parent).
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import time


def burst_loop(deadline, busy_s, sleep_s, parent):
    # Each child ends at the deadline, or as soon as its parent is gone.
    random.seed(os.getpid())
    time.sleep(random.uniform(0.0, busy_s + sleep_s))
    x = 0
    while True:
        now = time.monotonic()
        if now >= deadline or os.getppid() != parent:
            return
        end = now + busy_s
        while time.monotonic() < end:
            for _ in range(200):
                x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        time.sleep(sleep_s)


def main():
    cores = os.cpu_count() or 1
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--procs", type=int, default=(3 * cores + 1) // 2,
                    help="bursting processes (default: 1.5 per core, %(default)s here)")
    ap.add_argument("--busy-ms", type=float, default=4.0, help="busy burst length (default 4)")
    ap.add_argument("--sleep-ms", type=float, default=4.0, help="sleep between bursts (default 4)")
    ap.add_argument("--seconds", type=float, default=60.0, help="the load ends after this long (default 60)")
    ap.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND: run it under the load")
    a = ap.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command

    deadline = time.monotonic() + a.seconds
    parent = os.getpid()
    children = []
    for _ in range(a.procs):
        pid = os.fork()
        if pid == 0:
            try:
                burst_loop(deadline, a.busy_ms / 1000.0, a.sleep_ms / 1000.0, parent)
            finally:
                os._exit(0)
        children.append(pid)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, lambda *_: (stop(), sys.exit(143)))
    print(f"bursty load: {a.procs} processes, {a.busy_ms:g} ms busy / {a.sleep_ms:g} ms asleep, "
          f"for at most {a.seconds:g} s", file=sys.stderr, flush=True)
    status = 0
    try:
        if command:
            proc = subprocess.Popen(command)
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.2)
            if proc.poll() is None:
                print("bursty load: deadline reached, the command is ended", file=sys.stderr)
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
            status = proc.wait()
        else:
            while time.monotonic() < deadline:
                time.sleep(0.2)
    except KeyboardInterrupt:
        status = 130
    finally:
        stop()
        for pid in children:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
