"""Quit under load: the real launcher is closed at a random moment of its work, many times
over, and must always end cleanly and never touch anything outside the game folder.

  scripts/quit-under-load [--runs N] [--megabytes M] [--rate R] [--wine] [--build FOLDER]

Each run (default 50):
 A. The two large game files (M megabytes each, default 100) are gone. Start the launcher,
    click "Oyunu Başlat" and close the update window (as a window manager does) at a random
    moment of the first pass, which downloads them. The patch server sends each response at
    R bytes a second (nginx's limit_rate, default 40m), so that a pass lasts a few seconds.
 B. Start it again: its first pass must repair whatever A cut off (every file matches the
    published one). One large file is then damaged; close the window at a random moment of
    the next integrity-monitor pass (the monitor's interval plus up to a pass's length after
    the repair), which downloads it again.
Every close must end the launcher with exit status 0 within a minute, and nothing outside the
game folder may change (the published files, a neighbour folder beside the game folder). After
the last run one more start must repair the game folder.

The launcher is a copy built for a loopback patch server, a test token and a monitor interval
of a few seconds (tests/load). --wine runs the Windows build under Wine. FOLDER defaults to
build/linux or build/windows, configured with its preset when missing. A display is made with
Xvfb unless DISPLAY is set. Figures (pass lengths, close moments) are printed at the end.
Natively a run takes about 12 s (10 minutes for 50), under Wine about 22 s.
"""

import argparse
import random
import time
from pathlib import Path

from .common import Stage, say, sleep_until, wait_for
from .long_runs import LoadBuild, Sandbox
from .sample_game import damage


def arguments(argv):
    parser = argparse.ArgumentParser(prog="scripts/quit-under-load", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--rate", default="40m")
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--build", type=Path)
    return parser.parse_args(argv)


def moment(limit):
    """A moment between 0 and limit seconds, to the hundredth."""
    return round(random.uniform(0, limit), 2)


def seconds(moments):
    return " ".join(f"{at:.2f}" for at in moments)


def main(argv):
    args = arguments(argv)
    build = LoadBuild(args.wine, args.build)
    with Stage() as stage:
        box = Sandbox(stage, "kestrel-quit", build, args.megabytes, rate=args.rate)
        launcher = box.launcher
        big_files = [box.game_folder / "data" / f"big{n}.pak" for n in (1, 2)]

        def remove_big_files():
            for path in big_files:
                path.unlink(missing_ok=True)

        def close_and_check(update, what):
            launcher.request_close(update)
            launcher.expect_exit(what)
            cut = not box.files_match()
            box.check_outside_untouched(what)
            return cut

        # The moments: a calibration start measures how long a first pass with both large
        # files takes from the update window's appearance (when the pass begins), and closes
        # fall anywhere in it.
        say("calibration: a whole first pass")
        remove_big_files()
        launcher.start()
        _, update = launcher.open_update_window()
        started = time.monotonic()
        wait_for(600, "the first pass to bring every file", box.files_match)
        pass_seconds = time.monotonic() - started
        close_and_check(update, "calibration")
        say(f"a first pass takes about {pass_seconds:.2f} s from the update window's appearance")

        first_moments, monitor_moments = [], []
        first_cut = monitor_cut = 0
        for run in range(1, args.runs + 1):
            # A: close during a first pass that downloads the large files
            remove_big_files()
            at = moment(pass_seconds)
            launcher.start()
            _, update = launcher.open_update_window()
            sleep_until(time.monotonic() + at)
            first_cut += close_and_check(update, f"run {run}, first pass")
            first_moments.append(at)

            # B: the next start repairs it; then close during a monitor pass
            launcher.start()
            _, update = launcher.open_update_window()
            wait_for(600, "the next start to repair the game folder", box.files_match)
            repaired = time.monotonic()
            damage(big_files[0], 1000000)
            at = round(build.monitor_seconds + moment(pass_seconds), 2)
            sleep_until(repaired + at)
            monitor_cut += close_and_check(update, f"run {run}, monitor pass")
            monitor_moments.append(at)
            say(f"run {run}: closed {first_moments[-1]:.2f} s into a first pass and {at:.2f} s "
                f"after the repair (monitor every {build.monitor_seconds:g} s); both exits 0, "
                "nothing outside touched")

        say("last start: the game folder is repaired")
        launcher.start()
        _, update = launcher.open_update_window()
        wait_for(600, "the last start to repair the game folder", box.files_match)
        close_and_check(update, "last start")

    runs = args.runs
    say(f"done: {runs} runs, {2 * runs} closes under load, every one with exit status 0")
    say(f"closes that left the game folder unfinished: {first_cut} of {runs} first passes, "
        f"{monitor_cut} of {runs} monitor passes (each repaired by the next start)")
    say(f"first-pass close moments (s): {seconds(first_moments)}")
    say(f"monitor close moments (s after the repair): {seconds(monitor_moments)}")
    return 0
