"""kestrel-publish --sign/--objects/--list-path and kestrel-sync --public-key as a publisher uses
them (CTest's signing_tools), with Debian's minisign on the other side: keys made by
`minisign -G`, our signatures (with the list's path in their trusted comment) checked by
`minisign -V`, minisign's prehashed signatures with that comment accepted by kestrel-sync and its
others refused, the refusals of kestrel-sync leaving the game folder and the state folder
untouched, a state that cannot be saved said on standard error, and an output that is no plain
file (a FIFO) written where it stands.

kestrel-sync-test, the tests' build of kestrel-sync, takes its state folder from
KESTREL_STATE_DIR, so that each run keeps its accepted lists apart; the product's kestrel-sync
ignores that variable (checked on Linux, where its own folder can be moved with XDG_STATE_HOME).

Usage: signing-tools-test BIN_DIR [wine]
"""

import hashlib
import json
import os
import stat
import subprocess
import threading
import time

from .build import Programs
from .common import Checks, Stage, folder_entries, tool
from .patch_server import PatchServer


def main(argv):
    programs = Programs.from_test_arguments(argv, __doc__)
    if programs is None:
        return 2
    tool("minisign", "minisign")
    check = Checks()
    with Stage() as stage:
        work = stage.work_folder("kestrel-signing")
        (work.path / "srv").mkdir()
        server = PatchServer(work.path / "srv", work.path / "nginx")
        stage.callback(server.stop)
        server.start()
        SigningTools(programs, check, work.path, server.url).run()
    return check.status()


def minisign(*arguments, stdin=None):
    return subprocess.run(["minisign", *map(str, arguments)], input=stdin, capture_output=True,
                          timeout=600)


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)


def snapshot(folder):
    """Every file below folder and its content."""
    return {str(path.relative_to(folder)): path.read_bytes()
            for path in folder_entries(folder) if path.is_file()}


def public_key(pub_file):
    return pub_file.read_text().splitlines()[1]


class SigningTools:
    def __init__(self, programs, check, work, server_url):
        self.programs = programs
        self.check = check
        self.work = work
        self.patch = work / "srv" / "patch"
        self.listing = self.patch / "filelist.json"
        self.base = f"{server_url}/patch"
        self.game = work / "game"
        keys = work / "keys"
        self.plain_key, self.plain_pub = keys / "plain.key", keys / "plain.pub"
        self.locked_key, self.locked_pub = keys / "locked.key", keys / "locked.pub"
        self.other_key, self.other_pub = keys / "other.key", keys / "other.pub"

    def tool(self, name, *args, password=None, env_extra=None):
        """Exit status, standard output and standard error of one of the tools."""
        env = dict(os.environ)
        env.pop("KESTREL_SIGN_PASSWORD", None)
        if password is not None:
            env["KESTREL_SIGN_PASSWORD"] = password
        env.update(env_extra or {})
        result = subprocess.run(self.programs.argv(name, *args), env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        return (result.returncode, *(stream.decode("utf-8", "replace").replace("\r", "")
                                     for stream in (result.stdout, result.stderr)))

    def run(self):
        self.make_keys()
        write(self.game / "Kestrel.exe", b"client")
        write(self.game / "data" / "büyük dosya.pak", os.urandom(300000))
        write(self.game / "data" / "copy.pak", b"client")
        write(self.game / "ayarlar.ini", b"ayarlar")
        entries = self.publishing()
        self.wrong_passwords()
        self.output_no_plain_file()
        self.installing(entries)

    def make_keys(self):
        self.plain_key.parent.mkdir()
        for key, pub in ((self.plain_key, self.plain_pub), (self.other_key, self.other_pub)):
            made = minisign("-G", "-W", "-p", pub, "-s", key)
            assert made.returncode == 0, made.stderr
        made = minisign("-G", "-p", self.locked_pub, "-s", self.locked_key,
                        stdin=b"geheim\ngeheim\n")
        assert made.returncode == 0, made.stderr

    def publishing(self):
        check, patch, listing = self.check, self.patch, self.listing
        status, _, err = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                   "--objects", "--sign", self.plain_key)
        check("publish --objects --sign exits 0" + (f": {err}" if status else ""), status == 0)
        self.list_path = "/patch/filelist.json"  # BASE_URL's path and the list's name
        entries = json.loads(listing.read_bytes())["files"]
        check("every file is listed", sorted(e["path"] for e in entries) ==
              ["Kestrel.exe", "ayarlar.ini", "data/büyük dosya.pak", "data/copy.pak"])
        for entry in entries:
            content = (self.game / entry["path"]).read_bytes()
            digest = hashlib.sha256(content).hexdigest()
            object_path = patch / "objects" / digest[:2] / digest
            check(f"{entry['path']}: its size is listed", entry.get("size") == len(content))
            check(f"{entry['path']}: its url names its object",
                  entry["url"] == f"{self.base}/objects/{digest[:2]}/{digest}")
            check(f"{entry['path']}: the object holds it",
                  object_path.is_file() and object_path.read_bytes() == content)
        check("two equal files share one object", len(snapshot(patch / "objects")) == 3)
        verified = minisign("-V", "-p", self.plain_pub, "-m", listing)
        check("minisign -V accepts our signature", verified.returncode == 0)
        check("minisign -V shows the list's path in the trusted comment",
              f"\tlist:{self.list_path}\t".encode() in verified.stdout)
        trusted = listing.with_name("filelist.json.minisig").read_text().splitlines()[2]
        check("our trusted comment is minisign's own kind, with the list's path",
              trusted.startswith("trusted comment: timestamp:")
              and trusted.endswith(f"\tfile:filelist.json\tlist:{self.list_path}\thashed"))

        def object_times():
            return {path: os.stat(patch / "objects" / path).st_mtime_ns
                    for path in snapshot(patch / "objects")}

        before = object_times()
        status, _, _ = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                 "--objects", "--sign", self.plain_key)
        check("publishing again exits 0", status == 0)
        check("publishing again rewrites no object", object_times() == before)
        check("no temporary file is left", not [p for p in snapshot(patch) if p.endswith(".tmp")])
        return entries

    def wrong_passwords(self):
        check = self.check
        fresh = self.work / "fresh"
        listing = fresh / "l.json"
        status, _, err = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                   "--objects", "--sign", self.locked_key, password="wrong")
        check("a wrong password fails (exit 1)", status == 1)
        check("a wrong password says so", "wrong password" in err)
        check("a wrong password writes nothing", not fresh.exists())
        at = ("--list-path", "/fresh/l.json")
        status, _, err = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                   "--sign", self.locked_key, *at)
        check("no password and no terminal fails (exit 1)", status == 1)
        check("no password and no terminal says what to do", "KESTREL_SIGN_PASSWORD" in err)
        status, _, _ = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                 "--sign", self.locked_key, *at, password="geheim")
        check("a key with a password signs with the right one", status == 0)
        verified = minisign("-V", "-p", self.locked_pub, "-m", listing)
        check("minisign -V accepts that signature too", verified.returncode == 0)
        check("--list-path is the path the signature names",
              b"\tlist:/fresh/l.json\t" in verified.stdout)
        status, _, _ = self.tool("kestrel-publish", self.game, self.base, "--sign",
                                 self.plain_key, *at)
        check("--sign without -o is bad usage (exit 2)", status == 2)

        # Without --objects the list's URL is not known: the signature could not name it.
        signature = listing.with_name("l.json.minisig")
        before = signature.read_bytes()
        status, _, err = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                   "--sign", self.plain_key)
        check("--sign without --objects or --list-path is bad usage (exit 2)", status == 2)
        check("--sign without --objects or --list-path says why",
              "kestrel-publish: --sign needs --list-path PATH" in err)
        for bad in ("fresh/l.json", "/fresh/l json", "/fresh/l.json?v=2", "/fresh/\tl.json", ""):
            status, _, err = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                       "--sign", self.plain_key, "--list-path", bad)
            check(f"--list-path {bad!r} is bad usage (exit 2)", status == 2)
            check(f"--list-path {bad!r} says why", "kestrel-publish: --list-path must" in err)
        check("bad usage signs nothing", signature.read_bytes() == before)

    def output_no_plain_file(self):
        """A FIFO as the output (as /dev/null is one in a shell): the list goes into it, and it
        stays a FIFO rather than being replaced by a plain file."""
        check = self.check
        folder = self.work / "fifo"
        folder.mkdir()
        fifo = folder / "filelist.json"
        os.mkfifo(fifo)
        received = []
        # Opened for reading before the tool starts, so that its write never waits for a reader;
        # read to the end on a thread of its own, so that it never fills.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(reader, True)
        keeper = os.open(fifo, os.O_WRONLY)  # no end of file before the tool has written

        def read_all():
            while chunk := os.read(reader, 1 << 16):
                received.append(chunk)

        thread = threading.Thread(target=read_all, daemon=True)
        thread.start()
        status, _, err = self.tool("kestrel-publish", self.game, self.base, "-o", fifo,
                                   "--sign", self.plain_key, "--list-path",
                                   "/fifo/filelist.json")
        os.close(keeper)
        thread.join(60)
        os.close(reader)
        check("publish into a FIFO exits 0" + (f": {err}" if status else ""), status == 0)
        check("the FIFO is still a FIFO", stat.S_ISFIFO(os.lstat(fifo).st_mode))
        text = b"".join(received)
        check("the list went through the FIFO", b'"path": "ayarlar.ini"' in text)
        signature = folder / "filelist.json.minisig"
        check("its signature is a plain file beside it, over what went through",
              signature.is_file() and self.verifies(text, signature))
        check("no temporary file is left", sorted(p.name for p in folder.iterdir()) ==
              ["filelist.json", "filelist.json.minisig"])

    def verifies(self, content, signature):
        copy = self.work / "fifo-copy" / "filelist.json"
        write(copy, content)
        write(copy.with_name("filelist.json.minisig"), signature.read_bytes())
        return minisign("-V", "-p", self.plain_pub, "-m", copy).returncode == 0

    def installing(self, entries):
        check, listing = self.check, self.listing
        signature = listing.with_name("filelist.json.minisig")
        state = self.work / "state"
        target = self.work / "install"
        target.mkdir()
        list_url = f"{self.base}/filelist.json"

        def sync(*args, into=target, state=state, program="kestrel-sync-test", env_extra=None):
            env = {"KESTREL_STATE_DIR": self.programs.system_path(state), **(env_extra or {})}
            return self.tool(program, "--list", list_url, "--dir", into, *args, env_extra=env)

        def comment(timestamp=None, path=None):
            """kestrel-publish's trusted comment, for minisign -t."""
            return (f"timestamp:{int(time.time()) if timestamp is None else timestamp}"
                    f"\tfile:filelist.json\tlist:{path or self.list_path}\thashed")

        plain_key = ("--public-key", public_key(self.plain_pub))
        status, _, _ = sync(*plain_key)
        check("sync installs a signed publish (exit 0)", status == 0)
        check("installed byte for byte", all(
            (target / e["path"]).read_bytes() == (self.game / e["path"]).read_bytes()
            for e in entries))
        check("the state folder holds the list's timestamp",
              list_url in (state / "accepted-lists.json").read_text())

        # The README's line: minisign itself with kestrel-publish's trusted comment.
        signed = subprocess.run(
            ["bash", "-c", 'minisign -S -s "$1" -m "$2" -t "$(printf \'timestamp:%s\\tfile:'
             'filelist.json\\tlist:%s\\thashed\' "$(date +%s)" "$3")"', "-", self.plain_key,
             listing, self.list_path], capture_output=True, timeout=600)
        check("minisign signs the list with our trusted comment", signed.returncode == 0)
        check("that comment is kestrel-publish's",
              signature.read_text().splitlines()[2].startswith("trusted comment: timestamp:")
              and signature.read_text().splitlines()[2].endswith(
                  f"\tlist:{self.list_path}\thashed"))
        status, out, _ = sync(*plain_key)
        check("sync accepts minisign's signature with it" + (f": {out}" if status else ""),
              status == 0)

        # Refusals: the folder and the state stay as they are, a damaged file included.
        write(target / "ayarlar.ini", b"damaged")
        before = snapshot(target)
        state_before = snapshot(state)
        good_list = listing.read_bytes()
        good_signature = signature.read_bytes()

        def refused(what, expected, key=plain_key):
            status, out, _ = sync(*key)
            lines = out.strip().splitlines()
            check(f"{what}: refused (exit 1)", status == 1)
            check(f"{what}: says why" + ("" if lines and lines[-1].startswith(expected)
                                         else f": {lines[-1:]}"),
                  bool(lines) and lines[-1].startswith(expected))
            check(f"{what}: the game folder is untouched", snapshot(target) == before)
            check(f"{what}: the state folder is untouched", snapshot(state) == state_before)
            write(listing, good_list)
            write(signature, good_signature)

        refused("another key", "Hata: filelist imzası geçersiz: liste başka bir anahtarla "
                "imzalanmış", key=("--public-key", public_key(self.other_pub)))
        write(listing, good_list.replace(b"ayarlar", b"ayarlaR", 1))
        refused("one changed byte", "Hata: filelist imzası geçersiz: imza listeyle uyuşmuyor")
        signature.unlink()
        refused("no signature", "Hata: filelist imzası alınamadı: sunucu hatası: 404")
        minisign("-S", "-s", self.plain_key, "-m", listing, "-t", comment(timestamp=1000000000))
        refused("an older list", "Hata: filelist reddedildi: daha önce kabul edilen listeden eski")
        minisign("-S", "-s", self.plain_key, "-m", listing,
                 "-t", comment(timestamp=int(time.time()) + 3 * 86400))
        refused("a list dated ahead", "Hata: filelist reddedildi: imza tarihi bilgisayarın "
                "saatinden ileride")
        minisign("-S", "-s", self.plain_key, "-m", listing)
        refused("minisign's own trusted comment, without the list's path",
                "Hata: filelist imzası geçersiz: imzanın güvenilir yorumunda liste yolu yok")
        minisign("-S", "-l", "-s", self.plain_key, "-m", listing, "-t", comment())
        refused("minisign's legacy form", "Hata: filelist imzası geçersiz: imza desteklenmeyen "
                "eski biçimde")
        status, _, _ = self.tool("kestrel-publish", self.game, self.base, "-o", listing,
                                 "--objects", "--sign", self.plain_key,
                                 "--list-path", "/beta/filelist.json")
        check("publish --list-path for another channel exits 0", status == 0)
        refused("a list signed for another path", "Hata: filelist reddedildi: imza başka bir "
                f"listeye ait (imzalanan /beta/filelist.json, istenen {self.list_path})")

        both = self.work / "both"
        both.mkdir()
        status, _, _ = sync("--public-key", public_key(self.other_pub), *plain_key, into=both)
        check("with two keys either will do", status == 0)
        status, _, _ = sync("--public-key", "RWQ-not-a-key")
        check("a public key that is none is bad usage (exit 2)", status == 2)
        status, _, _ = sync(*plain_key)
        check("the signed publish repairs the damaged file",
              status == 0 and (target / "ayarlar.ini").read_bytes() == b"ayarlar")

        # A state folder that cannot be made (a file stands in its place): the pass succeeds,
        # and says on standard error that the list's time was not saved.
        blocked = self.work / "blocked-state"
        write(blocked, b"not a folder")
        status, out, err = sync(*plain_key, state=blocked)
        check("a state that cannot be saved fails no pass (exit 0)", status == 0)
        check("a state that cannot be saved is said on standard error",
              any(line.startswith("kestrel-sync: cannot save the accepted list's signature time")
                  for line in err.splitlines()))
        check("... and on standard error only", "cannot save" not in out)

        if not self.programs.target.wine:
            # The product's kestrel-sync keeps its state where the user's state goes, whatever
            # KESTREL_STATE_DIR says.
            ignored, home = self.work / "ignored-state", self.work / "xdg-state"
            status, _, _ = sync(*plain_key, state=ignored, program="kestrel-sync",
                                env_extra={"XDG_STATE_HOME": str(home)})
            check("the product's kestrel-sync installs (exit 0)", status == 0)
            check("the product's kestrel-sync ignores KESTREL_STATE_DIR", not ignored.exists())
            check("the product's kestrel-sync keeps its state in XDG_STATE_HOME",
                  list_url in (home / "kestrelmoor" / "accepted-lists.json").read_text())
