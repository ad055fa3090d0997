"""Soak: the real launcher runs for a long time beside a game client, with integrity-monitor
passes every few seconds, and its resident memory, open file descriptors or handles and
threads must stay flat.

  scripts/soak [--minutes N] [--sample SECONDS] [--megabytes M] [--wine] [--build FOLDER]

The launcher (a copy built for a loopback patch server, a test token and a monitor interval of
a few seconds: tests/load) brings a game folder up to date, then Play starts the stand-in
client, and again every ten minutes (a stand-in client ends by itself after fifteen). Every
fifth sample damages a game file, so that monitor passes download too. Each sample prints the
launcher process's resident memory, descriptors, threads and handles, as the system shows them
(under Wine: the process the Windows program runs in, and the program's own Windows handles).
At the end the update window is closed: the launcher must exit with status 0 and take its
clients with it.

Flat means: after a warm-up of a tenth of the run, the last quarter's highest figures are at
most 10% (memory, plus 4 MiB) and 4 descriptors, threads or handles above the warm-up's.
Otherwise the run fails. Defaults: 30 minutes, a sample every 20 s, two files of 20 MB.
"""

import argparse
import os
import time
from pathlib import Path

from .common import Failure, Stage, say, wait_for
from .launcher import clients_running
from .long_runs import LoadBuild, Sandbox
from .sample_game import damage
from .stats import flatness


def arguments(argv):
    parser = argparse.ArgumentParser(prog="scripts/soak", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--sample", type=float, default=20)
    parser.add_argument("--megabytes", type=int, default=20)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--build", type=Path)
    return parser.parse_args(argv)


def figures(build, pid):
    """The launcher's process as the system counts it: resident memory (MiB), descriptors,
    threads, handles. Natively the program itself, and under Wine the process that the Windows
    program runs in (Wine runs it in the process it was started as). Handles: natively the
    descriptors; under Wine the Windows program's own handles, from the system's handle
    table."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
        rss = int(status["VmRSS"].split()[0]) // 1024
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        raise Failure("the launcher ended during the soak") from None
    handles = fds
    if build.target.wine:
        counted = build.programs.output("kestrel_handle_count", build.launcher.name).split()
        handles = int(counted[1]) if len(counted) >= 2 else 0
    return rss, fds, threads, handles


def main(argv):
    args = arguments(argv)
    build = LoadBuild(args.wine, args.build)
    with Stage() as stage:
        box = Sandbox(stage, "kestrel-soak", build, args.megabytes)
        launcher, clients = box.launcher, box.clients
        launcher.start()
        _, update = launcher.open_update_window()
        wait_for(300, "the first pass to bring every file", box.files_match)
        launcher.press(update, "update", "play", 10, "a client starting",
                       lambda: clients.count() == 1)
        say(f"up to date, a client runs; sampling every {args.sample:g} s for {args.minutes:g} min")

        samples = []
        start = time.monotonic()
        plays = 1
        while time.monotonic() - start < args.minutes * 60:
            time.sleep(args.sample)
            if not launcher.running():
                raise Failure("the launcher ended during the soak")
            t = int(time.monotonic() - start)
            rss, fds, threads, handles = figures(build, launcher.pid)
            samples.append((t, rss, fds, threads, handles))
            say(f"t={t}s rss={rss} MiB fds={fds} threads={threads} handles={handles}")
            if len(samples) % 5 == 0:
                damage(box.game_folder / "data" / f"big{len(samples) // 5 % 2 + 1}.pak", 100000)
            if t >= plays * 600:
                plays += 1
                launcher.press(update, "update", "play", 10, "another client starting",
                               lambda: clients.count() == plays)
                say(f"Play: client {plays} started")

        launcher.request_close(update)
        launcher.expect_exit("the close after the soak")
        wait_for(30, "the clients to be terminated", lambda: not clients_running(box.game_folder))
        say("closed: the launcher exited with status 0 and its clients were terminated")

    flat, verdict = flatness(samples)
    say(verdict)
    return 0 if flat else 1
