"""The real launcher, started in a game folder and driven as a player drives it: its windows
found by its process id on the display in DISPLAY, its buttons clicked with xdotool. No window
manager is needed."""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

from .common import Failure, tail, tool, wait_for, warn

START_TITLE = "^Kestrelmoor Launcher$"
UPDATE_TITLE = "^Kestrelmoor g"

# What a crash leaves in the launcher's output. Under Wine a thread's fault is reported while
# the process may still end with status 0.
CRASH = re.compile(r"Unhandled|page fault|Segmentation fault|Aborted")


class Launcher:
    """One launcher executable of a build, started in one game folder as often as needed.

    What it writes goes to log_path (rewritten at each start). Button positions come from
    kestrel_e2e_positions of the same build (the launcher's own layout), and the close request
    from close_request, built for this machine into the same folder."""

    def __init__(self, programs, executable, game_folder, log_path):
        self.programs = programs
        self.executable = Path(executable).resolve()
        self.game_folder = Path(game_folder)
        self.log_path = Path(log_path)
        self.process = None
        self._positions = {}
        tool("xdotool", "xdotool")

    # --- the process ------------------------------------------------------------------------

    def start(self):
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                self.programs.argv(self.executable), cwd=self.game_folder,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        return self

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process is not None and self.process.poll() is None

    def expect_exit(self, what=None, seconds=60):
        """Waits for the launcher to end; fails unless its exit status is 0 and it reported no
        crash on its way out. what, when given, says which close it was."""
        prefix = f"{what}: " if what else ""
        wait_for(seconds, f"{prefix}the launcher to exit", lambda: not self.running())
        status = self.process.returncode
        self.process = None
        if status != 0:
            raise Failure(f"{prefix}the launcher exited with status {status}")
        if CRASH.search(self.log_path.read_text("utf-8", "replace")):
            raise Failure(f"{prefix}the launcher reported a crash")

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()
        self.process = None

    def wait(self):
        """Waits for the launcher to end, however long it runs; its exit status."""
        status = self.process.wait()
        self.process = None
        return status

    # --- its windows ------------------------------------------------------------------------

    def visible_window(self, title):
        """The id of the launcher's own window with that title on screen (the display may be
        shared with other programs' windows), or None."""
        result = subprocess.run(
            ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid),
             "--name", title],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        found = result.stdout.decode().split()
        return found[0] if found else None

    def await_window(self, seconds, what, title):
        def shown():
            if not self.running():
                status = self.process.returncode
                raise Failure(f"the launcher ended early, exit status {status}:\n"
                              f"{tail(self.log_path, 40)}")
            return self.visible_window(title)

        return wait_for(seconds, what, shown)

    def open_update_window(self):
        """Waits for the start window, clicks "Oyunu Başlat" and waits for the update window;
        returns both windows' ids."""
        start = self.await_window(60, "the start window", START_TITLE)
        self.press(start, "start", "start", 5, "the start window hiding",
                   lambda: not self.visible_window(START_TITLE))
        update = self.await_window(30, "the update window", UPDATE_TITLE)
        return start, update

    def request_close(self, window):
        """Asks the window to close, as a window manager does for the title bar's close
        control."""
        close_request = self.programs.bin / "close_request"
        result = subprocess.run([str(close_request), window])
        if result.returncode != 0:
            raise Failure(f"close_request {window} failed (status {result.returncode})")

    # --- its buttons ------------------------------------------------------------------------

    def click(self, window, kind, button):
        """Clicks the button's centre, from the launcher's own layout at the window's size
        (kind: start or update)."""
        width, height = window_size(window)
        x, y = self.button_position(kind, width, height, button)
        # The pointer first leaves the spot: "mousemove --sync" waits for it to move, and when
        # it is already there (the same button in the same place as the last click) xdotool
        # waits 15 s.
        subprocess.run(["xdotool", "mousemove", "--window", window, "0", "0",
                        "mousemove", "--sync", "--window", window, str(x), str(y), "click", "1"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def press(self, window, kind, button, seconds, what, check):
        """Clicks until check holds. A window that has only just appeared, or a button that is
        still disabled, may let a click pass; each click waits long enough for its effect that
        a second one is never a double."""
        for attempt in (1, 2, 3):
            self.click(window, kind, button)
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if check():
                    return
                time.sleep(0.1)
            print(f"no effect yet from clicking {button} ({attempt}): clicking again", flush=True)
        raise Failure(f"clicking {button}: {what} never happened")

    def button_position(self, kind, width, height, button):
        """The layout depends on the window's kind and size only: asked once for each. Under
        Wine a program start now and then gives no output at all; such a start is tried
        again."""
        key = (kind, width, height)
        for attempt in (1, 2, 3):
            if self._positions.get(key):
                break
            result = subprocess.run(
                self.programs.argv("kestrel_e2e_positions", kind, width, height, width / 700),
                cwd=self.log_path.parent, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = result.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
            self._positions[key] = {
                words[0]: (int(words[1]), int(words[2]))
                for words in (line.split() for line in lines) if len(words) == 3}
            if not self._positions[key]:
                warn(f"kestrel_e2e_positions gave nothing (attempt {attempt}): "
                     f"{result.stderr.decode('utf-8', 'replace').strip()}")
        position = self._positions[key].get(button)
        if not position:
            raise Failure(f"no position for the button {button} in a {kind} window of "
                          f"{width}x{height}")
        return position


def window_size(window):
    result = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    values = dict(line.split("=", 1) for line in result.stdout.decode().splitlines() if "=" in line)
    if "WIDTH" not in values:
        raise Failure(f"the window {window} has gone")
    return int(values["WIDTH"]), int(values["HEIGHT"])


class GameClients:
    """The stand-in game clients (tests/support/fake_client.cpp) that a launcher starts as
    Kestrel.exe. Each records how it was started in the records folder as "<pid>.client" and
    runs until "<pid>.exit" appears there, or the folder goes away. The folder is given to
    every program started from here on (KESTREL_FAKE_CLIENT_RECORDS)."""

    def __init__(self, records, programs):
        self.records = Path(records)
        self.records.mkdir(parents=True, exist_ok=True)
        os.environ["KESTREL_FAKE_CLIENT_RECORDS"] = programs.system_path(self.records)

    def started(self):
        return sorted(self.records.glob("*.client"), key=lambda p: p.stat().st_mtime)

    def count(self):
        return len(self.started())

    def newest(self):
        """The process id of the client started last."""
        started = self.started()
        return started[-1].stem if started else None

    def record(self, client):
        return (self.records / f"{client}.client").read_text("utf-8").replace("\r", "")

    def end(self, client):
        (self.records / f"{client}.exit").touch()

    def end_all(self):
        for record in self.started():
            self.end(record.stem)

    def forget(self):
        for path in self.records.iterdir():
            path.unlink()

    def close(self):
        """Every client still running ends once its records folder is gone."""
        shutil.rmtree(self.records, ignore_errors=True)


def clients_running(game_folder):
    """The process ids of the clients started from the game folder that still run, zombies
    excluded: processes in the game folder whose command line starts with ./Kestrel.exe (under
    Wine too, where the Unix command line is the Windows one and the Unix working folder
    follows the Windows one)."""
    game_folder = os.path.realpath(game_folder)
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry.name}/cwd") != game_folder:
                continue
            with open(f"/proc/{entry.name}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except OSError:
            continue
        if argv0 == b"./Kestrel.exe":
            found.append(int(entry.name))
    return found
