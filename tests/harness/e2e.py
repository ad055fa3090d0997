"""The launcher as a player uses it (CTest's launcher_e2e):

 0. Start the launcher in a game folder that a pass would change, and close the start window
    before "Oyunu Başlat": it exits with status 0, the patch server was asked nothing, and no
    file or folder in the game folder changed (name, size, time or content).
 1. A game folder holding what an installation brings (Kestrel.exe, main.png) and an outdated
    data file; the patch server publishes the whole game. Start the launcher there, click
    "Oyunu Başlat": the start window goes, the update window comes, every file arrives and
    matches. Click "Oyna": the client starts in the game folder with exactly "./Kestrel.exe"
    and the token. End the client: the launcher exits with status 0.
 2. Start it again, click through to a running client, then ask the update window to close as
    a window manager does: the client is terminated and the launcher exits with status 0.
 3. The publisher publishes the whole game folder, the launcher in it, and ships a new launcher
    and a new client while a launcher and its client run. A second launcher started there
    lists both running programs, replaces them (on Windows the old files are set aside, since
    a running program can be neither replaced nor written) and starts the new client beside
    the old one; both launchers exit with status 0 when their clients end, and the next
    launcher (the new one) removes the copies set aside.

Usage: e2e BIN_DIR LAUNCHER PORT TOKEN [wine]
  BIN_DIR holds kestrel_fake_client, kestrel-publish, kestrel_e2e_positions (all for the
  launcher's system) and close_request (for this machine). LAUNCHER is built for the patch
  server 127.0.0.1:PORT and the launch token TOKEN, a test value. The display in DISPLAY is
  used, or a virtual one made. The Windows build runs in the Wine prefix of the environment,
  as every Windows test of CTest does.
"""

import hashlib
import shutil
from pathlib import Path

from .build import Programs
from .common import Failure, Stage, folder_entries, say, show_on_failure, wait_for
from .display import Display
from .launcher import START_TITLE, GameClients, Launcher, clients_running
from . import patch_server
from .sample_game import SampleGame


def folder_state(folder):
    """Name, size, modification time and, for a file, content digest of everything below
    folder."""
    state = []
    for path in folder_entries(folder):
        info = path.lstat()
        digest = "-" if path.is_dir() else hashlib.sha256(path.read_bytes()).hexdigest()
        state.append(f"{path.relative_to(folder)} {info.st_size} {info.st_mtime_ns} {digest}")
    return sorted(state)


def requests_served(server):
    return len(server.access_log_path.read_bytes().splitlines())


def main(argv):
    parsed = Programs.from_test_command(argv, __doc__, 4)
    if parsed is None:
        return 2
    programs, (executable, port, token) = parsed
    with Stage() as stack:
        work = stack.work_folder("kestrel-e2e")
        display = Display.for_pointer(programs, work.path / "xvfb.log")
        stack.callback(display.close)

        server = patch_server.start_for_run(stack, work.path / "server", work.path / "nginx",
                                            int(port))
        show_on_failure(work.path / "launcher.log")
        game = SampleGame(work.path / "server", {
            "data/world.pak": 300000,
            "data/maps/moor.map": 5000,
            "readme.txt": "Kestrelmoor: hoş geldin, yolcu!\n",
        })
        game.publish(programs, server.url)

        folder = work.path / "game"
        game.install_one_behind(folder)
        clients = GameClients(work.path / "records", programs)
        stack.callback(clients.close)
        launcher = Launcher(programs, executable, folder, work.path / "launcher.log")
        stack.callback(launcher.kill)
        expected_record = "".join(f"{line}\n" for line in (
            f"folder={programs.system_path(folder)}", f"commandLine=./Kestrel.exe {token}",
            "arg=./Kestrel.exe", f"arg={token}", "stdin=null", "stdout=null", "stderr=null"))

        def check_client_record(client):
            record = clients.record(client)
            if record != expected_record:
                raise Failure(f"the client was started otherwise:\n--- expected\n{expected_record}"
                              f"--- got\n{record}")
            say("the client runs in the game folder as ./Kestrel.exe with the token")

        say("0: close the start window before Oyunu Başlat")
        before, served = folder_state(folder), requests_served(server)
        launcher.start()
        start = launcher.await_window(60, "the start window", START_TITLE)
        launcher.request_close(start)
        launcher.expect_exit("closing the start window")
        say("the start window closed and the launcher exited with status 0")
        asked = server.access_log_path.read_text("utf-8", "replace").splitlines()[served:]
        if asked:
            raise Failure("the patch server was asked:\n" + "\n".join(asked))
        say("the patch server was not asked for anything")
        after = folder_state(folder)
        if after != before:
            lines = [f"< {line}" for line in sorted(set(before) - set(after))]
            lines += [f"> {line}" for line in sorted(set(after) - set(before))]
            raise Failure("the game folder changed:\n" + "\n".join(lines))
        say("no file in the game folder changed")

        say("1: update, play and end the client")
        launcher.start()
        _, update = launcher.open_update_window()
        say("Oyunu Başlat: the start window is hidden and the update window shown")
        wait_for(60, "every file to arrive and match the published one",
                 lambda: game.matches(folder))
        say("every file arrived and matches")
        launcher.press(update, "update", "play", 10, "a client starting",
                       lambda: clients.count() == 1)
        client = clients.newest()
        check_client_record(client)
        if not launcher.running():
            raise Failure("the launcher ended while its client runs")
        clients.end(client)
        launcher.expect_exit()
        say("the client ended and the launcher exited with status 0")
        if clients.count() != 1:
            raise Failure("more than one client was started")

        say("2: close the update window while a client runs")
        clients.forget()
        launcher.start()
        _, update = launcher.open_update_window()
        say("Oyunu Başlat: the start window is hidden and the update window shown")
        launcher.press(update, "update", "play", 10, "a client starting",
                       lambda: clients.count() == 1)
        check_client_record(clients.newest())
        if not clients_running(folder):
            raise Failure("the running client cannot be seen among the processes")
        launcher.request_close(update)
        launcher.expect_exit()
        say("the update window closed and the launcher exited with status 0")
        wait_for(20, "the client to be terminated", lambda: not clients_running(folder))
        say("the client was terminated")

        say("3: a new launcher and a new client while both run")
        replace_running_programs(programs, Path(executable), game, server, clients,
                                 work.path / "game3", work.path)
    return 0


def replace_running_programs(programs, executable, game, server, clients, folder, logs):
    launcher_name = executable.name
    old_launcher = executable.read_bytes()
    old_client = (game.folder / "Kestrel.exe").read_bytes()
    game.put(launcher_name, old_launcher)
    game.relist(programs, server.url)
    game.install(folder)
    shutil.copy(executable, folder / launcher_name)
    clients.forget()

    def launcher(log):
        started = Launcher(programs, folder / launcher_name, folder, logs / log)
        show_on_failure(logs / log)
        return started.start()

    def copies_set_aside():
        return sorted(path.name for path in folder.glob(".*.kestrel-old"))

    first = launcher("launcher-first.log")
    _, update = first.open_update_window()
    wait_for(60, "every file to arrive", lambda: game.matches(folder))
    first.press(update, "update", "play", 10, "a client starting", lambda: clients.count() == 1)
    say("the first launcher runs from the game folder, and its client with it")

    # Bytes after the end of a program change nothing in how it runs.
    game.put(launcher_name, old_launcher + b"\0a new launcher build\0")
    game.put("Kestrel.exe", old_client + b"\0a new client build\0")
    game.relist(programs, server.url)
    second = launcher("launcher-second.log")
    _, update = second.open_update_window()
    wait_for(60, "the new launcher and client to take the places of the running ones",
             lambda: game.matches(folder))
    second.press(update, "update", "play", 10, "the new client starting",
                 lambda: clients.count() == 2)
    aside = copies_set_aside()
    if programs.target.wine:
        expected = {launcher_name, "Kestrel.exe"}
        found = {name[1:].rsplit(".", 2)[0] for name in aside}
        if found != expected:
            raise Failure(f"the copies set aside are {aside}, not one of each running program")
        say("the running launcher and client were set aside and replaced; "
            "the new client runs beside the old one")
    elif aside:
        raise Failure(f"copies set aside where running programs can be replaced: {aside}")
    else:
        say("the running launcher and client were replaced; the new client runs beside the old")
    if not first.running():
        raise Failure("the first launcher ended when its file was replaced")

    clients.end_all()
    first.expect_exit("the first launcher")
    second.expect_exit("the second launcher")
    say("both launchers exited with status 0 when their clients ended")

    third = launcher("launcher-third.log")
    _, update = third.open_update_window()
    wait_for(60, "the copies set aside to be removed", lambda: not copies_set_aside())
    wait_for(30, "the files to match", lambda: game.matches(folder))
    third.request_close(update)
    third.expect_exit("the new launcher")
    say("the new launcher ran its pass, removed the copies set aside and exited with status 0")
