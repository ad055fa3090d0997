"""kestrel-publish and kestrel-sync as a publisher uses them (CTest's tools): publish a folder,
serve it, install it into an empty folder, repair it, and check the outputs and exit statuses.

Usage: tools-test BIN_DIR [wine]
"""

import filecmp
import re
import subprocess

from .build import Programs
from .common import Checks, Stage, WorkFolder
from .patch_server import PatchServer
from .sample_game import write_random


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
        work = WorkFolder("kestrel-tools")
        stage.callback(work.close)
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
              any(line.startswith("Hata: filelist JSON hatası: ") for line in out.splitlines()))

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
        status, _, _ = tool("kestrel-sync", "--list", f"{base}/filelist.json", "--dir", fresh,
                            "--connections", "3", "--limit-rate", "50M")
        check("sync takes --connections and --limit-rate", status == 0)
        check("installed with them byte for byte",
              same(game / "data/sub dir/büyük dosya.pak", fresh / "data/sub dir/büyük dosya.pak"))
        check("nothing staged is left after a pass, only the folder's lock",
              [p.name for p in fresh.rglob(".*") if "kestrel" in p.name] == [".kestrel-lock"])
        _, out, _ = tool("kestrel-publish", fresh, base)
        check("publish leaves a game folder's lock out",
              '"path": "Kestrel.exe"' in out and "kestrel-lock" not in out)

        status, _, _ = tool("kestrel-publish", "only-one-argument")
        check("publish: bad usage exits 2", status == 2)
    return check.status()


def same(a, b):
    return b.is_file() and filecmp.cmp(a, b, shallow=False)
