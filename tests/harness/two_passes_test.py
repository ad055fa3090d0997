"""Two kestrel-sync passes in one game folder against a server that plays them off against each
other (CTest's two_passes): the second pass waits for the first and says so on standard error,
so that neither installs what the other wrote; and a lock left by a killed pass holds nobody up.

Each race gives the second pass every chance to meddle: the first pass's download is held
half-way until the second one has either asked for the same file or said that it waits. A pass
that asks meddles as a pass without the folder's lock did:
  other-bytes  its answer is another file, which it starts to write in place of the part;
  shorter      it starts over with the listed file and is cut off after 300,000 bytes;
  appended     it asks for the rest of the part and appends it after the first pass's end.
Whatever happens, a pass that exits 0 has left the listed file in place.

Usage: two-passes-test BIN_DIR [wine]
"""

import hashlib
import http.server
import json
import subprocess
import threading
import time

from .build import Programs
from .common import Checks, Failure, Stage, say, stop_process, wait_for

WAITING = "kestrel-sync: another pass is running in this folder; waiting"
SIZE = 1_048_576
HELD_AT = {"other-bytes": SIZE // 2, "shorter": SIZE // 2, "appended": 458_753}


def listed_bytes():
    """Different at every offset, so that a piece out of place shows."""
    out = bytearray()
    i = 0
    while len(out) < SIZE:
        out += f"{i},".encode()
        i += 1
    return bytes(out[:SIZE])


LISTED = listed_bytes()
OTHER = bytes(reversed(LISTED))


class Race:
    """What the server does for one race: the first request for the file is the first pass's,
    any later one the second pass's."""

    def __init__(self, way):
        self.way = way
        self.requests = []
        self.lock = threading.Lock()
        self.go_on = threading.Event()       # the first pass may have the rest
        self.first_held = threading.Event()  # the first pass has its first bytes
        self.second_asked = threading.Event()
        self.second_written = threading.Event()
        self.release_second = threading.Event()
        self.served_whole = False  # a plain server from here on


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        race = self.server.race
        if self.path == "/filelist.json":
            entry = {"name": "Kestrel.exe", "url": f"{self.server.url}/Kestrel.exe",
                     "path": "Kestrel.exe", "sha256": hashlib.sha256(LISTED).hexdigest(),
                     "size": SIZE}
            return self.send(200, json.dumps({"files": [entry]}).encode(), {})
        with race.lock:
            race.requests.append(self.headers.get("Range"))
            count = len(race.requests)
        if race.served_whole:
            return self.send(200, LISTED, {"ETag": '"v1"'})
        if count == 1:
            return self.first(race)
        return self.second(race)

    def send(self, status, body, headers, sent=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[:sent] if sent is not None else body)
        self.wfile.flush()

    def first(self, race):
        held = HELD_AT[race.way] if race.way in HELD_AT else SIZE // 2
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.send_header("ETag", '"v1"')
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(LISTED[:held])
        self.wfile.flush()
        race.first_held.set()
        race.go_on.wait(120)
        self.wfile.write(LISTED[held:])
        self.wfile.flush()

    def second(self, race):
        race.second_asked.set()
        if race.way == "appended":
            start = HELD_AT["appended"]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{SIZE - 1}/{SIZE}")
            self.send_header("Content-Length", str(SIZE - start))
            self.send_header("ETag", '"v1"')
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            race.second_written.set()
            race.release_second.wait(120)
            self.wfile.write(LISTED[start:])
            self.wfile.flush()
            return
        body, etag, sent = ((OTHER, '"v2"', SIZE // 2) if race.way == "other-bytes"
                            else (LISTED, '"v1"', 300_000))
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.send_header("ETag", etag)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body[:sent])
        self.wfile.flush()
        race.second_written.set()
        race.release_second.wait(120)  # then cut off


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        self.race = Race("none")
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass  # a pass that hangs up or is killed mid-answer

    def close(self):
        race = self.race
        for event in (race.go_on, race.release_second):
            event.set()
        self.shutdown()
        self.server_close()


class Sync:
    """One kestrel-sync run in the background, its outputs in files."""

    def __init__(self, programs, work, name, folder, url):
        self.out = work / f"{name}.out"
        self.err = work / f"{name}.err"
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen(
                programs.argv("kestrel-sync", "--list", f"{url}/filelist.json", "--dir",
                              programs.system_path(folder), "--connections", "1"),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def errors(self):
        return self.err.read_text("utf-8", "replace").replace("\r", "").splitlines()

    def lines(self):
        return self.out.read_text("utf-8", "replace").replace("\r", "").splitlines()

    def wait(self, seconds=120):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise Failure(f"kestrel-sync still runs after {seconds} s")

    def stop(self):
        stop_process(self.process)


def main(argv):
    programs = Programs.from_test_arguments(argv, __doc__)
    if programs is None:
        return 2
    check = Checks()
    with Stage() as stage:
        work = stage.work_folder("kestrel-two-passes")
        server = Server()
        stage.callback(server.close)
        for way in ("other-bytes", "shorter", "appended"):
            run_race(programs, check, work.path, server, way, stage)
        killed(programs, check, work.path, server, stage)
    return check.status()


def run_race(programs, check, work, server, way, stage):
    folder = work / way
    folder.mkdir()
    (folder / "Kestrel.exe").write_bytes(b"the old client")
    server.race = race_ = Race(way)
    first = Sync(programs, work, f"{way}-first", folder, server.url)
    stage.callback(first.stop)
    wait_for(60, f"{way}: the first pass's download", race_.first_held.is_set)
    second = Sync(programs, work, f"{way}-second", folder, server.url)
    stage.callback(second.stop)
    wait_for(60, f"{way}: the second pass to ask or to wait",
             lambda: race_.second_asked.is_set() or WAITING in second.errors())
    if race_.second_asked.is_set():
        # Without the folder's lock: the second pass writes beside the first one's part while
        # that one finishes, then goes on.
        race_.second_written.wait(60)
        time.sleep(0.5)
    race_.go_on.set()
    statuses = [first.wait()]
    race_.release_second.set()
    statuses.append(second.wait())
    content = (folder / "Kestrel.exe").read_bytes()
    say(f"{way}: exit statuses {statuses}; Kestrel.exe holds {len(content):,} bytes"
        + ("" if content == LISTED else
           f", the listed ones first: {content[:SIZE] == LISTED[:len(content[:SIZE])]}"))
    for name, sync, status in (("first", first, statuses[0]), ("second", second, statuses[1])):
        said = sync.lines()[-1:] == ["Güncel! Oyuna hazırsın."]
        check(f"{way}: the {name} pass says it is up to date only when it is",
              not said or (status == 0 and content == LISTED))
    check(f"{way}: Kestrel.exe holds the listed bytes", content == LISTED)
    check(f"{way}: the second pass waited, and said so once",
          second.errors().count(WAITING) == 1)
    check(f"{way}: the file was asked for once", len(race_.requests) == 1)
    check(f"{way}: both passes end with status 0", statuses == [0, 0])
    check(f"{way}: the lock stays, and nothing staged", sorted(
        p.name for p in folder.iterdir()) == [".kestrel-lock", "Kestrel.exe"])


def killed(programs, check, work, server, stage):
    """A pass killed while it holds the folder: the system lets go of its lock."""
    folder = work / "killed"
    folder.mkdir()
    server.race = race_ = Race("killed")
    first = Sync(programs, work, "killed-first", folder, server.url)
    stage.callback(first.stop)
    wait_for(60, "the pass to be killed to download", race_.first_held.is_set)
    first.process.kill()
    first.wait()
    race_.served_whole = True
    second = Sync(programs, work, "killed-second", folder, server.url)
    stage.callback(second.stop)
    status = second.wait()
    check("after a killed pass, the next one runs at once (status 0)", status == 0)
    check("... without waiting", WAITING not in second.errors())
    check("... and installs the listed file", (folder / "Kestrel.exe").read_bytes() == LISTED)
