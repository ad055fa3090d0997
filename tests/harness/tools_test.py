"""kestrel-publish and kestrel-sync as a publisher uses them (CTest's tools): publish a folder,
serve it, install it into an empty folder, repair it, and check the outputs and exit statuses.

Usage: tools-test BIN_DIR [wine]
"""

import filecmp
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess

from .build import Programs
from .common import Checks, Stage
from .patch_server import PatchServer
from .sample_game import write_random
from .texts import TEXTS


def why(status, err):
    """What a failed tool run said, for a check's name: its exit status (in hex, as Windows
    writes a crash's: 0xc0000005) and its standard error; nothing for a run that ended well."""
    if status == 0:
        return ""
    return f": exit status {status:#x}, " + (err.strip() or "nothing on standard error")


def main(argv):
    programs = Programs.from_test_arguments(argv, __doc__)
    if programs is None:
        return 2
    check = Checks()

    def tool(name, *args, cwd=None):
        """Exit status, standard output and standard error of one of the tools."""
        result = subprocess.run(programs.argv(name, *args), cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        text = [stream.decode("utf-8", "replace").replace("\r", "")
                for stream in (result.stdout, result.stderr)]
        return result.returncode, *text

    with Stage() as stage:
        work = stage.work_folder("kestrel-tools")
        # A game folder with a subfolder, a name that needs percent-encoding and Turkish letters.
        game = work.path / "srv" / "game"
        (game / "data" / "sub dir").mkdir(parents=True)
        (game / "Kestrel.exe").write_text("client")
        write_random(game / "data" / "sub dir" / "büyük dosya.pak", 300000)
        (game / "data" / "ayar #1.ini").write_text("ayarlar")
        # What a pass leaves beside the files it downloads is not the game's.
        (game / "data" / ".ayar #1.ini.kestrel-part").write_text("half a download")
        server = PatchServer(work.path / "srv", work.path / "nginx")
        stage.callback(server.stop)
        server.start()
        base = f"{server.url}/game"
        listing = game / "filelist.json"

        status, _, _ = tool("kestrel-publish", game, base, "-o", listing)
        check("publish exits 0", status == 0)
        text = listing.read_text("utf-8") if listing.is_file() else ""
        check("publish leaves its own output out", '"filelist.json"' not in text)
        check("publish percent-encodes the URL", f'"url": "{base}/data/ayar%20%231.ini"' in text)
        check("publish lists the path with /", '"path": "data/sub dir/büyük dosya.pak"' in text)
        check("publish leaves staged parts out", "kestrel-part" not in text)
        _, out, _ = tool("kestrel-publish", game, base)
        check("publish writes to standard output without -o", '"path": "Kestrel.exe"' in out)

        target = work.path / "install"
        target.mkdir()
        status, out, err = tool("kestrel-sync", "--list", f"{base}/filelist.json", "--dir", target)
        lines = out.splitlines()
        check("sync says what it fetched for what it updated",
              re.search(r"kestrel-sync: fetched .* \((\d+) bytes\) for .* \(\1 bytes\) of files "
                        r"updated, 100\.0 %", err) is not None)
        check("sync installs the folder (exit 0)", status == 0)
        check("sync prints each step", "İndiriliyor: data/sub dir/büyük dosya.pak" in lines)
        check("sync ends with the outcome line", lines[-1:] == ["Güncel! Oyuna hazırsın."])
        for name in ("Kestrel.exe", "data/sub dir/büyük dosya.pak", "data/ayar #1.ini"):
            check(f"installed byte for byte: {name}", same(game / name, target / name))

        (target / "data" / "ayar #1.ini").write_text("damaged")
        _, out, _ = tool("kestrel-sync", "--list", f"{base}/filelist.json", "--dir", target)
        check("sync repairs a damaged file",
              same(game / "data/ayar #1.ini", target / "data/ayar #1.ini"))
        check("a current file is reported current", "Güncel: Kestrel.exe" in out.splitlines())

        status, out, _ = tool("kestrel-sync", "--list", f"{server.url}/nothing/filelist.json",
                              cwd=target)
        check("a failed pass exits 1", status == 1)
        check("a failed pass ends with Hata:",
              any(line.startswith(TEXTS["failedPrefix"] + TEXTS["listJSONError"] + ": ")
                  for line in out.splitlines()))

        status, _, err = tool("kestrel-sync", "--no-such-flag")
        check("bad usage exits 2", status == 2)
        check("bad usage prints the usage", "usage: kestrel-sync" in err)
        for bad in (["--connections", "0"], ["--connections", "65"], ["--connections", "x"],
                    ["--limit-rate", "0"], ["--limit-rate", "20Q"], ["--limit-rate", "-5"],
                    ["--limit-rate"]):
            status, _, _ = tool("kestrel-sync", *bad)
            check(f"bad usage exits 2: {' '.join(bad)}", status == 2)

        fresh = work.path / "fresh"
        fresh.mkdir()
        status, _, err = tool("kestrel-sync", "--list", f"{base}/filelist.json", "--dir", fresh,
                              "--connections", "3", "--limit-rate", "50M")
        check("sync takes --connections and --limit-rate" + why(status, err), status == 0)
        check("installed with them byte for byte",
              same(game / "data/sub dir/büyük dosya.pak", fresh / "data/sub dir/büyük dosya.pak"))
        check("nothing staged is left after a pass, only the folder's lock",
              [p.name for p in fresh.rglob(".*") if "kestrel" in p.name] == [".kestrel-lock"])
        _, out, _ = tool("kestrel-publish", fresh, base)
        check("publish leaves a game folder's lock out",
              '"path": "Kestrel.exe"' in out and "kestrel-lock" not in out)

        status, _, _ = tool("kestrel-publish", "only-one-argument")
        check("publish: bad usage exits 2", status == 2)

        deltas(tool, check, work, server, game)
        same_content(tool, check, work, server)
    return check.status()


def same_content(tool, check, work, server):
    """Files that share a content, published as objects: sync fetches each content once and
    says so at the end, the copies counted among the files updated but not among the bytes
    fetched."""
    game = work.path / "srv" / "same"
    (game / "b").mkdir(parents=True)
    write_random(game / "a.pak", 200000)
    for name in ("copy.pak", "b/copy.pak"):
        shutil.copyfile(game / "a.pak", game / name)
    (game / "other.ini").write_text("other")
    listing = game / "filelist.json"
    status, _, err = tool("kestrel-publish", game, f"{server.url}/same", "-o", listing,
                          "--objects")
    check("publish of files that share a content exits 0" + why(status, err),
          status == 0)
    target = work.path / "same-install"
    target.mkdir()
    asked_before = server.access_log_path.read_text().count("/same/objects/")
    status, out, err = tool("kestrel-sync", "--list", f"{server.url}/same/filelist.json",
                            "--dir", target)
    check("sync installs files that share a content (exit 0)", status == 0)
    for name in ("a.pak", "copy.pak", "b/copy.pak", "other.ini"):
        check(f"... byte for byte: {name}", same(game / name, target / name))
    check("... saying each as a download",
          all(f"İndiriliyor: {name}" in out.splitlines() for name in ("copy.pak", "b/copy.pak")))
    asked = server.access_log_path.read_text().count("/same/objects/") - asked_before
    check(f"... with one request for each content: {asked}", asked == 2)
    totals = re.search(r"fetched .* \((\d+) bytes\) for .* \((\d+) bytes\) of files updated",
                       err)
    check(f"... fetching each content once for every file updated: {err.strip()}",
          totals is not None and int(totals.group(1)) == 200000 + 5
          and int(totals.group(2)) == 3 * 200000 + 5)


def deltas(tool, check, work, server, game):
    """--deltas: an index for each file of 1 MiB and more, stored as an object, that decodes
    and describes the file it names; launchers that do not use it install as before."""
    big = game / "data" / "arşiv.pak"
    write_random(big, 3 << 20)
    shutil.copyfile(big, game / "data" / "kopya.pak")  # the same content: one index
    write_random(game / "data" / "tam.pak", 1 << 20)  # exactly the bound
    write_random(game / "data" / "küçük.pak", (1 << 20) - 1)
    site = work.path / "srv" / "site"
    base = f"{server.url}/site"
    listing = site / "filelist.json"

    status, _, err = tool("kestrel-publish", game, base, "-o", listing, "--deltas")
    check("--deltas without --objects is bad usage (exit 2)", status == 2)
    check("... and says why", "--deltas needs --objects" in err)
    check("... and writes nothing", not listing.exists())

    status, _, err = tool("kestrel-publish", game, base, "-o", listing, "--objects", "--deltas")
    check("publish --objects --deltas exits 0" + why(status, err), status == 0)
    if status:
        return
    entries = {entry["path"]: entry for entry in json.loads(listing.read_text("utf-8"))["files"]}
    indexed = {path for path, entry in entries.items() if "chunks" in entry}
    check("an index for every file of 1 MiB and more, none for smaller ones",
          indexed == {"data/arşiv.pak", "data/kopya.pak", "data/tam.pak"})
    check("an entry with an index keeps its other keys in order",
          list(entries["data/arşiv.pak"]) == ["name", "url", "path", "sha256", "size", "chunks"])
    check("no patches without earlier lists", all("patches" not in e for e in entries.values()))
    for path in sorted(indexed):
        ref = entries[path]["chunks"]
        name = f"objects/{ref['sha256'][:2]}/{ref['sha256']}"
        stored = (site / name).read_bytes() if (site / name).is_file() else b""
        check(f"{path}: the index is an object named by its digest",
              hashlib.sha256(stored).hexdigest() == ref["sha256"] and len(stored) == ref["size"]
              and ref["url"] == f"{base}/{name}")
        problem = index_problem(stored, (game / path).read_bytes())
        check(f"{path}: the index decodes and matches the file"
              + (f" (it does not: {problem})" if problem else ""), problem is None)
    check("files with the same content share one index",
          entries["data/arşiv.pak"]["chunks"] == entries["data/kopya.pak"]["chunks"])
    check("an index costs less than 0.08 % of its file",
          entries["data/arşiv.pak"]["chunks"]["size"] < (3 << 20) * 0.0008)

    before = listing.read_bytes()
    status, _, _ = tool("kestrel-publish", game, base, "-o", listing, "--objects", "--deltas")
    check("publishing again writes the same list", status == 0 and listing.read_bytes() == before)

    # An earlier list's index is kept only when it is one of this very file: not another
    # file's, and not one whose object was changed since.
    ref = entries["data/arşiv.pak"]["chunks"]
    index_object = site / "objects" / ref["sha256"][:2] / ref["sha256"]
    swapped = json.loads(before)
    for entry in swapped["files"]:
        if entry["sha256"] == entries["data/arşiv.pak"]["sha256"]:  # the copy's entry too
            entry["chunks"] = entries["data/tam.pak"]["chunks"]
    listing.write_text(json.dumps(swapped), "utf-8")
    status, _, _ = tool("kestrel-publish", game, base, "-o", listing, "--objects", "--deltas")
    check("an earlier list naming another file's index: a new one made",
          status == 0 and listing.read_bytes() == before)
    listing.write_bytes(b'{"files": [{"sha256": 7')
    status, _, _ = tool("kestrel-publish", game, base, "-o", listing, "--objects", "--deltas")
    check("an earlier list that cannot be read: indexes made anew",
          status == 0 and listing.read_bytes() == before)
    damaged = bytearray(index_object.read_bytes())
    damaged[100] ^= 1
    index_object.write_bytes(damaged)
    status, _, _ = tool("kestrel-publish", game, base, "-o", listing, "--objects", "--deltas")
    check("an index object changed since: made again, and put right",
          status == 0 and listing.read_bytes() == before
          and index_problem(index_object.read_bytes(), big.read_bytes()) is None)

    target = work.path / "deltas-install"
    target.mkdir()
    status, _, _ = tool("kestrel-sync", "--list", f"{base}/filelist.json", "--dir", target)
    check("sync installs from a list with indexes (exit 0)", status == 0)
    check("... byte for byte", same(big, target / "data" / "arşiv.pak"))

    # The next version changes 64 KiB in the middle of the archive. Published with the list
    # before it at hand, it comes with a patch from the installed version, which the pass takes
    # from nginx alone; a client at a version the patch is not from takes the chunks about the
    # change with ranges. Neither fetches the whole file.
    content = bytearray(big.read_bytes())
    content[3 << 19:(3 << 19) + (64 << 10)] = os.urandom(64 << 10)
    big.write_bytes(bytes(content))
    status, _, err = tool("kestrel-publish", game, base, "-o", listing, "--objects", "--deltas")
    check("publish --deltas again exits 0" + why(status, err), status == 0)
    entry = next(e for e in json.loads(listing.read_text("utf-8"))["files"]
                 if e["path"] == "data/arşiv.pak")
    patches = entry.get("patches", [])
    check("the changed archive comes with a patch", len(patches) == 1)
    elsewhere = work.path / "deltas-elsewhere"
    shutil.copytree(target, elsewhere)
    with open(elsewhere / "data" / "arşiv.pak", "r+b") as damaged:  # at no listed version
        damaged.seek(100 << 10)
        damaged.write(os.urandom(4096))
    for folder, plan, most in ((target, "patch", sum(p["size"] for p in patches)),
                               (elsewhere, "chunks", entry["chunks"]["size"] + 6 * (256 << 10))):
        status, out, err = tool("kestrel-sync", "--list", f"{base}/filelist.json", "--dir", folder)
        check(f"sync takes the next version by its {plan} (exit 0)", status == 0)
        check("... byte for byte", same(big, folder / "data" / "arşiv.pak"))
        check("... with the texts of a whole download",
              "İndiriliyor: data/arşiv.pak" in out.splitlines())
        totals = re.search(r"fetched .* \((\d+) bytes\) for .* \((\d+) bytes\) of files "
                           r"updated", err)
        check(f"... fetching at most {most} bytes: {err.strip()}",
              totals is not None and int(totals.group(2)) == len(content)
              and 0 < int(totals.group(1)) <= most)


def index_problem(stored, content):
    """What is wrong with a chunk index (the format of engine/chunking.h) for content; None
    when it decodes and every chunk is the content's."""
    if len(stored) < 80 or stored[:8] != b"KSTCHNK1":
        return "no magic"
    minimum, average, maximum, level, seed, size = struct.unpack_from("<IIIIQQ", stored, 8)
    if (minimum, average, maximum, level, seed) != (32 << 10, 64 << 10, 256 << 10, 2,
                                                    0x6b657374726d6f72):
        return "other parameters"
    if size != len(content) or stored[40:72] != hashlib.sha256(content).digest():
        return "not this file's size or digest"
    (count,) = struct.unpack_from("<Q", stored, 72)
    if len(stored) != 80 + 36 * count:
        return "a length that is not its count's"
    offset = 0
    for i in range(count):
        (length,) = struct.unpack_from("<I", stored, 80 + 36 * i)
        if not 0 < length <= maximum or (length <= minimum and i + 1 < count):
            return f"chunk {i} has {length} bytes"
        chunk = content[offset:offset + length]
        if hashlib.sha256(chunk).digest() != stored[84 + 36 * i:116 + 36 * i]:
            return f"chunk {i} is not the file's bytes"
        offset += length
    return None if offset == len(content) else "chunks that do not add up to the file"


def same(a, b):
    return b.is_file() and filecmp.cmp(a, b, shallow=False)
