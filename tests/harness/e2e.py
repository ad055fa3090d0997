"""The launcher as a player uses it (CTest's launcher_e2e):

 1. A game folder holding what an installation brings (Kestrel.exe, main.png) and an outdated
    data file; the patch server publishes the whole game. Start the launcher there, click
    "Oyunu Başlat": the start window goes, the update window comes, every file arrives and
    matches. Click "Oyna": the client starts in the game folder with exactly "./Kestrel.exe"
    and the token. End the client: the launcher exits with status 0.
 2. Start it again, click through to a running client, then ask the update window to close as
    a window manager does: the client is terminated and the launcher exits with status 0.

Usage: e2e BIN_DIR LAUNCHER PORT TOKEN [wine]
  BIN_DIR holds kestrel_fake_client, kestrel-publish, kestrel_e2e_positions (all for the
  launcher's system) and close_request (for this machine). LAUNCHER is built for the patch
  server 127.0.0.1:PORT and the launch token TOKEN, a test value. The display in DISPLAY is
  used, or a virtual one made. The Windows build runs in the Wine prefix of the environment,
  as every Windows test of CTest does.
"""

import sys

from .build import Programs, Target
from .common import Failure, Stage, WorkFolder, say, show_on_failure, wait_for
from .display import Display
from .launcher import GameClients, Launcher, clients_running
from .patch_server import PatchServer
from .sample_game import SampleGame


def main(argv):
    if len(argv) not in (4, 5) or argv[4:] not in ([], ["wine"]):
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir, executable, port, token = argv[:4]
    target = Target("windows" if argv[4:] == ["wine"] else "linux")
    programs = Programs(bin_dir, target)
    with Stage() as stack:
        work = WorkFolder("kestrel-e2e")
        stack.callback(work.close)
        display = Display.given_or_virtual(work.path / "xvfb.log")
        stack.callback(display.close)

        server = PatchServer(work.path / "server", work.path / "nginx", port=int(port))
        stack.callback(server.stop)
        server.start()
        show_on_failure(work.path / "launcher.log")
        show_on_failure(server.access_log_path)
        show_on_failure(server.error_log)
        game = SampleGame(work.path / "server", {
            "data/world.pak": 300000,
            "data/maps/moor.map": 5000,
            "readme.txt": "Kestrelmoor: hoş geldin, yolcu!\n",
        })
        game.publish(programs, server.url)

        folder = work.path / "game"
        game.install(folder)
        (folder / "data").mkdir()
        (folder / "data" / "world.pak").write_text("an older world\n")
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
    return 0
