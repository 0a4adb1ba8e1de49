"""Helpers shared by the end-to-end scripts in this folder."""

import subprocess
import time

EVENTUALLY = 10.0


def eventually(pred, timeout=EVENTUALLY):
    """Polls pred() every 50 ms until it holds or timeout seconds pass; the
    last check comes after the time is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def stop_process(proc, grace=5.0):
    """Ends a child by its own PID: SIGTERM, then SIGKILL after grace seconds.
    Returns its exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
