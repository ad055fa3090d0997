"""The launcher's main job against a patch server on this machine (scripts/run).

Usage: scripts/run [linux|windows|all] [--headless] [--screenshots DIR]
  linux    the Linux build; windows: the Windows executable under Wine; all (default): both
  DIR      where the screenshots go (default: build/run-<target>/screenshots)
KESTREL_RUN_PORT sets the patch server's port (default 18470).
"""

import argparse
import hashlib
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .build import BuildTree, Programs, Target
from .common import ROOT, Stage, call, say, show_on_failure, wait_for
from .display import Display, answers
from .launcher import START_TITLE, GameClients, Launcher
from .patch_server import PatchServer
from .sample_game import DUSK_PICTURE, SampleGame
from .wine import WineEnv

# The game as published: the stand-in client, the background picture, data in subfolders.
GAME_FILES = {
    "data/world.pak": 2000000,
    "data/maps/kestrelmoor.map": 150000,
    "config/ayarlar.ini": "[oyun]\ndil=tr\nçözünürlük=1280x720\n",
    "readme.txt": "Kestrelmoor'a hoş geldin, yolcu!\n",
}


def arguments(argv):
    parser = argparse.ArgumentParser(prog="scripts/run", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target", nargs="?", choices=("linux", "windows", "all"), default="all")
    parser.add_argument("--headless", action="store_true")
    parser.add_argument("--screenshots", type=Path, metavar="DIR")
    return parser.parse_args(argv)


def main(argv):
    args = arguments(argv)
    targets = ["linux", "windows"] if args.target == "all" else [args.target]
    call(["bash", "scripts/build-deps", *(["linux"] if targets == ["linux"] else [])], cwd=ROOT)
    port = int(os.environ.get("KESTREL_RUN_PORT", "18470"))
    with Stage() as stack:
        interactive = not args.headless and answers(os.environ.get("DISPLAY"))
        if not interactive:
            display = Display()
            stack.callback(display.close)
            display.start()
            say(f"no display given: running on the virtual display {display.name}")
        if "windows" in targets:
            WineEnv().use()
        for name in targets:
            say(f"== {name}")
            run_target(Target(name), port, interactive, args.screenshots)
    say("done")
    return 0


def run_target(target, port, interactive, shots):
    tree = BuildTree(ROOT / "build" / f"run-{target}", target.name)
    say(f"building the {target} launcher for the patch server 127.0.0.1:{port} in "
        f"{tree.path.relative_to(ROOT)}")
    tree.configure(KESTREL_PATCH_SERVER=f"127.0.0.1:{port}")
    tree.build("kestrel_launcher", "kestrel-publish", "kestrel_fake_client",
               "kestrel_e2e_positions", "kestrel_e2e_close_request",
               log_name="run-build.log", show=True)
    programs = Programs(tree.bin, target)

    with Stage() as stack:
        work = stack.work_folder("kestrelmoor-run")
        show_on_failure(work.path / "launcher.log")
        www = tree.path / "www"
        shutil.rmtree(www, ignore_errors=True)
        server = PatchServer(www, work.path / "nginx", port=port)
        game = SampleGame(www, GAME_FILES, DUSK_PICTURE)
        game.publish(programs, server.url)
        say(f"published {len(game.paths())} files; serving them with nginx on 127.0.0.1:{port}")
        stack.callback(server.stop)
        server.start()

        folder = Path(tempfile.mkdtemp(prefix="kestrelmoor-game.", dir="/tmp"))
        stack.callback(shutil.rmtree, folder, ignore_errors=True)
        game.install(folder)
        clients = GameClients(work.path / "records", programs)
        stack.callback(clients.close)
        launcher = Launcher(programs, programs.bin / target.launcher, folder,
                            work.path / "launcher.log")
        stack.callback(launcher.kill)
        launcher.start()
        if interactive:
            play_interactively(launcher, clients, folder)
        else:
            play_headless(launcher, clients, game, folder, shots or tree.path / "screenshots")


def play_headless(launcher, clients, game, folder, shots):
    start = launcher.await_window(60, "the start window", START_TITLE)
    screenshot(start, shots / "start-window.png")
    _, update = launcher.open_update_window()
    say("Oyunu Başlat: the update window checks the game folder")
    wait_for(120, "the game files to arrive", lambda: game.matches(folder))
    say("every file arrived and matches the published one")
    screenshot(update, shots / "update-window.png")
    launcher.press(update, "update", "play", 10, "the game client starting",
                   lambda: clients.count() >= 1)
    say("Oyna: Kestrel.exe started in the game folder")
    clients.end_all()
    launcher.expect_exit()
    say("the game client ended, and the launcher with it, with status 0")


def play_interactively(launcher, clients, folder):
    """The player ends the stand-in clients from here: they have no window of their own."""
    say(f"the launcher is open in {folder}; close its window to end it")
    terminal = sys.stdin.isatty()
    announced = 0
    while launcher.running():
        count = clients.count()
        if count > announced:
            announced = count
            say("Kestrel.exe (the stand-in game client) is running: press Enter here to close it"
                if terminal else
                "Kestrel.exe (the stand-in game client) is running until the launcher's window "
                "closes")
        if not terminal:
            time.sleep(0.5)
        elif select.select([sys.stdin], [], [], 0.5)[0]:
            sys.stdin.readline()
            clients.end_all()
            if announced:
                say("the stand-in game client closes")
    say(f"the launcher ended with status {launcher.wait()}")


def screenshot(window, path):
    """Saves the window once it has stopped changing (drawn, and the pointer's hover gone)."""
    subprocess.run(["xdotool", "mousemove", "0", "0"], stdout=subprocess.DEVNULL)
    previous = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.5)
        current = hashlib.md5(capture(window, "rgba")).digest()
        if current == previous:
            break
        previous = current
    path.parent.mkdir(parents=True, exist_ok=True)
    # No time stamps in the file: the same window makes the same picture.
    subprocess.run(["convert", "png:-", "-strip", f"png:{path}"], input=capture(window, "png"),
                   check=True)
    say(f"saved {path}")


def capture(window, kind):
    return subprocess.run(["import", "-window", window, f"{kind}:-"], stdout=subprocess.PIPE,
                          check=True).stdout
