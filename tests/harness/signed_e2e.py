"""A launcher built with a public key, against a signed publish on nginx, driven as a player
would (CTest's launcher_signed_e2e):

 1. kestrel-publish --objects --sign lays the game out as content-addressed objects beside a
    signed list. The launcher, started in a game folder that holds only what an installation
    brings, fetches the signature first, then the list, then the objects: every file arrives,
    and the signature's timestamp is kept in the state folder.
 2. Someone on the network path serves a list of their own (another Kestrel.exe) beside the
    publisher's signature: the launcher asks for no object, changes no file, and "Oyna" starts
    nothing.
 3. The same with the publisher's previous, older signed list: refused the same way.
 4. The publisher's newer list for another channel (signed for /patch/beta/filelist.json with
    the same key), served at the launcher's path: refused the same way.

The launcher is a test build: KESTREL_STATE_DIR gives it a state folder of the run's own.

Usage: signed-e2e BIN_DIR LAUNCHER PORT SECRET_KEY [wine]
  BIN_DIR as for e2e; LAUNCHER is built for the patch server 127.0.0.1:PORT and the public key
  of the minisign SECRET_KEY (a test key without a password).
"""

import hashlib
import os
import re
import shutil
import time

from .build import Programs
from .common import Failure, Stage, folder_entries, say, show_on_failure, wait_for
from .display import Display
from .launcher import GameClients, Launcher
from . import patch_server
from .sample_game import SampleGame

LIST = "/patch/launcher/filelist.json"
SIGNATURE = LIST + ".minisig"
OBJECTS = "/patch/launcher/objects/"


def main(argv):
    parsed = Programs.from_test_command(argv, __doc__, 4)
    if parsed is None:
        return 2
    programs, (executable, port, secret_key) = parsed
    with Stage() as stack:
        work = stack.work_folder("kestrel-e2e-signed")
        display = Display.for_pointer(programs, work.path / "xvfb.log")
        stack.callback(display.close)

        served = work.path / "server" / "patch" / "launcher"
        served.mkdir(parents=True)
        server = patch_server.start_for_run(stack, work.path / "server", work.path / "nginx",
                                            int(port))
        show_on_failure(work.path / "launcher.log")

        # The publisher's own folder, away from what the server serves.
        game = SampleGame(work.path / "publisher", {
            "data/world.pak": 300000,
            "readme.txt": "Kestrelmoor: hoş geldin, yolcu!\n",
        })
        game.publish(programs, server.url)

        def publish(*extra):
            programs.output("kestrel-publish", programs.system_path(game.folder),
                            f"{server.url}/patch/launcher", "-o",
                            programs.system_path(served / "filelist.json"), "--objects",
                            "--sign", programs.system_path(secret_key), *extra)

        publish()
        older = work.path / "older"
        older.mkdir()
        for name in ("filelist.json", "filelist.json.minisig"):
            shutil.copy(served / name, older / name)
        time.sleep(1.1)  # the next signature's timestamp is a second later
        (game.folder / "readme.txt").write_text("Kestrelmoor: hoş geldin, yolcu! Yeni sürüm.\n",
                                                encoding="utf-8")
        publish()

        folder = work.path / "game"
        game.install_one_behind(folder)
        state = work.path / "state"
        os.environ["KESTREL_STATE_DIR"] = programs.system_path(state)
        clients = GameClients(work.path / "records", programs)
        stack.callback(clients.close)
        launcher = Launcher(programs, executable, folder, work.path / "launcher.log")
        stack.callback(launcher.kill)
        log = AccessLog(server.access_log_path)

        say("1: a signed publish")
        launcher.start()
        _, update = launcher.open_update_window()
        wait_for(60, "every file to arrive and match the published one",
                 lambda: game.matches(folder))
        say("every file arrived and matches")
        requests = log.requests()
        if requests[:2] != [SIGNATURE, LIST]:
            raise Failure(f"the signature is not fetched first: {requests[:2]}")
        if not any(r.startswith(OBJECTS) for r in requests[2:]):
            raise Failure("no object was fetched")
        signed = re.search(r"^trusted comment: timestamp:(\d+)",
                           (served / "filelist.json.minisig").read_text(), re.M).group(1)
        kept = state / "accepted-lists.json"
        if not kept.is_file() or signed not in kept.read_text():
            raise Failure("the list's timestamp was not kept")
        say("the signature came first, then the list, then the objects; its timestamp is kept")
        launcher.request_close(update)
        launcher.expect_exit()

        say("2: a list of someone else's beside the publisher's signature")
        published = (served / "filelist.json").read_text("utf-8")
        evil = re.sub(r'"url": "[^"]*/objects/[0-9a-f]{2}/[0-9a-f]{64}"',
                      f'"url": "{server.url}/patch/launcher/evil.exe"', published)
        if evil == published:
            raise Failure("the attacker's list is the same")
        (served / "filelist.json").write_text(evil, encoding="utf-8")
        shutil.copy(game.folder / "main.png", served / "evil.exe")
        expect_refused("someone else's list", launcher, folder, clients, log)

        say("3: the publisher's own older list")
        for name in ("filelist.json", "filelist.json.minisig"):
            shutil.copy(older / name, served / name)
        expect_refused("an older signed list", launcher, folder, clients, log)

        say("4: the publisher's newer list for the beta channel, at the launcher's path")
        time.sleep(1.1)  # newer than every list the launcher took
        (game.folder / "readme.txt").write_text("Kestrelmoor: beta!\n", encoding="utf-8")
        publish("--list-path", "/patch/beta/filelist.json")
        expect_refused("a list signed for another path", launcher, folder, clients, log)
    return 0


class AccessLog:
    """The paths that nginx was asked for, in order; the server's own start check (/) left
    out."""

    def __init__(self, path):
        self.path = path

    def requests(self):
        lines = self.path.read_text("utf-8", "replace").splitlines()
        paths = [line.split()[6] for line in lines if len(line.split()) > 6]
        return [path for path in paths if path != "/"]

    def clear(self):
        self.path.write_bytes(b"")  # nginx appends: it goes on at the start


def contents(folder):
    """Every file below folder and the digest of its content."""
    return {str(path.relative_to(folder)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in folder_entries(folder) if path.is_file()}


def expect_refused(what, launcher, folder, clients, log):
    """Starts the launcher, opens the update window, waits until the list was fetched and a
    little longer, and checks that nothing was fetched or changed and that Play starts
    nothing."""
    before = contents(folder)
    log.clear()
    launcher.start()
    _, update = launcher.open_update_window()
    wait_for(30, "the list to be fetched", lambda: LIST in log.requests())
    time.sleep(3)
    if any(r.startswith(OBJECTS) or r.endswith("evil.exe") for r in log.requests()):
        raise Failure(f"{what}: a file was fetched: {log.requests()}")
    if contents(folder) != before:
        raise Failure(f"{what}: the game folder changed")
    launcher.click(update, "update", "play")
    time.sleep(2)
    if clients.count():
        raise Failure(f"{what}: Play started a client")
    launcher.request_close(update)
    launcher.expect_exit(what)
    say(f"{what}: refused, nothing fetched or changed, Play started nothing")
