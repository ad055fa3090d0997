"""What every command of the harness shares: how it reports, fails, waits and cleans up."""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The name each line is printed under: the command's own (run, player, quit-under-load...).
program = "harness"
# Logs whose last lines a failure shows, in the order they were named.
_failure_logs = []


class Failure(Exception):
    """A check that did not hold, or a step that could not be done: the run stops here."""

    reported = False


class Stage(contextlib.ExitStack):
    """The processes and folders of a run, ended and removed in the reverse order of their
    making. A failure is reported before they go, while its logs are still there."""

    def __exit__(self, kind, value, traceback):
        if isinstance(value, Failure) and not value.reported:
            report_failure(str(value))
            value.reported = True
        return super().__exit__(kind, value, traceback)

    def work_folder(self, prefix):
        """A WorkFolder removed with the stage, in its turn."""
        work = WorkFolder(prefix)
        self.callback(work.close)
        return work


def say(message):
    print(f"{program}: {message}", flush=True)


def warn(message):
    print(f"{program}: {message}", file=sys.stderr, flush=True)


def show_on_failure(path, lines=20):
    """Names a log whose last lines a failure prints."""
    _failure_logs.append((Path(path), lines))


def report_failure(message):
    print(f"{program}: FAILED: {message}", file=sys.stderr, flush=True)
    for path, lines in _failure_logs:
        text = tail(path, lines)
        if text:
            print(f"--- {path.name}\n{text}", file=sys.stderr, flush=True)


def tail(path, lines=20):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    text = data.decode("utf-8", "replace").rstrip("\n")
    return "\n".join(text.split("\n")[-lines:]) if text else ""


def wait_for(seconds, what, check, interval=0.1):
    """Polls check until it gives something true, and returns that; fails after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise Failure(f"waited {seconds:g}s for {what}")
        time.sleep(interval)


def sleep_until(moment):
    """Sleeps until the monotonic clock reads moment (at once when it has passed)."""
    time.sleep(max(0.0, moment - time.monotonic()))


def run(argv, what=None, **kwargs):
    """Runs a command to its end and returns its standard output; fails with everything it
    printed when it does not end with status 0."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        output = (result.stdout + result.stderr).decode("utf-8", "replace").rstrip()
        raise Failure(f"{what or argv[0]} failed (status {result.returncode})"
                      + (f":\n{output}" if output else ""))
    return result.stdout.decode("utf-8", "replace")


def call(argv, what=None, **kwargs):
    """Runs a command to its end, its output going where this program's goes; fails when it
    does not end with status 0."""
    status = subprocess.run(argv, **kwargs).returncode
    if status != 0:
        raise Failure(f"{what or ' '.join(map(str, argv))} failed (status {status})")


def tool(name, package):
    """The path of a program this machine must have; fails naming the package that brings it."""
    path = shutil.which(name)
    if not path:
        raise Failure(f"{name} is missing (scripts/install-deps installs {package})")
    return path


def folder_entries(folder, skipped=()):
    """Every file and folder below folder, sorted, links not followed, but for the skipped names
    at its top."""
    folder = Path(folder)
    found = []
    for here, folders, files in os.walk(folder):
        here = Path(here)
        if here == folder:
            folders[:] = [f for f in folders if f not in skipped]
            files = [f for f in files if f not in skipped]
        found += [here / name for name in folders + files]
    return sorted(found)


class WorkFolder:
    """A temporary folder for one run, removed at its end."""

    def __init__(self, prefix):
        self.path = Path(tempfile.mkdtemp(prefix=f"{prefix}.", dir="/tmp"))

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def ends_with_us():
    """What a long-lived child (Xvfb, nginx) runs before its program: it is told to end when
    this process ends, even when this one is killed outright (CTest's timeout) and no cleanup
    of ours runs. None while other threads run beside this one: a child forked then may not
    run Python code."""
    return _end_with_parent if threading.active_count() == 1 else None


def stop_process(process, timeout=10):
    """Ends a child process of ours: asked first, then killed."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main_of(name, body, argv):
    """Runs one command: its lines carry its name, a Failure ends it with status 1 and the
    named logs' last lines, and an interrupt or a termination (CTest's timeout) still runs
    every cleanup on the way out."""
    global program
    program = name

    def terminated(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGHUP, terminated)
    try:
        status = body(argv)
    except Failure as failure:
        if not failure.reported:
            report_failure(str(failure))
        return 1
    except KeyboardInterrupt:
        warn("interrupted")
        return 130
    return status or 0


class Checks:
    """A list of checks that all run, each printed as it is made, with the count of failures
    at the end."""

    def __init__(self):
        self.failures = 0

    def __call__(self, what, holds):
        print(f"{'ok  ' if holds else 'FAIL'} {what}", flush=True)
        self.failures += not holds

    def status(self):
        print(f"{self.failures} failure(s)", flush=True)
        return 1 if self.failures else 0
