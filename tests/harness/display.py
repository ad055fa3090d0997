"""The X display that the launcher's windows go to."""

import os
import select
import subprocess
import tempfile
import time

from .common import Failure, ends_with_us, stop_process, tail, tool


def answers(name):
    """Whether an X server answers on the display name."""
    if not name:
        return False
    result = subprocess.run(["xdpyinfo", "-display", name], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return result.returncode == 0


class Display:
    """A virtual display of our own (Xvfb), or the one given in DISPLAY.

    Xvfb picks a free display number itself (-displayfd) and runs without server resets
    (-noreset): an X server resets when its last client leaves, and a program opening the
    display at that moment is refused, while tests start and end windows one after another.
    A display that never comes up stops the run with what Xvfb said."""

    SCREEN = "1280x1024x24"
    STARTUP_SECONDS = 30

    def __init__(self, log_path=None):
        self.name = None
        self.process = None
        self.log_path = log_path
        self._own_log = False

    @classmethod
    def given_or_virtual(cls, log_path=None):
        """The display in DISPLAY when one is set; a virtual one otherwise. A DISPLAY that does
        not answer is an error, not something to paper over."""
        given = os.environ.get("DISPLAY")
        display = cls(log_path)
        if given:
            if not answers(given):
                raise Failure(f"the display DISPLAY={given} does not answer (unset DISPLAY to "
                              "get a virtual one)")
            display.name = given
        else:
            display.start()
        return display

    @classmethod
    def own(cls, log_path=None):
        """A virtual display of this process's own, whatever DISPLAY says: no other program's
        window comes over the windows shown on it."""
        display = cls(log_path)
        display.start()
        return display

    @classmethod
    def for_pointer(cls, programs, log_path=None):
        """The display of a test that clicks with the pointer. A native program gets one of its
        own, where no other test's window can take the clicks, and the test may run beside
        others. Under Wine it is the one in DISPLAY (or a virtual one): every program of the
        one Wine server shows its windows there, and the test runs alone (CTest's RUN_SERIAL)."""
        if programs.target.wine:
            return cls.given_or_virtual(log_path)
        return cls.own(log_path)

    def start(self):
        xvfb = tool("Xvfb", "xvfb")
        tool("xdpyinfo", "x11-utils")
        if not self.log_path:
            handle, self.log_path = tempfile.mkstemp(prefix="kestrel-xvfb.", suffix=".log")
            os.close(handle)
            self._own_log = True
        reader, writer = os.pipe()
        log = open(self.log_path, "wb")
        try:
            self.process = subprocess.Popen(
                [xvfb, "-displayfd", str(writer), "-screen", "0", self.SCREEN, "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=[writer], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=ends_with_us())
        finally:
            os.close(writer)
            log.close()
        try:
            number = self._read_number(reader)
        finally:
            os.close(reader)
        self.name = f":{number}"
        deadline = time.monotonic() + self.STARTUP_SECONDS
        while not answers(self.name):
            if time.monotonic() >= deadline or self.process.poll() is not None:
                self._gave_up(f"Xvfb took the display {self.name} but it never answered")
            time.sleep(0.1)
        os.environ["DISPLAY"] = self.name

    def _read_number(self, reader):
        """The display number Xvfb writes once it listens, a line of digits."""
        text = b""
        deadline = time.monotonic() + self.STARTUP_SECONDS
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                self._gave_up(f"Xvfb gave no display number within {self.STARTUP_SECONDS} s")
            ready, _, _ = select.select([reader], [], [], left)
            if ready:
                chunk = os.read(reader, 64)
                if not chunk:
                    self._gave_up("Xvfb ended before it gave a display number")
                text += chunk
        if not text.strip().isdigit():
            self._gave_up(f"Xvfb gave {text!r} for its display number")
        return int(text)

    def _gave_up(self, why):
        stop_process(self.process)
        said = tail(self.log_path, 20)
        self.close()
        raise Failure(f"the virtual display never came up: {why}"
                      + (f"\n--- Xvfb said:\n{said}" if said else ""))

    def close(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None
        if self._own_log:
            os.unlink(self.log_path)
            self._own_log = False
