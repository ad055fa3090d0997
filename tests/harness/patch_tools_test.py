"""kestrel-publish --deltas release after release (CTest's patch_tools), with Debian's zstd on
the other side: every listed patch is an object whose digest and size are the listed ones,
byte for byte what `zstd -19 --long=27 --patch-from=OLD NEW` writes, and `zstd -d
--patch-from=OLD` restores the new version from it. Patches come from the versions in the last
three lists only (FILE.history keeps three over five publishes), never where they do not pay,
and are not made again when the same release is published again. A damaged old object and a
damaged history stop the publish with the list as it was.

Usage: patch-tools-test BIN_DIR [wine]
"""

import hashlib
import json
import random
import subprocess

from .build import Programs
from .common import Checks, Stage, tool


def main(argv):
    programs = Programs.from_test_arguments(argv, __doc__)
    if programs is None:
        return 2
    tool("zstd", "zstd")
    check = Checks()
    with Stage() as stage:
        work = stage.work_folder("kestrel-patches")
        PatchTools(programs, check, work.path).run()
    return check.status()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def zstd(*arguments):
    result = subprocess.run(["zstd", "-q", "-f", *map(str, arguments)], capture_output=True,
                            timeout=600)
    return result.returncode == 0


def releases(count):
    """count releases of a small game: an executable whose code moves a little each time
    (a real program's bytes, edited), a text file that grows, a file that never changes and
    one too small for any patch to pay."""
    rng = random.Random(21)
    with open("/usr/bin/zstd", "rb") as f:
        program = bytearray(f.read()[:600_000])
    text = bytearray(b"".join(b"line %d of the notes\n" % i for i in range(20000)))
    same = rng.randbytes(200_000)
    world = bytearray(rng.randbytes(1_500_000))  # indexed (1 MiB and more): beats its chunk plan
    for number in range(1, count + 1):
        for _ in range(3):
            at = rng.randrange(len(world) - 20_000)
            world[at:at + 20_000] = rng.randbytes(20_000)
        for _ in range(8):  # code shifted and patched here and there
            at = rng.randrange(len(program))
            program[at:at] = rng.randbytes(rng.randint(16, 400))
            at = rng.randrange(len(program) - 64)
            program[at:at + 64] = rng.randbytes(64)
        text += b"release %d\n" % number
        yield {"game.exe": bytes(program), "notes.txt": bytes(text), "data/same.pak": same,
               "data/world.pak": bytes(world), "version.txt": b"%d\n" % number}


class PatchTools:
    def __init__(self, programs, check, work):
        self.programs, self.check, self.work = programs, check, work
        self.out = work / "srv" / "patch"
        self.listing = self.out / "filelist.json"
        self.history = self.out / "filelist.json.history"
        self.game = work / "game"
        self.base = "http://127.0.0.1:1/patch"

    def publish(self, *extra):
        result = subprocess.run(
            self.programs.argv("kestrel-publish", self.game, self.base, "-o", self.listing,
                               "--objects", *extra),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        return result.returncode, result.stderr.decode("utf-8", "replace").replace("\r", "")

    def write_release(self, files):
        for path, content in files.items():
            (self.game / path).parent.mkdir(parents=True, exist_ok=True)
            (self.game / path).write_bytes(content)

    def object_path(self, url):
        return self.out / url[len(self.base) + 1:]

    def run(self):
        check = self.check
        status, err = subprocess.run(
            self.programs.argv("kestrel-publish", self.work, self.base, "--deltas"),
            capture_output=True).returncode, ""
        check("--deltas without --objects is a usage error", status == 2)

        published = []  # each release's files
        for number, files in enumerate(releases(5), start=1):
            self.write_release(files)
            status, err = self.publish("--deltas")
            check(f"release {number} is published" + (f": {err}" if status else ""), status == 0)
            published.append(files)
            self.check_release(number, published)

        # The last three lists are now releases 3 to 5: the patches from 4 and 3 are those
        # made before, and release 5 stays one list of the history, not two.
        history = self.history.read_bytes()
        status, err = self.publish("--deltas")
        check("the same release published again: exits 0", status == 0)
        check("  makes no patch again", "0 made, 6 kept" in err)
        entries = {e["path"]: e for e in json.loads(self.listing.read_bytes())["files"]}
        check("  lists the patches from releases 4 and 3",
              [p["from"] for p in entries["game.exe"]["patches"]] ==
              [sha256(published[i]["game.exe"]) for i in (3, 2)])
        check("  and keeps the history as it was", self.history.read_bytes() == history)

        self.damaged_inputs()

    def check_release(self, number, published):
        check = self.check
        entries = {e["path"]: e for e in json.loads(self.listing.read_bytes())["files"]}
        history = json.loads(self.history.read_bytes())
        lists = history["lists"]
        check(f"release {number}: the history keeps the last {min(number, 3)} lists",
              [sorted(listed.values()) for listed in lists] ==
              [sorted(sha256(c) for c in files.values()) for files in published[-3:]])
        files = published[-1]
        earlier = published[-4:-1]  # the last three lists before this one
        for path, content in files.items():
            entry = entries[path]
            froms = [sha256(old[path]) for old in reversed(earlier) if old[path] != content]
            froms = list(dict.fromkeys(froms))
            patches = entry.get("patches", [])
            if path in ("data/same.pak",):
                check(f"release {number}: {path} never changed and has no patch", not patches)
                continue
            if path == "version.txt":
                check(f"release {number}: {path} gets no patch (none would pay)", not patches)
                unpaid = {tuple(pair) for pair in history["unpaid"]}
                kept = {sha for listed in lists for sha in listed.values()}
                check(f"release {number}: {path}'s pairs are recorded as unpaid while their "
                      "earlier version is in the history",
                      {(f, sha256(content)) for f in froms if f in kept} <= unpaid and
                      all(pair[0] in kept for pair in unpaid))
                continue
            check(f"release {number}: {path} has a patch from each of {len(froms)} earlier "
                  f"versions, newest first", [p["from"] for p in patches] == froms)
            if path == "data/world.pak":
                check(f"release {number}: {path} has a chunk index too", "chunks" in entry)
            for patch in patches:
                old = next(o[path] for o in earlier if sha256(o[path]) == patch["from"])
                self.check_patch(f"release {number}: {path} from {patch['from'][:8]}", patch,
                                 old, content)

    def check_patch(self, what, patch, old, new):
        check, work = self.check, self.work
        stored = self.object_path(patch["url"])
        data = stored.read_bytes() if stored.is_file() else b""
        check(f"{what}: the patch is the object its url names, with the listed digest and size",
              sha256(data) == patch["sha256"] and len(data) == patch["size"] and
              stored.name == patch["sha256"])
        check(f"{what}: the patch is smaller than the file", len(data) < len(new))
        (work / "old").write_bytes(old)
        (work / "new").write_bytes(new)
        zstd("-d", "--patch-from=" + str(work / "old"), stored, "-o", work / "restored")
        check(f"{what}: zstd -d --patch-from restores the new version",
              (work / "restored").read_bytes() == new)
        zstd("-19", "--long=27", "--patch-from=" + str(work / "old"), work / "new",
             "-o", work / "tool.zst")
        check(f"{what}: the patch is byte for byte the zstd tool's",
              (work / "tool.zst").read_bytes() == data)

    def damaged_inputs(self):
        check = self.check
        listed = self.listing.read_bytes()
        # The next release, with the object of an earlier version damaged on the publisher's
        # disk: no patch from it may be made, and the publish stops.
        for files in releases(6):
            pass
        self.write_release(files)
        history = json.loads(self.history.read_bytes())
        damaged = self.out / "objects" / history["lists"][0]["game.exe"][:2] / \
            history["lists"][0]["game.exe"]
        original = damaged.read_bytes()
        damaged.write_bytes(original[:-1] + bytes([original[-1] ^ 1]))
        status, err = self.publish("--deltas")
        check("a damaged old object stops the publish", status == 1 and
              "not the content its name says" in err)
        check("  and leaves the list as it was", self.listing.read_bytes() == listed)
        damaged.write_bytes(original)

        saved = self.history.read_bytes()
        self.history.write_bytes(b'{"lists": [{"game.exe": "not a digest"}]}')
        status, err = self.publish("--deltas")
        check("a damaged history stops the publish", status == 1 and
              "not a publish history" in err)
        check("  and leaves the list as it was", self.listing.read_bytes() == listed)
        self.history.write_bytes(saved)

        status, err = self.publish("--deltas")
        check("with both repaired the release is published" + (f": {err}" if status else ""),
              status == 0)
        patches = {e["path"]: e.get("patches", [])
                   for e in json.loads(self.listing.read_bytes())["files"]}
        check("  with patches from the three releases before it", len(patches["game.exe"]) == 3)
