"""The Wine server that a test session keeps (CTest's wine_session, Windows build): in a prefix
made a moment ago, as on a fresh machine, a Windows program's output ends with the program,
even while another program runs beside it and when the server had ended before it started.
Runs in a prefix of its own, whose server it ends.

Usage: wine-session-test
"""

import subprocess

from .common import Checks, Stage
from .wine import WineEnv

# How long a program's output may stay open after it before the check gives up; a held one
# stays open until the program beside it ends, which is never here.
GIVE_UP_SECONDS = 60


def main(argv):
    if argv:
        print(__doc__)
        return 2
    check = Checks()
    with Stage() as stage:
        work = stage.work_folder("kestrel-wine-session")
        wine = WineEnv(work.path / "wine").use()  # makes the prefix, and with it a server
        stage.callback(wine.stop_server)
        check("a lasting server is started in a prefix just made", wine.keep_server())

        # The server of a prefix being made ends a little after its last program; the next
        # program then starts a server and services of its own, which hold its output open.
        # Waiting for the server to end shows whether it lasts.
        try:
            subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
            lasted = False
        except subprocess.TimeoutExpired:
            lasted = True
        check("... which runs on once its programs have ended", lasted)

        # A program that ends at once, and beside it, once it has begun (it would have started
        # the server, had there been none), one that waits for its input until this closes it.
        # Its standard output and error in one pipe, read to its end, as CTest reads a test's.
        first = subprocess.Popen(["wine", "cmd", "/c", "echo", "done"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        said = first.stdout.readline()
        beside = subprocess.Popen(["wine", "cmd"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stage.callback(beside.wait)
        stage.callback(beside.stdin.close)
        try:
            rest, _ = first.communicate(timeout=GIVE_UP_SECONDS)
            ended = True
        except subprocess.TimeoutExpired:
            first.kill()
            rest, ended = b"", False
        check("a program's output ends with it while another runs beside it",
              ended and beside.poll() is None)
        check("... with what it wrote", b"done" in (said + rest).split())
    return check.status()
