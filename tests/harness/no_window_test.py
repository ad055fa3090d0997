"""A launcher that cannot show its window says why and ends (CTest's launcher_no_window).

The failures are real ones: natively no display to connect to, and Mesa made to offer no more
than OpenGL 1.4 (MESA_GL_VERSION_OVERRIDE); under Wine the latter, which reaches the Windows
build through Wine's WGL, and the system message box must then appear with the sentence
(kestrel_e2e_message_box reads it and presses OK; a screenshot of it is kept in the build
tree's screenshots folder). Each case: exit status 1 within a time limit, the sentence on
standard error, and the game folder untouched.

Usage: no-window-test BIN_DIR LAUNCHER [wine]
  BIN_DIR holds kestrel_e2e_message_box (Windows build). The display in DISPLAY is used, or a
  virtual one made.
"""

import os
import subprocess
import tempfile
from pathlib import Path

from .build import Programs
from .common import Failure, Stage, folder_entries, say, tool
from .display import Display

TITLE = "Kestrelmoor Launcher"
NO_WINDOWING_SYSTEM = "Kestrelmoor Launcher açılamadı: pencere sistemi başlatılamadı."
NO_OPENGL_21 = ("Kestrelmoor Launcher açılamadı: ekran kartı sürücüsü OpenGL 2.1 "
                "desteklemiyor.")
LIMIT = 60  # seconds; the launcher used to run on unseen for good


def folder_contents(folder):
    return sorted(os.path.relpath(path, folder) for path in folder_entries(folder))


def message_box(programs, action):
    """The message box helper's lines, or a failure. Its output goes through a file, not a
    pipe: Wine's own processes, started by whichever program comes first, inherit it and would
    keep a pipe open long after the helper has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            status = subprocess.run(programs.argv("kestrel_e2e_message_box", action, TITLE),
                                    stdout=out, stderr=err, timeout=LIMIT + 30).returncode
        except subprocess.TimeoutExpired:
            raise Failure(f"the message box helper ({action}) did not end")
        out.seek(0)
        err.seek(0)
        if status != 0:
            raise Failure(f"message box ({action}): {err.read().decode(errors='replace').strip()}")
        return out.read().decode("utf-8").replace("\r", "").splitlines()


def check_message_box(programs, shots, name, sentence):
    lines = message_box(programs, "read")
    if lines != [TITLE, sentence]:
        raise Failure(f"the message box reads {lines!r}, not {[TITLE, sentence]!r}")
    shot = shots / f"no-window-{name}.png"
    subprocess.run(["import", "-window", "root", str(shot)], check=False)
    say(f"the message box says it; screenshot: {shot}")
    message_box(programs, "press")


def run_case(programs, launcher, work, shots, name, changes, sentence):
    say(f"{name}:")
    game = work / name
    game.mkdir()
    (game / "readme.txt").write_text("the player's own file\n", encoding="utf-8")
    before = folder_contents(game)
    environment = dict(os.environ)
    for variable, value in changes.items():
        if value is None:
            environment.pop(variable, None)
        else:
            environment[variable] = value
    errors_path = work / f"{name}.stderr"
    with open(errors_path, "wb") as errors:
        process = subprocess.Popen(programs.argv(launcher), cwd=game, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=errors)
        try:
            if programs.target.wine:
                check_message_box(programs, shots, name, sentence)
            status = process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher still runs after {LIMIT} s")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    written = errors_path.read_text("utf-8", "replace").splitlines()
    if status != 1:
        raise Failure(f"exit status {status}, not 1; standard error: {written!r}")
    if sentence not in written:
        raise Failure(f"standard error lacks {sentence!r}: {written!r}")
    if folder_contents(game) != before:
        raise Failure(f"the game folder changed: {folder_contents(game)!r}")
    say(f"ended with status 1 and said: {sentence}")


def main(argv):
    parsed = Programs.from_test_command(argv, __doc__, 2)
    if parsed is None:
        return 2
    programs, (launcher,) = parsed
    launcher = Path(launcher).resolve()
    target = programs.target
    shots = programs.bin.parent / "screenshots"
    shots.mkdir(exist_ok=True)
    tool("import", "imagemagick")
    cases = [("no-opengl-2.1", {"MESA_GL_VERSION_OVERRIDE": "1.4"}, NO_OPENGL_21)]
    if not target.wine:
        # Wine without a display has no message box to show either.
        cases.insert(0, ("no-display", {"DISPLAY": None}, NO_WINDOWING_SYSTEM))
    with Stage() as stack:
        work = stack.work_folder("kestrel-no-window")
        display = Display.given_or_virtual(work.path / "xvfb.log")
        stack.callback(display.close)
        for name, changes, sentence in cases:
            run_case(programs, launcher, work.path, shots, name, changes, sentence)
    return 0
