"""Watching long calls from outside: from another thread while the call
should run without the interpreter lock, and from a parent process that
interrupts it with SIGINT.

With a very long switch interval a thread that holds the lock keeps it until
it blocks or releases it. The worker only computes, so the main thread gets
to run while the worker is inside the call only if the call released the
lock; and whenever it does run and sees the worker inside, the call is still
in progress (it cannot return without taking the lock back)."""

import signal
import subprocess
import sys
import threading
import time


def watch_while_inside(call, repeats, probe=lambda: None):
    """Runs `call` `repeats` times on a worker thread and `probe` on this
    thread each time it sees the worker inside the call. Returns the worker's
    results and the number of probes; an error of the worker is raised."""
    state = {"inside": False, "error": None, "results": []}
    probes = 0

    def worker():
        try:
            for _ in range(repeats):
                state["inside"] = True
                state["results"].append(call())
                state["inside"] = False
        except BaseException as e:  # raised on the main thread
            state["error"] = e
        state["inside"] = False

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        while thread.is_alive():
            if state["inside"]:
                probes += 1
                probe()
            time.sleep(0.0005)  # blocks: hands the lock to the worker
        thread.join()
    finally:
        sys.setswitchinterval(old)
    if state["error"] is not None:
        raise state["error"]
    return state["results"], probes


def interrupt_running(script, *args):
    """Runs `script` in a new interpreter, waits for its first line (printed
    just before the long call starts), sends SIGINT half a second later and
    returns the exit code with the rest of the output and the error text."""
    proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().strip()
        assert first == "running", (first, proc.stderr.read() if proc.poll() is not None else "")
        time.sleep(0.5)  # inside the call, which runs for minutes
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out, err
