"""Measures the patch engine side by side with what an admin would script by hand, in one run,
and prints one table (also written into docs/benchmarks.md):
  - computeFileHash on a 1 GiB file (warm cache) against openssl dgst -sha256 and sha256sum,
    and the Windows build's under Wine (build/windows) against the Linux build's;
  - an all-matching pass (kestrel-sync) over ~2 GiB in 1,000 files and over 20,000 files of
    4 KiB, against openssl and sha256sum run on the files one after another, and openssl given
    all the files in one process;
  - a pass that downloads the whole 2 GiB folder against curl fetching the same URLs into files
    followed by openssl dgst -sha256 of them;
  - kestrel-publish over the 2 GiB folder against openssl over the same files;
  - what a signed list costs: the 20,000-file pass and a pass over an empty list, each with the
    list signed (kestrel-sync --public-key: one more request, the check, the state file) and
    without;
  - a first install of 1,000 files of 64 KiB from a server that answers every request 25 ms
    late, against the same pass on one connection, curl one file after another and curl six
    files at once;
  - a first install of 400 files of 64 KiB from Python's own http.server (HTTP/1.0, a listen
    backlog of 5), against the same pass on one connection and curl eight files at once, and
    the same files from nginx;
  - the file operations of a first install of 400 files of 64 KiB: the calls that name a path
    per downloaded file, counted under strace, beside the all-current pass after it;
  - a first install of a real game's data (Debian's supertuxkart-data: 5,249 files, 687 MiB),
    eight connections, with the Linux build against curl fetching eight at a time and then
    openssl, and with the Windows build under Wine against the Linux build; and the all-current
    pass over it with both builds;
  - a first install's file operations alone (kestrel-staging-steps: 5,200 files created,
    written and put in place, 650 a folder), the Windows build under Wine beside the Linux build;
  - a 1 GiB download cut off at 90 % and then resumed: the bytes the second pass fetches;
  - peak resident memory of kestrel-sync downloading a 64 MiB and a 1 GiB file;
  - delta updates of a 2 GiB file (20 regions of 256 KiB overwritten, and 20 of 257 KiB
    inserted) by its chunk index: bytes fetched and requests against what changed and against
    zstd --patch-from (which refuses files of 2 GB and more), the pass's time against the whole
    file's and an all-current pass's, also at kestrel-sync --limit-rate 12M, and its peak memory;
  - 100 bytes inserted 4 KiB into the 1 GiB file: bytes fetched and requests, beside the
    whole-file update and zstd --patch-from;
  - delta updates between real releases (Debian's git, two releases; npm's typescript, three
    published in turn): the bytes a pass fetched from each earlier release's folder to the
    last against zstd -19 --long=27 --patch-from of the same files and the whole-file update,
    and how it took each file (patch, chunks or whole);
  - publishing with deltas: the chunker's speed against SHA-256's on one core (the
    micro-benchmarks), and kestrel-publish --objects with --deltas against it without, over the
    2 GiB folder and the 1 GiB file;
  - integrity-monitor passes (kestrel-monitor-passes) over 20 GiB in 2,000 sparse files, in
    `changed` beside `full`: CPU and bytes read per pass and per hour, the first pass, the pass
    after one file changed, the first pass after a check run that found every file current;
    and over 20,000 files of 4 KiB, with the list's bytes on the wire
    per pass with and without the kept list.
Every figure is the median of several interleaved rounds (one run of each command per round, so
that load from elsewhere hits them alike) with the smallest and largest; ratios are Kestrel's
time over the peer's, median of the per-round ratios, with their range.

The data (about 3.4 GB) is made once in $KESTREL_BENCH_DIR (default /var/cache/kestrel-bench)
and reused; the web server (nginx on loopback), its configuration and the downloads live in a
temporary folder that is removed at the end. Settings: KESTREL_BENCH_RUNS (rounds, default 5),
KESTREL_BENCH_BIN (time these prebuilt programs instead of building; the table is then not
written into docs/), KESTREL_BENCH_WINDOWS_BIN (the Windows build's programs timed under Wine,
default build/windows/bin), KESTREL_BENCH_GROUPS (only these groups, by function name, separated by
commas; the table is then not written into docs/ either).

Adding a measurement: write a group, a function that takes the Bench, defines its commands
(bench.command), times them (bench.rounds) and returns its rows of the table (Row, or any
object with a markdown() method); then list it in GROUPS, in the table's order.
"""

import contextlib
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from .build import BuildTree
from .common import ROOT, Failure, Stage, call, ends_with_us, run, stop_process, tool, warn
from .patch_server import PatchServer, answers, free_port
from .stats import Summary, ratios
from .wine import WineEnv

# --- the data ----------------------------------------------------------------------------------

LAYOUT = ".layout-2"  # made by an earlier run with this layout: reused


@contextlib.contextmanager
def random_bytes(name):
    """Pseudo-random bytes from AES in counter mode: fast, and the same on every machine. Each
    file written from the stream takes its next bytes."""
    with open("/dev/zero", "rb") as zeros:
        source = subprocess.Popen(
            ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-pass", f"pass:kestrel-{name}",
             "-pbkdf2"], stdin=zeros, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def write(path, size):
        with open(path, "wb") as out:
            while size:
                chunk = source.stdout.read(min(size, 1 << 20))
                if not chunk:
                    raise Failure(f"the random stream ended early, writing {path}")
                out.write(chunk)
                size -= len(chunk)

    try:
        yield write
    finally:
        source.kill()
        source.wait()


def mixed_sizes(total=2 << 30, n=1000):
    """1,000 files whose sizes spread evenly on a log scale from 4 KiB to 24 MiB, scaled to
    2 GiB in all, in ten folders: (size, path). The arithmetic is that of doubles (as awk's,
    which made the first data of this layout), so that data made before is reused."""
    seed = 12345.0
    lo, hi = math.log(4096), math.log(24 * 1048576)
    sizes = []
    for _ in range(n):
        seed = math.fmod(seed * 1103515245 + 12345, 2147483648)
        sizes.append(math.exp(lo + (seed / 2147483648) * (hi - lo)))
    whole = sum_in_order(sizes)
    files, done = [], 0
    for i, size in enumerate(sizes):
        s = total - done if i == n - 1 else int(size * total / whole)
        done += s
        files.append((s, f"pack{i % 10:02d}/file{i:04d}.pak"))
    return files


def sum_in_order(values):
    """Plain addition from the first to the last (newer Pythons' sum() compensates)."""
    whole = 0.0
    for value in values:
        whole += value
    return whole


def make_data(data):
    if (data / LAYOUT).is_file():
        return
    warn(f"making the data in {data} (once)")
    shutil.rmtree(data, ignore_errors=True)
    for name in ("big", "mid", "mixed", "small"):
        (data / name).mkdir(parents=True)
    for name, size in (("big", 1 << 30), ("mid", 64 << 20)):
        with random_bytes(name) as write:
            write(data / name / "one.bin", size)
    files = mixed_sizes()
    (data / "mixed.sizes").write_text("".join(f"{size} {path}\n" for size, path in files))
    with random_bytes("mixed") as write:
        for size, path in files:
            (data / "mixed" / path).parent.mkdir(exist_ok=True)
            write(data / "mixed" / path, size)
    # 20,000 files of 4 KiB in twenty folders.
    for d in range(20):
        folder = data / "small" / f"d{d:02d}"
        folder.mkdir()
        with random_bytes(f"small{d:02d}") as write:
            for f in range(1000):
                write(folder / f"f{f:03d}", 4096)
    call(["chmod", "-R", "a+rX", str(data)])
    (data / LAYOUT).touch()


# 1,000 files of 64 KiB in ten folders, made beside the rest with a marker of their own, so that
# data made before this set existed is kept.
SMALL_FILES_MARKER = ".k64-1"


def make_k64(data):
    if (data / SMALL_FILES_MARKER).is_file():
        return
    warn(f"making 1,000 files of 64 KiB in {data / 'k64'} (once)")
    shutil.rmtree(data / "k64", ignore_errors=True)
    with random_bytes("k64") as write:
        for i in range(1000):
            folder = data / "k64" / f"pack{i % 10:02d}"
            folder.mkdir(parents=True, exist_ok=True)
            write(folder / f"file{i:04d}.pak", 64 << 10)
    call(["chmod", "-R", "a+rX", str(data / "k64")])
    (data / SMALL_FILES_MARKER).touch()


# --- timing ------------------------------------------------------------------------------------


@dataclass
class Command:
    """A command to time: argv, or a shell script for the peers that are shell loops; prepare
    runs (untimed) before each run; a slow one gets no warm-up run."""

    id: str
    argv: list = None
    shell: str = None
    cwd: Path = None
    prepare: object = None
    slow: bool = False
    times: list = field(default_factory=list)

    def time_once(self, errors):
        if self.prepare:
            self.prepare()
        argv = ["bash", "-c", self.shell] if self.shell else self.argv
        with open(errors, "wb") as err:
            begun = time.perf_counter()
            status = subprocess.run(argv, cwd=self.cwd, stdout=subprocess.DEVNULL,
                                    stderr=err).returncode
            took = time.perf_counter() - begun
        if status != 0:
            raise Failure(f"{self.id} failed (status {status}): {self.shell or ' '.join(argv)}\n"
                          + Path(errors).read_text("utf-8", "replace")[-2000:])
        return took

    def summary(self, scale=1):
        return Summary.of(self.times).scaled(scale)


@dataclass
class Row:
    """One line of the table: our command beside a peer's; target names the goal and limit
    the median ratio that meets it; scale multiplies the peer's times (a peer timed on a
    sample)."""

    what: str
    ours: Command
    peer: Command
    peer_label: str
    target: str = ""
    limit: float = None
    scale: float = 1

    def markdown(self):
        ratio = Summary.of(ratios(self.ours.times, self.peer.times, self.scale))
        shape = "%.4f" if ratio.median < 0.1 else "%.2f"
        shown = f"**{shape % ratio.median}** ({shape % ratio.low}–{shape % ratio.high})"
        target = ""
        if self.target:
            target = f"{self.target}, {'met' if ratio.median <= self.limit else '**missed**'}"
        ours, peer = seconds(self.ours.summary()), seconds(self.peer.summary(self.scale))
        return (f"| {self.what} ({len(self.ours.times)} runs) | {ours} | {self.peer_label} | "
                f"{peer} | {shown} | {target} |")


def seconds(summary):
    return f"{summary.median:.3f} s ({summary.low:.3f}–{summary.high:.3f})"


class Bench:
    """The programs, the data, the web server serving it, and the rounds."""

    def __init__(self, bin_dir, data, work, url, runs):
        self.bin = bin_dir
        self.data = data
        self.work = work
        self.url = url
        self.runs = runs
        self.lists = work / "lists"
        self.lists.mkdir()
        (work / "times").mkdir()

    def program(self, name):
        return str(self.bin / name)

    def windows_program(self, name):
        """A program of the Windows build (build/windows, or KESTREL_BENCH_WINDOWS_BIN), when
        there is one."""
        folder = os.environ.get("KESTREL_BENCH_WINDOWS_BIN") or ROOT / "build" / "windows" / "bin"
        path = Path(folder) / name
        return str(path.resolve()) if path.is_file() else None

    def sync_pass(self, set_name, folder):
        return [self.program("kestrel-sync"), "--list", f"{self.url}/{set_name}.json",
                "--dir", str(folder)]

    def command(self, id, argv=None, shell=None, **options):
        return Command(id, argv=argv, shell=shell, **options)

    def warm(self, set_name):
        """Reads every file of a set once, so that the timed runs read from the page cache."""
        for name in self.files(set_name):
            with open(self.data / set_name / name, "rb") as f:
                while f.read(1 << 20):
                    pass

    def files(self, set_name):
        return (self.lists / f"{set_name}.files").read_text().splitlines()

    def rounds(self, n, budget, *commands):
        """An untimed warm-up run of each command that is not slow, then up to n rounds, each
        running every command once; every other round in reverse order, so that what one
        command leaves behind (dirty pages, a busy disk) falls on each alike. Once a group has
        taken budget seconds, it stops after its third round: a loaded machine gets fewer
        rounds, not an hour-long run."""
        errors = self.work / "times" / "errors"
        for command in commands:
            if not command.slow:
                command.time_once(errors)
        begun = time.monotonic()
        done = 0
        for r in range(1, n + 1):
            for command in (reversed(commands) if r % 2 == 0 else commands):
                command.times.append(command.time_once(errors))
            done = r
            print(".", end="", file=sys.stderr, flush=True)
            if r >= 3 and time.monotonic() - begun > budget:
                break
        print(f" {done} rounds", file=sys.stderr, flush=True)


# --- the groups --------------------------------------------------------------------------------


def hashing(bench):
    warn("computeFileHash on 1 GiB (warm)")
    bench.warm("big")
    file = str(bench.data / "big" / "one.bin")
    ours = bench.command("hash", [bench.program("kestrel-hash"), file])
    openssl = bench.command("hash_openssl", ["openssl", "dgst", "-sha256", file])
    sha256sum = bench.command("hash_sha256sum", ["sha256sum", file])
    windows = bench.windows_program("kestrel-hash.exe")
    wine = []
    if windows:
        wine_env = WineEnv().use()
        wine_env.keep_server()  # a server started by each run would be timed too
        wine = [bench.command("hash_wine", ["wine", windows, wine_env.windows_path(file)])]
    bench.rounds(bench.runs + 2, 90, ours, openssl, sha256sum, *wine)
    what = "computeFileHash, 1 GiB, warm"
    rows = [
        Row(what, ours, openssl, "openssl dgst -sha256", "≤ 1.05", 1.05),
        Row(what, ours, sha256sum, "sha256sum"),
    ]
    if wine:
        rows.append(Row(f"{what}, the Windows build under Wine (the process's start included)",
                        wine[0], ours, "the Linux build"))
    return rows


def each_file(tool, file_list):
    """A shell loop that runs the tool on every listed file, one after another."""
    return f"while IFS= read -r f; do {tool} \"$f\"; done <'{file_list}'"


def all_in_one(file_list):
    """openssl given every listed file at once."""
    return ["xargs", "-d", "\n", "-s", "1000000", "-a", str(file_list),
            "openssl", "dgst", "-sha256"]


def matching_2g(bench):
    warn("all-matching pass and kestrel-publish over 2 GiB in 1,000 files")
    bench.warm("mixed")
    folder = bench.data / "mixed"
    files = bench.lists / "mixed.files"
    ours = bench.command("pass2g", bench.sync_pass("mixed", folder), cwd=folder)
    publish = bench.command("publish2g", [bench.program("kestrel-publish"), str(folder),
                                          f"{bench.url}/mixed", "-o", "/dev/null"], cwd=folder)
    openssl_each = bench.command("pass2g_openssl_each", cwd=folder, slow=True,
                                 shell=each_file("openssl dgst -sha256", files))
    sha256sum_each = bench.command("pass2g_sha256sum_each", shell=each_file("sha256sum", files),
                                   cwd=folder, slow=True)
    openssl_one = bench.command("pass2g_openssl_one", all_in_one(files), cwd=folder)
    bench.rounds(bench.runs, 200, ours, publish, openssl_each, sha256sum_each, openssl_one)
    what = "all-matching pass, 2 GiB / 1,000 files"
    published = "kestrel-publish, 2 GiB / 1,000 files"
    return [
        Row(what, ours, openssl_each, "openssl per file, one after another", "≤ 0.60", 0.60),
        Row(what, ours, sha256sum_each, "sha256sum per file, one after another"),
        Row(what, ours, openssl_one, "openssl, all files in one process"),
        Row(published, publish, openssl_each, "openssl per file, one after another", "≤ 0.60",
            0.60),
        Row(published, publish, openssl_one, "openssl, all files in one process"),
    ]


def matching_20k(bench):
    warn("all-matching pass over 20,000 files of 4 KiB (the one-after-another peers on every "
         "100th file, scaled)")
    bench.warm("small")
    folder = bench.data / "small"
    sample = bench.lists / "small-sample.files"
    scale = len(bench.files("small")) // len(sample.read_text().splitlines())
    ours = bench.command("pass20k", bench.sync_pass("small", folder), cwd=folder)
    openssl_one = bench.command("pass20k_openssl_one", all_in_one(bench.lists / "small.files"),
                                cwd=folder)
    openssl_each = bench.command("pass20k_openssl_each", cwd=folder, slow=True,
                                 shell=each_file("openssl dgst -sha256", sample))
    sha256sum_each = bench.command("pass20k_sha256sum_each", shell=each_file("sha256sum", sample),
                                   cwd=folder, slow=True)
    bench.rounds(bench.runs, 90, ours, openssl_one, openssl_each, sha256sum_each)
    what = "all-matching pass, 20,000 × 4 KiB"
    return [
        Row(what, ours, openssl_one, "openssl, all files in one process", "≤ 1.00", 1.00),
        Row(what, ours, openssl_each, "openssl per file, one after another ¹", scale=scale),
        Row(what, ours, sha256sum_each, "sha256sum per file, one after another ¹", scale=scale),
    ]


def downloading(bench):
    warn("a pass that downloads the 2 GiB folder")
    folder = bench.work / "dl"

    def fresh():
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()

    fresh()
    ours = bench.command("download2g", bench.sync_pass("mixed", folder), cwd=folder, prepare=fresh)
    curl = bench.command(
        "download2g_curl", cwd=folder, prepare=fresh,
        shell=f"curl -s --fail --create-dirs -K '{bench.lists / 'mixed.curl'}' && "
              + " ".join(f"'{word}'" for word in all_in_one(bench.lists / "mixed.files")))
    bench.rounds(bench.runs, 150, ours, curl)
    shutil.rmtree(folder, ignore_errors=True)
    return [Row("downloading pass, 2 GiB / 1,000 files", ours, curl,
                "curl into files, then openssl", "≤ 1.11 (≥ 0.9 × throughput)", 1.11)]


def signed_lists(bench):
    """The same passes with the list signed (with the tests' key) and not. The empty list
    leaves only what the key adds: the signature's request, its check and the state file."""
    warn("signed lists: the 20,000-file pass and a pass over an empty list, signed and not")
    keys = ROOT / "tests" / "support" / "keys"
    public_key = (keys / "publisher.pub").read_text().splitlines()[1]
    empty = bench.work / "empty"
    empty.mkdir()
    for set_name, folder in (("small-signed", bench.data / "small"), ("empty", empty)):
        run([bench.program("kestrel-publish"), str(folder), f"{bench.url}/{set_name}", "-o",
             str(bench.data / f"{set_name}.json"), "--sign", str(keys / "publisher.key"),
             "--list-path", urllib.parse.urlsplit(f"{bench.url}/{set_name}.json").path],
            "kestrel-publish --sign")
    # The product's kestrel-sync keeps its state in the user's state folder: the run's own.
    os.environ["XDG_STATE_HOME"] = str(bench.work / "state")
    folder = bench.data / "small"
    signed = ["--public-key", public_key]
    pass_signed = bench.command("pass20k_signed", bench.sync_pass("small-signed", folder) + signed,
                                cwd=folder)
    pass_unsigned = bench.command("pass20k_unsigned", bench.sync_pass("small", folder), cwd=folder)
    empty_signed = bench.command("empty_signed", bench.sync_pass("empty", empty) + signed,
                                 cwd=empty)
    empty_unsigned = bench.command("empty_unsigned", bench.sync_pass("empty", empty), cwd=empty)
    bench.rounds(bench.runs + 2, 90, pass_signed, pass_unsigned, empty_signed, empty_unsigned)
    return [
        Row("all-matching pass, 20,000 × 4 KiB, signed list", pass_signed, pass_unsigned,
            "the same, unsigned"),
        Row("pass over an empty signed list (the signature's request, check and state file)",
            empty_signed, empty_unsigned, "the same, unsigned"),
    ]


# How late the far server answers every request: a server across a continent.
FAR_DELAY = 0.025


def far_first_install(bench):
    warn(f"a first install of 1,000 × 64 KiB from a server answering {FAR_DELAY * 1000:.0f} ms "
         "late")
    far = PatchServer(bench.data, bench.work / "nginx-far", delay=FAR_DELAY, access_log=False)
    try:
        far.start()
        listed = publish_list(bench, "k64", far.url, "k64-far")
        curl_config = bench.lists / "k64-far.curl"
        curl_config.write_text("".join(f'url = "{far.url}/k64/{n}"\noutput = "{n}"\n'
                                       for n in bench.files("k64")))
        folder = bench.work / "far"

        def fresh():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()

        fresh()
        sync = [bench.program("kestrel-sync"), "--list", listed, "--dir", str(folder)]
        ours = bench.command("far64k", sync, cwd=folder, prepare=fresh)
        one = bench.command("far64k_one", sync + ["--connections", "1"], cwd=folder,
                            prepare=fresh, slow=True)
        curl_one = bench.command("far64k_curl_one", cwd=folder, prepare=fresh, slow=True,
                                 argv=["curl", "-s", "--fail", "--create-dirs", "-K",
                                       str(curl_config)])
        curl_six = bench.command("far64k_curl_six", cwd=folder, prepare=fresh,
                                 argv=["curl", "-s", "--fail", "--create-dirs", "--parallel",
                                       "--parallel-max", "6", "-K", str(curl_config)])
        bench.rounds(bench.runs, 120, ours, one, curl_one, curl_six)
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        far.stop()
    what = f"first install, 1,000 × 64 KiB, answers {FAR_DELAY * 1000:.0f} ms late"
    return [
        Row(what, ours, one, "kestrel-sync --connections 1 (one at a time)", "≤ 0.15", 0.15),
        Row(what, ours, curl_six, "curl --parallel --parallel-max 6", "≤ 1.00", 1.00),
        Row(what, ours, curl_one, "curl one file after another"),
    ]


# Python's own web server: HTTP/1.0, so every answer closes its connection and every file
# costs a new one, and a listen backlog of 5, the smallest queue of connections a server is
# likely to have.
SMALL_SERVER_FILES = 400


def first_files_list(bench, url, list_name, count=SMALL_SERVER_FILES):
    """The list of the first count files of the 64 KiB set, its URLs on the server at url,
    served beside the set as list_name.json: its URL on that server, and its entries."""
    listed = publish_list(bench, "k64", url, list_name)
    path = bench.data / f"{list_name}.json"
    files = json.loads(path.read_text())["files"][:count]
    path.write_text(json.dumps({"files": files}, indent=2) + "\n")
    return listed, files


def small_server(bench):
    warn(f"a first install of {SMALL_SERVER_FILES} × 64 KiB from Python's http.server, and from "
         "nginx")
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory",
         str(bench.data)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, preexec_fn=ends_with_us())
    try:
        deadline = time.monotonic() + 20
        while not answers(port):
            if server.poll() is not None or time.monotonic() > deadline:
                raise Failure("Python's http.server did not start")
            time.sleep(0.1)
        python_list, files = first_files_list(bench, f"http://127.0.0.1:{port}", "k64-python")
        nginx_list, _ = first_files_list(bench, bench.url, "k64-nginx")
        curl_config = bench.lists / "k64-python.curl"
        curl_config.write_text("".join(f'url = "{f["url"]}"\noutput = "{f["path"]}"\n'
                                       for f in files))
        folder = bench.work / "small-server"

        def fresh():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()

        def sync(listed, *more):
            return [bench.program("kestrel-sync"), "--list", listed, "--dir", str(folder), *more]

        fresh()
        ours = bench.command("py64k", sync(python_list), cwd=folder, prepare=fresh)
        one = bench.command("py64k_one", sync(python_list, "--connections", "1"), cwd=folder,
                            prepare=fresh)
        curl = bench.command("py64k_curl", cwd=folder, prepare=fresh,
                             argv=["curl", "-s", "--fail", "--create-dirs", "--parallel",
                                   "--parallel-max", "8", "-K", str(curl_config)])
        nginx = bench.command("nginx64k", sync(nginx_list), cwd=folder, prepare=fresh)
        nginx_one = bench.command("nginx64k_one", sync(nginx_list, "--connections", "1"),
                                  cwd=folder, prepare=fresh)
        bench.rounds(bench.runs + 2, 90, ours, one, curl, nginx, nginx_one)
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        stop_process(server)
    what = f"first install, {SMALL_SERVER_FILES} × 64 KiB from Python's http.server"
    return [
        Row(what, ours, one, "kestrel-sync --connections 1 (one at a time)", "≤ 1.00", 1.00),
        Row(what, ours, curl, "curl --parallel --parallel-max 8", "≤ 1.00", 1.00),
        Row(f"first install, {SMALL_SERVER_FILES} × 64 KiB from nginx", nginx, nginx_one,
            "kestrel-sync --connections 1 (one at a time)"),
    ]


# What the pass asks of the file system for each file it downloads, counted with strace: every
# call that names a path (open, stat, unlink, rename, mkdir, ...), less those of a pass over an
# empty list (the program's start, the list, the folder lock), over the number of files.
FILE_OPERATION_FILES = 400
TRACE_LINE = re.compile(r"^\d+\s+(\w+)\((.*)$")


STAGED_NAME = re.compile(r"^\.(.*)\.(kestrel-part|kestrel-resume|\d+\.kestrel-old)$")


def path_calls(trace, files=()):
    """The calls in an strace -f log that name a path, by system call: a call on an open file
    written as one on the empty path (glibc's fstat is fstatat(fd, "", AT_EMPTY_PATH)) names
    none. With files (listed paths), only the calls that name one of them or a name staged
    beside it (part, note, copy set aside): what the pass does for each file, without its
    folders."""
    names = {os.path.normpath(f) for f in files}
    counts = {}
    for line in Path(trace).read_text("utf-8", "replace").splitlines():
        found = TRACE_LINE.match(line)
        if not found or "resumed>" in line:
            continue
        name, arguments = found.groups()
        path = re.search(r'"((?:[^"\\]|\\.)*)"', arguments)
        if not path or path.group(1) == "":
            continue
        if names:
            folder, base = os.path.split(os.path.normpath(path.group(1)))
            staged = STAGED_NAME.match(base)
            if os.path.join(folder, staged.group(1) if staged else base) not in names:
                continue
        counts[name] = counts.get(name, 0) + 1
    return counts


def traced_calls(bench, argv, cwd, trace):
    call([tool("strace", "strace"), "-f", "-qq", "-e", "trace=%file", "-o", str(trace), *argv],
         "kestrel-sync under strace", cwd=cwd, stdout=subprocess.DEVNULL)
    return path_calls(trace)


def sum_of(counts):
    return sum(counts.values())


@dataclass
class CountRow:
    """File-system calls that name a path, per file, for our pass and a peer's (one figure of
    each per run); the target, when there is one, is on `own`: the calls that name the file's
    own names."""

    what: str
    ours: list
    peer: list
    peer_label: str
    note: str
    own: list = None
    limit: float = None

    def markdown(self):
        ours, peer = Summary.of(self.ours), Summary.of(self.peer)
        target = ""
        if self.limit is not None:
            own = Summary.of(self.own)
            met = "met" if own.median <= self.limit else "**missed**"
            target = (f"≤ {self.limit:g} per file naming the file's own names: "
                      f"{own.median:.2f}, {met}")
        return (f"| {self.what} ({ours.count} runs) | {ours.median:.2f} per file "
                f"({ours.low:.2f}–{ours.high:.2f}; {self.note}) | {self.peer_label} | "
                f"{peer.median:.2f} per file ({peer.low:.2f}–{peer.high:.2f}) | "
                f"**{ours.median / peer.median:.2f}** | {target} |")


def file_operations(bench):
    n = FILE_OPERATION_FILES
    warn(f"file operations per downloaded file: a first install of {n} × 64 KiB under strace")
    listed, entries = first_files_list(bench, bench.url, "k64-ops", n)
    paths = [entry["path"] for entry in entries]
    empty = bench.data / "ops-empty.json"
    empty.write_text('{"files": []}\n')
    folder = bench.work / "ops"
    traces = bench.work / "traces"
    traces.mkdir(exist_ok=True)

    def sync(list_url):
        return [bench.program("kestrel-sync"), "--list", list_url, "--dir", str(folder)]

    downloaded, own, current, totals = [], [], [], {}
    for r in range(max(3, bench.runs)):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        base = sum_of(traced_calls(bench, sync(f"{bench.url}/ops-empty.json"), folder,
                                   traces / "empty"))
        install = traced_calls(bench, sync(listed), folder, traces / "install")
        own.append(sum_of(path_calls(traces / "install", paths)) / n)
        again = traced_calls(bench, sync(listed), folder, traces / "current")
        downloaded.append((sum_of(install) - base) / n)
        current.append((sum_of(again) - base) / n)
        for name, count in install.items():
            totals.setdefault(name, []).append(count)
        print(".", end="", file=sys.stderr, flush=True)
    print(f" {len(downloaded)} rounds", file=sys.stderr, flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    # The whole install pass, start included, by system call (medians over the runs).
    breakdown = ", ".join(f"{name} {Summary.of(counts).median:.0f}" for name, counts in
                          sorted(totals.items(), key=lambda item: -Summary.of(item[1]).median))
    folders = len({os.path.dirname(p) for p in paths})
    return [CountRow(f"file operations per downloaded file, first install of {n} × 64 KiB in "
                     f"{folders} folders (strace -f, calls that name a path, less an empty list's "
                     "pass)", downloaded, current, "the all-current pass after it",
                     f"the file's own names {Summary.of(own).median:.2f}; whole pass: "
                     f"{breakdown}", own, 4)]


# A real game's data: Debian's supertuxkart-data, thousands of small files (textures, models,
# sounds, tracks) in hundreds of folders. The package is fetched once with apt-get download into
# the data folder (outside the checkout) and unpacked with dpkg-deb -x. Its links into other
# packages' files (fonts) lead nowhere here, and kestrel-publish refuses those: they are left
# out.
REAL_GAME_PACKAGE = "supertuxkart-data"
REAL_GAME_FOLDER = "usr/share/games/supertuxkart"
REAL_GAME_MARKER = ".stk-1"


def real_game_data(data):
    """The game's folder, unpacked in data/stk; None, saying why, when the package cannot be
    had here."""
    folder = data / "stk"
    if (data / REAL_GAME_MARKER).is_file():
        return folder
    debs = data / "debs"
    debs.mkdir(exist_ok=True)
    packages = sorted(debs.glob(f"{REAL_GAME_PACKAGE}_*.deb"))
    if not packages:
        if not shutil.which("apt-get"):
            warn(f"skipped: no {REAL_GAME_PACKAGE} in {debs} and no apt-get to fetch it")
            return None
        warn(f"fetching {REAL_GAME_PACKAGE} into {debs} (once)")
        fetched = subprocess.run(["apt-get", "download", REAL_GAME_PACKAGE], cwd=debs,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        packages = sorted(debs.glob(f"{REAL_GAME_PACKAGE}_*.deb"))
        if fetched.returncode != 0 or not packages:
            said = fetched.stderr.decode("utf-8", "replace").strip().splitlines()
            warn(f"skipped: apt-get download {REAL_GAME_PACKAGE} failed (status "
                 f"{fetched.returncode}){': ' + said[-1] if said else ''}")
            return None
    if not shutil.which("dpkg-deb"):
        warn(f"skipped: no dpkg-deb to unpack {packages[-1].name}")
        return None
    warn(f"unpacking {packages[-1].name} into {folder} (once)")
    unpacked = data / "stk-unpacked"
    for made in (unpacked, folder):
        shutil.rmtree(made, ignore_errors=True)
    call(["dpkg-deb", "-x", str(packages[-1]), str(unpacked)], "dpkg-deb -x")
    (unpacked / REAL_GAME_FOLDER).rename(folder)
    shutil.rmtree(unpacked)
    for path in list(folder.rglob("*")):
        if path.is_symlink() and not path.exists():
            path.unlink()
    call(["chmod", "-R", "a+rX", str(folder)])
    (data / REAL_GAME_MARKER).touch()
    return folder


def real_game(bench):
    warn(f"a first install of a real game's data ({REAL_GAME_PACKAGE}), the Linux build and the "
         "Windows build under Wine, and the all-current pass over it")
    game = real_game_data(bench.data)
    if not game:
        return []
    listed = publish_list(bench, "stk", bench.url, "stk")
    entries = json.loads((bench.data / "stk.json").read_text())["files"]
    mib = sum(path.stat().st_size for path in game.rglob("*") if path.is_file()) / 1048576
    curl_config = bench.lists / "stk.curl"
    curl_config.write_text("".join(f'url = "{e["url"]}"\noutput = "{e["path"]}"\n'
                                   for e in entries))
    paths = bench.lists / "stk.files"
    paths.write_text("".join(f'{e["path"]}\n' for e in entries))
    install = bench.work / "stk-install"
    current = bench.work / "stk-current"

    def fresh():
        shutil.rmtree(install, ignore_errors=True)
        install.mkdir()

    def sync(folder):
        return [bench.program("kestrel-sync"), "--list", listed, "--dir", str(folder)]

    fresh()
    current.mkdir()
    run(sync(current), "kestrel-sync (the folder the all-current passes go over)")
    first = bench.command("stk_first", sync(install), cwd=install, prepare=fresh)
    again = bench.command("stk_current", sync(current), cwd=current)
    curl = bench.command(
        "stk_first_curl", cwd=install, prepare=fresh,
        shell=f"curl -s --fail --create-dirs --parallel --parallel-max 8 -K '{curl_config}' && "
              + " ".join(f"'{word}'" for word in all_in_one(paths)))
    openssl = bench.command("stk_current_openssl", all_in_one(paths), cwd=current)
    windows = bench.windows_program("kestrel-sync.exe")
    wine = []
    if windows and shutil.which("wine"):
        wine_env = WineEnv().use()
        wine_env.keep_server()  # a server started by each run would be timed too

        def wine_sync(folder):
            return ["wine", windows, "--list", listed, "--dir", wine_env.windows_path(folder)]

        wine = [bench.command("stk_first_wine", wine_sync(install), cwd=install, prepare=fresh),
                bench.command("stk_current_wine", wine_sync(current), cwd=current)]
    else:
        warn("no Windows build of kestrel-sync (build/windows) or no wine: the Linux build only")
    bench.rounds(bench.runs, 300, first, again, curl, openssl, *wine)
    # Files that share a content are fetched once: what one first install fetched, by its end
    # line, beside the listed sizes and those of the distinct contents.
    fresh()
    said = subprocess.run(sync(install), cwd=install, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE).stderr.decode("utf-8", "replace")
    fetched = re.search(r"fetched .* \((\d+) bytes\) for", said)
    distinct = {(e["sha256"], e["size"]) for e in entries}
    for made in (install, current):
        shutil.rmtree(made, ignore_errors=True)
    what = (f"first install, {REAL_GAME_PACKAGE} ({len(entries):,} files, {mib:,.0f} MiB), "
            "8 connections")
    passed = f"all-current pass, {REAL_GAME_PACKAGE} ({len(entries):,} files)"
    rows = [Row(what, first, curl, "curl --parallel-max 8 into files, then openssl"),
            Row(passed, again, openssl, "openssl, all files in one process")]
    if fetched:
        rows.append(SameContentRow(f"{what}, {len(distinct):,} distinct contents",
                                   int(fetched.group(1)), sum(e["size"] for e in entries),
                                   sum(size for _, size in distinct)))
    if wine:
        rows += [Row(f"{what}, the Windows build under Wine", wine[0], first, "the Linux build",
                     "≤ 1.50", 1.50),
                 Row(f"{passed}, the Windows build under Wine", wine[1], again,
                     "the Linux build")]
    return rows


def staging_steps(bench):
    """What a first install does to the disk for each file, alone (kestrel-staging-steps): the
    missing file's open, the hidden part's creation, a write of 4 KiB and its placing, for 5,200
    files in 8 folders of 650 (the real game's count and its largest folder), the Windows build
    under Wine beside the Linux build. No server, thread or digest: what is left is the
    system's cost of these operations, which under Wine are round trips to its server and,
    for every new name, a reading of the whole folder."""
    warn("a first install's file operations alone, the Windows build under Wine beside the "
         "Linux build")
    linux = bench.program("kestrel-staging-steps")
    windows = bench.windows_program("kestrel-staging-steps.exe")
    if not Path(linux).is_file() or not windows or not shutil.which("wine"):
        warn("skipped: no kestrel-staging-steps in both builds, or no wine")
        return []
    folder = bench.work / "staging-steps"
    folder.mkdir()

    def fresh():
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()

    wine_env = WineEnv().use()
    wine_env.keep_server()
    steps = ["8", "650", "4096"]
    wine = bench.command("steps_wine", ["wine", windows, wine_env.windows_path(folder), *steps],
                         cwd=folder, prepare=fresh)
    native = bench.command("steps_linux", [linux, str(folder), *steps], cwd=folder,
                           prepare=fresh)
    bench.rounds(bench.runs, 120, wine, native)
    shutil.rmtree(folder, ignore_errors=True)
    return [Row("a first install's file operations alone (kestrel-staging-steps: 5,200 files of "
                "4 KiB, 650 a folder: the missing file opened, the part created, written and "
                "placed), the Windows build under Wine", wine, native, "the Linux build")]


@dataclass
class SameContentRow:
    """What a first install fetched (kestrel-sync's own count) against the listed files' sizes:
    each distinct content once is the target."""

    what: str
    fetched: int
    listed: int
    distinct: int

    def markdown(self):
        met = "met" if self.fetched <= self.distinct else "**missed**"
        return (f"| bytes fetched, {self.what} | {self.fetched / 2**20:.1f} MiB | every listed "
                f"file | {self.listed / 2**20:.1f} MiB | **{self.fetched / self.listed:.3f}** | "
                f"each content once, {self.distinct / 2**20:.1f} MiB: {met} |")


@dataclass
class ResumeRow:
    """The bytes a pass fetched to finish a download that an earlier pass left cut off, beside
    the bytes that were missing (one figure of each per run)."""

    fetched: list
    missing: list
    whole: int

    def markdown(self):
        fetched, missing = Summary.of(self.fetched), Summary.of(self.missing)
        ratio = Summary.of(ratios(self.fetched, self.missing))
        met = "met" if ratio.median <= 1.15 else "**missed**"
        return (f"| 1 GiB download cut at 90 %, then resumed: bytes the next pass fetched "
                f"({fetched.count} runs) | {mib(fetched, 1)} | the missing tenth | "
                f"{mib(missing, 1)} | **{ratio.median:.3f}** ({ratio.low:.3f}–"
                f"{ratio.high:.3f}) | ≤ 1.15 (before: the whole file again, "
                f"{self.whole / missing.median:.1f} ×), {met} |")


def resumed_download(bench):
    """kestrel-sync downloads the 1 GiB file, at a capped rate so that the cut falls where it
    should, and is killed once its part holds 90 % (a window closed, a machine switched off);
    the next pass finishes the file. nginx's access log tells what that pass was sent."""
    warn("a 1 GiB download cut at 90 %, then resumed")
    server = PatchServer(bench.data, bench.work / "nginx-logged")
    folder = bench.work / "resume"
    whole = (bench.data / "big" / "one.bin").stat().st_size
    fetched, missing = [], []
    try:
        server.start()
        listed = publish_list(bench, "big", server.url, "big-logged")
        sync = [bench.program("kestrel-sync"), "--list", listed, "--dir", str(folder)]
        part = folder / ".one.bin.kestrel-part"
        for _ in range(3):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            cut = subprocess.Popen(sync + ["--limit-rate", "200M"], cwd=folder,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while cut.poll() is None:
                if part.is_file() and part.stat().st_size >= whole * 9 // 10:
                    cut.kill()
                    break
                time.sleep(0.005)
            cut.wait()
            if not part.is_file():
                raise Failure("the cut pass left no part behind")
            missing.append(whole - part.stat().st_size)
            # nginx logs the cut request once it sees the connection gone: that line is the
            # cut pass's, not the next one's.
            deadline = time.monotonic() + 30
            while (body_bytes_sent(server.access_log_path, "/big/one.bin") == 0
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            server.access_log_path.write_text("")
            run(sync, "kestrel-sync finishing the cut download")
            fetched.append(body_bytes_sent(server.access_log_path, "/big/one.bin"))
            print(".", end="", file=sys.stderr, flush=True)
        print(" 3 rounds", file=sys.stderr, flush=True)
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return [ResumeRow(fetched, missing, whole)]


def body_bytes_sent(access_log, path):
    """The body bytes nginx sent for path, over every request its access log holds (the
    combined format: ... "GET /path HTTP/1.1" status bytes ...)."""
    total = 0
    for line in access_log.read_text("utf-8", "replace").splitlines():
        found = re.search(r'"[A-Z]+ (\S+) [^"]*" \d{3} (\d+)', line)
        if found and found.group(1) == path:
            total += int(found.group(2))
    return total


@dataclass
class MemoryRow:
    """Peak resident memory of one download beside another's (KiB, one figure per run)."""

    small: list
    large: list

    def markdown(self):
        small, large = Summary.of(self.small), Summary.of(self.large)
        gap = (large.median - small.median) / 1024
        met = "met" if abs(gap) <= 4 else "**missed**"
        return (f"| peak resident memory, kestrel-sync downloading a 64 MiB file "
                f"({small.count} runs) | {mib(small)} | the same, a 1 GiB file | {mib(large)} | "
                f"{gap:+.1f} MiB | within a few MiB (4), {met} |")


def mib(summary, unit=1024):
    """A summary of figures in KiB (or of unit bytes each) in MiB."""
    scale = (1 << 20) / unit
    return (f"{summary.median / scale:.1f} MiB ({summary.low / scale:.1f}–"
            f"{summary.high / scale:.1f})")


def peak_memory(bench):
    """GNU time's maximum resident set size of kestrel-sync: time starts it from a process of
    its own, whose few pages are what the figure starts from (a child of this Python process
    would count Python's pages too)."""
    warn("peak resident memory of kestrel-sync downloading 64 MiB and 1 GiB")
    gnu_time = tool("time", "time")
    folder = bench.work / "rss"
    figure = bench.work / "times" / "rss"
    peaks = {}
    for set_name in ("mid", "big"):
        peaks[set_name] = []
        for _ in range(3):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            run([gnu_time, "-f", "%M", "-o", str(figure),
                 *bench.sync_pass(set_name, folder)], f"kestrel-sync downloading {set_name}")
            peaks[set_name].append(int(figure.read_text().split()[-1]))  # KiB
    shutil.rmtree(folder, ignore_errors=True)
    return [MemoryRow(peaks["mid"], peaks["big"])]


# --- publishing with deltas --------------------------------------------------------------------


@dataclass
class SpeedRow:
    """A micro-benchmark's speed beside another's (bytes a second, one figure per repetition);
    target: the least factor by which ours must be faster."""

    what: str
    ours: list
    peer: list
    peer_label: str
    target: float

    def markdown(self):
        ours, peer = Summary.of(self.ours), Summary.of(self.peer)
        ratio = Summary.of([a / b for a, b in zip(self.ours, self.peer)])
        met = "met" if ratio.median >= self.target else "**missed**"
        return (f"| {self.what} ({ours.count} repetitions) | {rate(ours)} | {self.peer_label} | "
                f"{rate(peer)} | **{ratio.median:.2f} × as fast** ({ratio.low:.2f}–"
                f"{ratio.high:.2f}) | ≥ {self.target:.0f} × as fast, {met} |")


def rate(summary):
    return (f"{summary.median / 1e9:.2f} GB/s ({summary.low / 1e9:.2f}–"
            f"{summary.high / 1e9:.2f})")


def benchmark_speeds(bench, *names):
    """Each named micro-benchmark's bytes a second, one figure per repetition."""
    program = bench.bin / "kestrel_bench"
    if not program.is_file():
        raise Failure(f"{program} is missing")
    result = subprocess.run(
        [str(program), "--benchmark_filter=^(" + "|".join(re.escape(n) for n in names) + ")$",
         "--benchmark_min_time=0.3", f"--benchmark_repetitions={max(bench.runs, 3)}",
         "--benchmark_format=json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    speeds = {name: [] for name in names}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("run_type") == "iteration" and entry["run_name"] in speeds:
            speeds[entry["run_name"]].append(entry["bytes_per_second"])
    return [speeds[name] for name in names]


def publishing_deltas(bench):
    warn("publishing with deltas: the chunker beside SHA-256, and kestrel-publish --deltas")
    chunker, sha256 = benchmark_speeds(bench, "ChunkBoundaries", "SHA256InMemory/4194304")
    rows = [SpeedRow("chunk boundaries, 4 MiB in memory, one core", chunker, sha256,
                     "SHA-256 of the same (OpenSSL)", 3)]
    site = bench.work / "deltas-site"

    def fresh():
        shutil.rmtree(site, ignore_errors=True)

    for set_name, what in (("mixed", "2 GiB / 1,000 files"), ("big", "1 GiB, one file")):
        bench.warm(set_name)

        def publish(*more, set_name=set_name):
            return bench.command(
                f"publish_{set_name}{'_'.join(more)}",
                [bench.program("kestrel-publish"), str(bench.data / set_name),
                 f"{bench.url}/site", "-o", str(site / "filelist.json"), "--objects", *more],
                prepare=fresh)

        deltas, plain = publish("--deltas"), publish()
        bench.rounds(bench.runs, 200, deltas, plain)
        rows.append(Row(f"kestrel-publish --objects --deltas, {what} (objects written anew)",
                        deltas, plain, "without --deltas", "≤ 1.30", 1.30))
    fresh()

    # Publishing again what is published already (a release in which nothing changed), each
    # into a folder of its own: the objects are there, and so are the indexes the list names.
    def again(*more):
        folder = bench.work / f"deltas-again{'_'.join(more)}"
        argv = [bench.program("kestrel-publish"), str(bench.data / "mixed"), f"{bench.url}/site",
                "-o", str(folder / "filelist.json"), "--objects", *more]
        run(argv, "kestrel-publish")
        return bench.command(f"republish{'_'.join(more)}", argv)

    deltas, plain = again("--deltas"), again()
    bench.rounds(bench.runs, 100, deltas, plain)
    rows.append(Row("kestrel-publish --objects --deltas, 2 GiB / 1,000 files published before "
                    "(objects and indexes there)", deltas, plain, "without --deltas", "≤ 1.30",
                    1.30))
    for folder in bench.work.glob("deltas-again*"):
        shutil.rmtree(folder, ignore_errors=True)
    return rows


# --- delta updates -----------------------------------------------------------------------------


# zstd's patches as the publisher makes them; past the publisher's bound (128 MiB) a faster level
# with the largest window stands in: -19 takes more than minutes a GiB there.
ZSTD_PATCH = ("-19", "--long=27")
ZSTD_LARGE_PATCH = ("-3", "--long=31")
ZSTD_PATCH_BOUND = 128 << 20


def zstd_patch(old, new, out):
    """zstd --patch-from=OLD NEW: (the patch's bytes, seconds, the flags it was made with)."""
    large = max(Path(old).stat().st_size, Path(new).stat().st_size) > ZSTD_PATCH_BOUND
    flags = ZSTD_LARGE_PATCH if large else ZSTD_PATCH
    begun = time.perf_counter()
    run([tool("zstd", "zstd"), "-q", "-f", *flags, f"--patch-from={old}", str(new), "-o",
         str(out)], "zstd --patch-from")
    took = time.perf_counter() - begun
    size = Path(out).stat().st_size
    Path(out).unlink()
    return size, took, " ".join(flags)


@dataclass
class TextRow:
    """A line of the table whose cells are written out already."""

    cells: tuple

    def markdown(self):
        return "| " + " | ".join(self.cells) + " |"


DELTA_SIZE = 2 << 30
DELTA_REGIONS = 20


@dataclass
class DeltaBytesRow:
    """What a pass fetched (kestrel-sync's own count: the index and the ranges) and the
    requests it made besides the list, against the bytes that changed."""

    what: str
    fetched: list
    requests: list
    changed: int
    regions: int

    def markdown(self):
        fetched = Summary.of(self.fetched)
        requests = max(self.requests)
        share = fetched.median / self.changed
        met = share <= 2.2 and requests <= self.regions + 3
        return (f"| bytes fetched, {self.what} ({fetched.count} runs) | {mib(fetched, 1)}, "
                f"{requests} requests | bytes changed | {self.changed / 2**20:.1f} MiB | "
                f"**{share:.2f} ×**, {requests} requests | ≤ 2.20 ×, ≤ {self.regions + 3} "
                f"requests, {'met' if met else '**missed**'} |")


@dataclass
class DeltaMemoryRow:
    """Peak resident memory of a delta pass beside an all-current pass over the same file."""

    what: str
    delta: list
    current: list

    def markdown(self):
        delta, current = Summary.of(self.delta), Summary.of(self.current)
        gap = (delta.median - current.median) / 1024
        return (f"| peak resident memory, {self.what} ({delta.count} runs) | {mib(delta)} | an "
                f"all-current pass | {mib(current)} | {gap:+.1f} MiB | ≤ +64 MiB, "
                f"{'met' if gap <= 64 else '**missed**'} |")


def write_versions(old, overwritten, inserted, region, insertion):
    """OLD: random bytes; the next versions: DELTA_REGIONS scattered stretches of `region`
    bytes overwritten, and as many of `insertion` bytes inserted at the same places."""
    every = DELTA_SIZE // DELTA_REGIONS
    at = {every * i + every // 2 for i in range(DELTA_REGIONS)}
    block = 1 << 20
    with open(old, "wb") as o, open(overwritten, "wb") as w, open(inserted, "wb") as n:
        for offset in range(0, DELTA_SIZE, block):
            data = os.urandom(block)
            o.write(data)
            hit = next((a for a in at if offset <= a < offset + block), None)
            if hit is None:
                w.write(data)
                n.write(data)
                continue
            cut = hit - offset
            w.write(data[:cut] + os.urandom(region) + data[cut + region:])
            n.write(data[:cut] + os.urandom(insertion) + data[cut:])


LIMITED_RATE = "12M"  # kestrel-sync's --limit-rate: about a 100 Mbit/s line


def limited_rate_row(what, sync):
    """The delta pass and the whole file's at a line's rate: three delta passes, one whole
    (2 GiB at 12 MiB/s is three minutes)."""
    delta = [sync("filelist.json", True, "--limit-rate", LIMITED_RATE)[0] for _ in range(3)]
    print(".", end="", file=sys.stderr, flush=True)
    whole = sync("whole.json", True, "--limit-rate", LIMITED_RATE)[0]
    print(" at the limited rate", file=sys.stderr, flush=True)
    ours = Summary.of(delta)
    share = ours.median / whole
    return TextRow((
        f"delta pass, {what}, `--limit-rate {LIMITED_RATE}` (3 runs; the whole file once)",
        seconds(ours), "the whole file's pass at the same rate", f"{whole:.3f} s",
        f"**{share:.3f}**", f"≤ 0.10, {'met' if share <= 0.10 else '**missed**'}"))


def delta_updates(bench):
    """kestrel-sync taking a 2 GiB file to its next version by its chunk index, from nginx with
    a wire log: the bytes it fetched, its requests, its time beside the whole file's and an
    all-current pass's, and its peak memory."""
    warn(f"delta updates of a {DELTA_SIZE / 2**30:g} GiB file: {DELTA_REGIONS} regions "
         "overwritten, as many inserted")
    gnu_time = tool("time", "time")
    root = bench.work / "deltas"
    site, client = root / "site", root / "client"
    for folder in (site, client, root / "overwrite", root / "insert"):
        folder.mkdir(parents=True)
    region, insertion = 256 << 10, 257 << 10
    old = root / "old.bin"
    write_versions(old, root / "overwrite" / "data.pak", root / "insert" / "data.pak", region,
                   insertion)
    server = PatchServer(site, root / "nginx", access_log="wire")
    rows = []
    try:
        server.start()
        for case in ("overwrite", "insert"):
            base = f"{server.url}/{case}"
            listing = site / case / "filelist.json"
            run([bench.program("kestrel-publish"), str(root / case), base, "-o", str(listing),
                 "--objects", "--deltas"], "kestrel-publish --deltas")
            listed = json.loads(listing.read_text("utf-8"))
            for entry in listed["files"]:
                entry.pop("chunks", None)
                entry.pop("patches", None)
            (site / case / "whole.json").write_text(json.dumps(listed), "utf-8")
            figure = root / "rss"

            def sync(list_name, fresh, *more):
                if fresh:
                    shutil.copyfile(old, client / "data.pak")
                server.access_log_path.write_text("")
                begun = time.perf_counter()
                result = subprocess.run(
                    [gnu_time, "-f", "%M", "-o", str(figure), bench.program("kestrel-sync"),
                     "--list", f"{base}/{list_name}", "--dir", str(client), *more],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                took = time.perf_counter() - begun
                err = result.stderr.decode("utf-8", "replace")
                if result.returncode != 0:
                    raise Failure(f"kestrel-sync {list_name} failed: {err[-2000:]}")
                fetched = re.search(r"fetched .* \((\d+) bytes\) for", err)
                lines = server.access_log_path.read_text().splitlines()
                return (took, int(figure.read_text().split()[-1]),
                        int(fetched.group(1)) if fetched else 0,
                        sum(1 for line in lines if not line.split()[3].endswith(".json")))

            delta = bench.command(f"delta_{case}")
            whole = bench.command(f"whole_{case}")
            current = bench.command(f"current_{case}")
            fetched, requests, peaks, current_peaks = [], [], [], []
            for r in range(max(bench.runs, 3)):
                took, peak, got, asked = sync("filelist.json", True)
                delta.times.append(took)
                peaks.append(peak)
                fetched.append(got)
                requests.append(asked)
                took, peak, _, _ = sync("filelist.json", False)
                current.times.append(took)
                current_peaks.append(peak)
                if r < 3:
                    whole.times.append(sync("whole.json", True)[0])
                print(".", end="", file=sys.stderr, flush=True)
            print(f" {len(delta.times)} rounds", file=sys.stderr, flush=True)
            size = region if case == "overwrite" else insertion
            changed = DELTA_REGIONS * size
            what = (f"{DELTA_SIZE / 2**30:g} GiB, {DELTA_REGIONS} regions of {size >> 10} KiB "
                    f"{'overwritten' if case == 'overwrite' else 'inserted'}")
            rows.append(DeltaBytesRow(what, fetched, requests, changed, DELTA_REGIONS))
            got = Summary.of(fetched).median
            try:
                patched, zstd_seconds, flags = zstd_patch(old, root / case / "data.pak",
                                                          root / "zstd.patch")
                rows.append(TextRow((
                    f"bytes fetched, {what} ({len(fetched)} runs)", f"{got / 2**20:.1f} MiB",
                    f"`zstd {flags} --patch-from` (made in {zstd_seconds:.0f} s)",
                    f"{patched / 2**20:.1f} MiB", f"**{got / patched:.2f} ×**", "")))
            except Failure as refused:  # zstd's patches stop at 2 GB
                reason = str(refused).strip().splitlines()[-1]
                rows.append(TextRow((
                    f"bytes fetched, {what} ({len(fetched)} runs)", f"{got / 2**20:.1f} MiB",
                    f"`zstd {' '.join(ZSTD_LARGE_PATCH)} --patch-from`", f"none: {reason}",
                    "", "")))
            rows.append(Row(f"delta pass, {what}, loopback", delta, whole,
                            "the whole file's pass"))
            rows.append(Row(f"delta pass, {what}, loopback", delta, current,
                            "an all-current pass", "≤ 1.50", 1.50))
            rows.append(DeltaMemoryRow(f"delta pass, {what}", peaks, current_peaks))
            if case == "overwrite":
                rows.append(limited_rate_row(what, sync))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return rows


# --- delta updates between real releases -------------------------------------------------------

# Consecutive releases of real programs, fetched once into the data folder's releases/ (skipped
# with a message where they cannot be had): Debian's git from bookworm-security and then from
# bookworm (executables), and three releases of the npm registry's typescript (scripts).
RELEASES = (
    ("git", "deb", ("1:2.39.5-0+deb12u2", "1:2.39.5-0+deb12u3")),
    ("typescript", "npm", ("5.4.3", "5.4.4", "5.4.5")),
)
CHUNK_INDEX_HEADER = 80  # bytes before the chunks: magic, parameters, size, digest, count


def release_package(cache, name, kind, version):
    """The cached package of one release, fetched once; None where it cannot be had."""
    cache.mkdir(parents=True, exist_ok=True)
    if kind == "deb":
        found = cache / f"{name}_{version.replace(':', '%3a')}_amd64.deb"
        argv = ["apt-get", "download", f"{name}={version}"]
    else:
        found = cache / f"{name}-{version}.tgz"
        argv = ["npm", "pack", f"{name}@{version}", "--pack-destination", str(cache)]
    if not found.is_file():
        if not shutil.which(argv[0]):
            warn(f"skipping {name} {version}: {argv[0]} is missing (Debian's package "
                 f"{'apt' if kind == 'deb' else 'npm'} brings it)")
            return None
        result = subprocess.run(argv, cwd=cache, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0 or not found.is_file():
            warn(f"skipping {name} {version}: `{' '.join(argv)}` did not fetch it: "
                 + result.stdout.decode("utf-8", "replace").strip()[-300:])
            return None
    return found


def unpack_release(package, folder):
    """A release's files as a game folder holds them: links left out (a game folder has none)."""
    folder.mkdir(parents=True)
    if package.suffix == ".deb":
        call(["dpkg-deb", "-x", str(package), str(folder)])
    else:
        call(["tar", "-xzf", str(package), "-C", str(folder), "--strip-components=1"])
    for path in sorted(folder.rglob("*"), reverse=True):
        if path.is_symlink():
            path.unlink()
        elif path.is_dir() and not any(path.iterdir()):
            path.rmdir()


def tree_files(folder):
    return {str(p.relative_to(folder)): p for p in folder.rglob("*") if p.is_file()}


def same_file(a, b):
    return a.stat().st_size == b.stat().st_size and a.read_bytes() == b.read_bytes()


def zstd_patches(old, new, work):
    """`zstd -19 --long=27 --patch-from=OLD NEW` for every file that differs between two
    folders: (files that differ, their bytes, the patches' bytes, seconds). A file new in NEW
    counts its own size (there is nothing to patch from), a file only in OLD nothing."""
    before, after = tree_files(old), tree_files(new)
    files = updated = patched = 0
    took = 0.0
    patch = work / "zstd.patch"
    for name, path in sorted(after.items()):
        if name in before and same_file(before[name], path):
            continue
        files += 1
        updated += path.stat().st_size
        if name not in before:
            patched += path.stat().st_size
            continue
        size, seconds, _ = zstd_patch(before[name], path, patch)
        took += seconds
        patched += size
    return files, updated, patched, took


def chunk_digests(index):
    """The chunks of an encoded chunk index: (length, digest) each."""
    count = int.from_bytes(index[72:80], "little")
    return [(int.from_bytes(index[at:at + 4], "little"), index[at + 4:at + 36])
            for at in range(CHUNK_INDEX_HEADER, CHUNK_INDEX_HEADER + 36 * count, 36)]


def object_bytes(site, url):
    """The bytes of an object the server serves from the folder site."""
    return (site / urllib.parse.unquote(url_path(url)).lstrip("/")).read_bytes()


@dataclass
class ReleasePlan:
    """How one pass took each differing file to its new version, from nginx's wire log: by its
    patch, by its chunk plan (the index and ranges of the file's object), or whole; its
    requests, and how many of them asked again for something asked for before in the pass;
    and the files fetched whole although the list offered something smaller."""

    patch: int = 0
    chunks: int = 0
    whole: int = 0
    local: int = 0
    requests: int = 0
    repeated: int = 0
    whole_when_smaller: list = field(default_factory=list)

    def text(self):
        again = f", {self.repeated} of them asked before" if self.repeated else ""
        local = f", {self.local} copied from a file of the same content" if self.local else ""
        return (f"{self.patch} by patch, {self.chunks} by chunks, {self.whole} whole{local}; "
                f"{self.requests} requests{again}")


def url_path(url):
    return urllib.parse.urlsplit(url).path


def release_plan(log, site, listed, old_list):
    """Reads the wire log of one pass (status, bytes sent, request length, target per line)."""
    asked = {}
    plan = ReleasePlan()
    for line in log.read_text().splitlines():
        status, _, _, target = line.split()[:4]
        if target.endswith(".json"):
            continue
        plan.requests += 1
        plan.repeated += target in asked
        asked.setdefault(target, set()).add(status)
    old = {e["path"]: e for e in old_list["files"]}
    for entry in listed["files"]:
        before = old.get(entry["path"])
        if before is not None and before["sha256"] == entry["sha256"]:
            continue
        if any(url_path(p["url"]) in asked for p in entry.get("patches", [])):
            plan.patch += 1
            continue
        if "200" in asked.get(url_path(entry["url"]), ()):
            plan.whole += 1
        elif "chunks" in entry and url_path(entry["chunks"]["url"]) in asked:
            plan.chunks += 1
            continue
        else:
            plan.local += 1  # made from another file of the same content
            continue
        if before is None:
            continue
        offered = [p["size"] for p in entry.get("patches", []) if p["from"] == before["sha256"]]
        if "chunks" in entry and "chunks" in before:
            old_index = object_bytes(site, before["chunks"]["url"])
            have = {digest for _, digest in chunk_digests(old_index)}
            missing = sum(length for length, digest in
                          chunk_digests(object_bytes(site, entry["chunks"]["url"]))
                          if digest not in have)
            offered.append(entry["chunks"]["size"] + missing)
        if offered and min(offered) < entry["size"]:
            plan.whole_when_smaller.append(
                f"{entry['path']} ({min(offered)} of {entry['size']} bytes)")
    return plan


@dataclass
class ReleaseBytesRow:
    """What a pass fetched between two real releases against zstd's patches for the same
    files; the target: at most 1.25 × theirs plus 4 KiB a file."""

    what: str
    fetched: int
    plan: ReleasePlan
    files: int
    updated: int
    patched: int
    zstd_seconds: float

    def markdown(self):
        limit = 1.25 * self.patched + 4096 * self.files
        met = "met" if self.fetched <= limit else "**missed**"
        return (f"| bytes fetched, {self.what}: {self.files} files differ, "
                f"{self.updated:,} bytes | {self.fetched:,} B ({self.plan.text()}) | "
                f"`zstd -19 --long=27 --patch-from` of each (made in {self.zstd_seconds:.1f} s) "
                f"| {self.patched:,} B | "
                f"**{self.fetched / self.patched:.2f} ×** | ≤ 1.25 × + 4 KiB a file "
                f"({limit:,.0f} B), {met} |")


@dataclass
class ReleaseWholeRow:
    """The same pass's bytes beside the whole-file update's; for a client releases behind,
    the target that no file came whole where its patch or chunk plan was smaller."""

    what: str
    fetched: int
    whole: int
    plan: ReleasePlan
    behind: bool

    def markdown(self):
        target = ""
        if self.behind:
            worse = self.plan.whole_when_smaller
            target = ("no file whole where a patch or the chunk plan is smaller, "
                      + ("met" if not worse else f"**missed**: {', '.join(worse[:5])}"))
        return (f"| bytes fetched, {self.what} | {self.fetched:,} B ({self.plan.text()}) | "
                f"the whole-file update | {self.whole:,} B | "
                f"**{self.fetched / self.whole:.4f}** | {target} |")


def release_deltas(bench):
    """Real releases published in turn with kestrel-publish --objects --deltas at one list, and
    a kestrel-sync pass from each earlier release's folder to the last: the bytes it fetched
    (its own count), how it took each file (nginx's wire log), beside the whole-file update
    and zstd's patches for the same files."""
    warn("delta updates between real releases (git from Debian, typescript from npm)")
    root = bench.work / "releases"
    site, client = root / "site", root / "client"
    client.mkdir(parents=True)
    server = PatchServer(site, root / "nginx", access_log="wire")
    rows = []
    try:
        server.start()
        for name, kind, versions in RELEASES:
            packages = [release_package(bench.data / "releases" / kind, name, kind, v)
                        for v in versions]
            if None in packages:
                continue
            folders = []
            for version, package in zip(versions, packages):
                folders.append(root / f"{name}-{version.replace(':', '_')}")
                unpack_release(package, folders[-1])
            listing = site / name / "filelist.json"
            listing.parent.mkdir(parents=True)
            lists = []
            for folder in folders:
                run([bench.program("kestrel-publish"), str(folder), f"{server.url}/{name}", "-o",
                     str(listing), "--objects", "--deltas"], "kestrel-publish --deltas")
                lists.append(json.loads(listing.read_text("utf-8")))
            rows += release_rows(bench, server, root, site, client, name, versions, folders,
                                 lists)
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return rows


def sync_pass(bench, server, list_url, folder, *more):
    """One kestrel-sync pass with nginx's wire log emptied first: its seconds, the bytes it
    says it fetched, and the requests nginx saw besides the list's."""
    server.access_log_path.write_text("")
    begun = time.perf_counter()
    result = subprocess.run([bench.program("kestrel-sync"), "--list", list_url, "--dir",
                             str(folder), *more],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - begun
    err = result.stderr.decode("utf-8", "replace")
    if result.returncode != 0:
        raise Failure(f"kestrel-sync {list_url} failed: {err[-2000:]}")
    fetched = re.search(r"fetched .* \((\d+) bytes\) for", err)
    requests = sum(1 for line in server.access_log_path.read_text().splitlines()
                   if not line.split()[3].endswith(".json"))
    return took, int(fetched.group(1)) if fetched else 0, requests


def release_rows(bench, server, root, site, client, name, versions, folders, lists):
    newest = lists[-1]
    stripped = json.loads(json.dumps(newest))
    for entry in stripped["files"]:
        entry.pop("chunks", None)
        entry.pop("patches", None)
    (site / name / "whole.json").write_text(json.dumps(stripped), "utf-8")
    base = f"{server.url}/{name}"
    rows = []
    for start in reversed(range(len(folders) - 1)):
        behind = len(folders) - 1 - start
        what = (f"{name} {versions[start]} → {versions[-1]}"
                + (f", {behind} releases behind" if behind > 1 else ""))
        files, updated, patched, zstd_seconds = zstd_patches(folders[start], folders[-1], root)

        def fresh(start=start):
            shutil.rmtree(client, ignore_errors=True)
            shutil.copytree(folders[start], client)

        delta = bench.command(f"release_delta_{name}_{start}")
        whole = bench.command(f"release_whole_{name}_{start}")
        fetched, whole_fetched, plan = [], [], None
        for r in range(max(bench.runs, 3)):
            both = ((delta, "filelist.json", fetched), (whole, "whole.json", whole_fetched))
            for command, list_name, got in (reversed(both) if r % 2 else both):
                fresh()
                took, count, _ = sync_pass(bench, server, f"{base}/{list_name}", client)
                command.times.append(took)
                got.append(count)
                if r == 0 and command is delta:
                    plan = release_plan(server.access_log_path, site, newest, lists[start])
                    theirs, ours = tree_files(folders[-1]), tree_files(client)
                    wrong = [n for n in theirs
                             if n not in ours or not same_file(theirs[n], ours[n])]
                    if wrong:
                        raise Failure(f"the delta pass {what} did not leave the new release: "
                                      f"{len(wrong)} files differ ({', '.join(wrong[:5])})")
            print(".", end="", file=sys.stderr, flush=True)
        print(f" {len(delta.times)} rounds; zstd made the patches in {zstd_seconds:.1f} s",
              file=sys.stderr, flush=True)
        got = Summary.of(fetched).median
        rows.append(ReleaseBytesRow(what, int(got), plan, files, updated, patched,
                                    zstd_seconds))
        rows.append(ReleaseWholeRow(what, int(got), int(Summary.of(whole_fetched).median), plan,
                                    behind > 1))
        rows.append(Row(f"delta pass, {what}, loopback", delta, whole, "the whole-file update"))
    shutil.rmtree(client, ignore_errors=True)
    return rows


# --- a small insertion near the start of a large file ------------------------------------------

INSERTION_AT, INSERTION = 4096, 100


def small_insertion(bench):
    """100 random bytes inserted 4 KiB into the 1 GiB file, published with its chunk index
    (a file past the patches' bound has none): what a pass from the old version fetches and
    asks for, beside the whole-file update and zstd's patch for the same pair."""
    warn(f"{INSERTION} bytes inserted {INSERTION_AT // 1024} KiB into a 1 GiB file")
    root = bench.work / "insertion"
    site, client, new = root / "site", root / "client", root / "new"
    for folder in (site, client, new):
        folder.mkdir(parents=True)
    old = bench.data / "big" / "one.bin"
    with open(old, "rb") as source, open(new / "one.bin", "wb") as out:
        out.write(source.read(INSERTION_AT))
        out.write(os.urandom(INSERTION))
        shutil.copyfileobj(source, out, 1 << 20)
    server = PatchServer(site, root / "nginx", access_log="wire")
    rows = []
    try:
        server.start()
        listing = site / "filelist.json"
        run([bench.program("kestrel-publish"), str(new), server.url, "-o", str(listing),
             "--objects", "--deltas"], "kestrel-publish --deltas")
        listed = json.loads(listing.read_text("utf-8"))
        index = listed["files"][0]["chunks"]["size"]
        for entry in listed["files"]:
            entry.pop("chunks", None)
            entry.pop("patches", None)
        (site / "whole.json").write_text(json.dumps(listed), "utf-8")
        patched, zstd_seconds, flags = zstd_patch(old, new / "one.bin", root / "zstd.patch")
        delta, whole = bench.command("insertion_delta"), bench.command("insertion_whole")
        fetched, requests, whole_fetched = [], [], []
        for r in range(max(bench.runs, 3)):
            for command in ((whole, delta) if r % 2 else (delta, whole)):
                shutil.copyfile(old, client / "one.bin")
                took, got, asked = sync_pass(
                    bench, server, f"{server.url}/"
                    + ("filelist.json" if command is delta else "whole.json"), client)
                command.times.append(took)
                (fetched if command is delta else whole_fetched).append(got)
                if command is delta:
                    requests.append(asked)
            print(".", end="", file=sys.stderr, flush=True)
        print(f" {len(delta.times)} rounds", file=sys.stderr, flush=True)
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
    got, most = Summary.of(fetched), max(requests)
    limit = (256 << 10) + index
    met = got.median <= limit and most <= 2
    what = f"{INSERTION} bytes inserted {INSERTION_AT // 1024} KiB into 1 GiB"
    ours = f"{got.median:,.0f} B (index {index:,} B), {most} requests besides the list"
    rows.append(TextRow((
        f"bytes fetched, {what} ({got.count} runs)", ours,
        f"`zstd {flags} --patch-from` (made in {zstd_seconds:.0f} s)", f"{patched:,} B",
        f"**{got.median / patched:.1f} ×**",
        f"≤ 256 KiB + the index ({limit:,} B), ≤ 2 requests, {'met' if met else '**missed**'}")))
    rows.append(TextRow((
        f"bytes fetched, {what} ({got.count} runs)", ours, "the whole-file update",
        f"{Summary.of(whole_fetched).median:,.0f} B",
        f"**{got.median / Summary.of(whole_fetched).median:.5f}**", "")))
    rows.append(Row(f"delta pass, {what}, loopback", delta, whole, "the whole-file update"))
    return rows


# --- the integrity monitor ---------------------------------------------------------------------

MONITOR_FILES = 2000
MONITOR_FILE_SIZE = (20 << 30) // MONITOR_FILES


def sparse_folder(folder, n=MONITOR_FILES, size=MONITOR_FILE_SIZE):
    """n sparse files of size bytes: they take no disk, and reading them costs the digest its
    full work (the holes read as zeros)."""
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(n):
        with open(folder / f"f{i:04}.bin", "wb") as f:
            f.truncate(size)


def sparse_list(url, n=MONITOR_FILES, size=MONITOR_FILE_SIZE):
    digest = hashlib.sha256(bytes(size)).hexdigest()
    entries = [{"name": f"f{i:04}.bin", "url": f"{url}/f{i:04}.bin", "path": f"f{i:04}.bin",
                "sha256": digest} for i in range(n)]
    return json.dumps({"files": entries}, indent=2) + "\n"


@dataclass
class Pass:
    """One line of kestrel-monitor-passes."""

    number: int
    minute: float  # on the planning clock, when it began
    wall: float
    cpu: float
    read: int
    downloads: int
    outcome: str

    @staticmethod
    def parse(line):
        number, minute, wall, cpu, read, downloads, outcome = line.split("\t", 6)
        return Pass(int(number), float(minute), float(wall), float(cpu), int(read),
                    int(downloads), outcome)


def monitor_passes(bench, *arguments):
    argv = [bench.program("kestrel-monitor-passes"), *arguments]
    passes = [Pass.parse(line) for line in run(argv, "kestrel-monitor-passes").splitlines()]
    failed = [p for p in passes if p.outcome != "ok"]
    if failed:
        raise Failure(f"monitor pass {failed[0].number} failed: {failed[0].outcome}")
    return passes


@dataclass
class Hourly:
    """CPU seconds and bytes read in an hour of steady-state passes, and per pass."""

    cpu: float
    read: float
    passes: list

    @staticmethod
    def of(passes, interval=60):
        """Scaled to an hour of the planning clock from the passes' own span (each pass is
        followed by the interval)."""
        span = sum(p.wall + interval for p in passes) / 3600
        return Hourly(sum(p.cpu for p in passes) / span, sum(p.read for p in passes) / span,
                      passes)

    def per_pass(self, key):
        return Summary.of([key(p) for p in self.passes])


def gib(value):
    return f"{value / (1 << 30):.2f} GiB"


@dataclass
class MonitorRow:
    what: str
    changed: str
    full: str
    ratio: str = ""
    target: str = ""

    def markdown(self):
        return (f"| {self.what} | {self.changed} | `full` | {self.full} | {self.ratio} "
                f"| {self.target} |")


def monitor(bench):
    """The integrity monitor's passes over 20 GiB in 2,000 sparse files, as the launcher runs
    them (kestrel-monitor-passes: one thread in background mode, passes planned a minute
    apart on a clock that runs ahead, so an hour of them takes a minute or two)."""
    warn("integrity-monitor passes over 20 GiB / 2,000 files, `full` and `changed`")
    served, game = bench.data / "monitor", bench.work / "monitor"
    sparse_folder(served)
    (bench.data / "monitor.json").write_text(sparse_list(f"{bench.url}/monitor"))
    list_url = f"{bench.url}/monitor.json"

    def passes(check, count, *more):
        shutil.rmtree(game, ignore_errors=True)
        sparse_folder(game)
        return monitor_passes(bench, "--list", list_url, "--dir", str(game), "--check", check,
                              "--passes", str(count), *more)

    full = Hourly.of(passes("full", 3))
    changed_run = passes("changed", 62)
    # the first pass digests everything; an hour of passes after it is the steady state
    first, steady = changed_run[0], changed_run[1:]
    steady = [p for p in steady if p.minute - steady[0].minute < 60]
    changed = Hourly.of(steady)
    change = ["--change", "f0100.bin", "--change-before", "2"]
    full_change = passes("full", 2, *change)[1]
    changed_change = passes("changed", 2, *change)[1]
    after_check = first_pass_after_check_run(bench, list_url, game)
    shutil.rmtree(game, ignore_errors=True)

    def cost(p):
        return f"{p.cpu:.2f} CPU s, {gib(p.read)} read"

    def found(p):
        repaired = "repaired by that pass" if p.downloads == 1 else "**not repaired**"
        return f"{cost(p)}; {repaired}"

    cpu_ratio = changed.cpu / full.cpu
    what = "monitor passes, 20 GiB / 2,000 files"

    def per_pass(h):
        return h.per_pass(lambda p: p.cpu)

    return [
        MonitorRow(f"{what}: CPU per hour, steady state ({len(steady)} and {len(full.passes)} "
                   "passes)",
                   f"{changed.cpu:.1f} s ({per_pass(changed).median:.2f} s a pass)",
                   f"{full.cpu:.0f} s ({per_pass(full).median:.1f} s a pass)",
                   f"**{cpu_ratio:.4f}**",
                   f"≤ 0.05, {'met' if cpu_ratio <= 0.05 else '**missed**'}"),
        MonitorRow(f"{what}: bytes read per hour, steady state", gib(changed.read),
                   gib(full.read), f"**{changed.read / full.read:.4f}**"),
        MonitorRow(f"{what}: a first pass with nothing remembered (no check run before it)",
                   cost(first), "(every pass is one)"),
        MonitorRow(f"{what}: the pass right after one file changed (same size, new time)",
                   found(changed_change), found(full_change), "",
                   "repaired within one interval, "
                   + ("met" if changed_change.downloads == full_change.downloads == 1
                      else "**missed**")),
        *after_check,
    ]


def first_pass_after_check_run(bench, list_url, game, runs=3):
    """The player's usual start: the check run finds every file current, and the monitor's
    first pass follows it (kestrel-monitor-passes --check-run yes: the check run at normal
    priority with digests ahead, then one monitor pass). In `changed` the check run's digests
    are what that pass goes on from; in `full` it is a full pass. Rounds alternate the two."""
    warn("the first monitor pass after a check run, `full` and `changed`")
    shutil.rmtree(game, ignore_errors=True)
    sparse_folder(game)
    # A player's files are older than the couple of seconds in which a stamp proves nothing.
    time.sleep(3)
    runs_of = {"changed": [], "full": []}
    for r in range(runs):
        for check in (("changed", "full") if r % 2 == 0 else ("full", "changed")):
            runs_of[check].append(monitor_passes(
                bench, "--list", list_url, "--dir", str(game), "--check", check, "--passes", "1",
                "--check-run", "yes"))
    first = {check: [run[1] for run in done] for check, done in runs_of.items()}
    check_runs = {check: [run[0] for run in done] for check, done in runs_of.items()}
    cpu_ratio = Summary.of([c.cpu / f.cpu for c, f in zip(first["changed"], first["full"])])

    def cost(passes):
        cpu = Summary.of([p.cpu for p in passes])
        read = Summary.of([p.read for p in passes])
        return f"{cpu.median:.2f} CPU s ({cpu.low:.2f}–{cpu.high:.2f}), {gib(read.median)} read"

    def check_cost(passes):
        wall = Summary.of([p.wall for p in passes])
        cpu = Summary.of([p.cpu for p in passes])
        return f"{seconds(wall)}, {cpu.median:.2f} CPU s"

    check_ratio = Summary.of([c.wall / f.wall
                              for c, f in zip(check_runs["changed"], check_runs["full"])])
    what = "monitor passes, 20 GiB / 2,000 files"
    met = "met" if cpu_ratio.median <= 0.05 else "**missed**"
    return [
        MonitorRow(f"{what}: the first pass after a check run that found every file current "
                   f"({runs} runs)", cost(first["changed"]), cost(first["full"]),
                   f"**{cpu_ratio.median:.4f}** ({cpu_ratio.low:.4f}–{cpu_ratio.high:.4f})",
                   f"≤ 0.05, {met}"),
        MonitorRow(f"{what}: that check run (digests ahead on the other cores), wall time "
                   f"({runs} runs)", check_cost(check_runs["changed"]),
                   check_cost(check_runs["full"]),
                   f"{check_ratio.median:.2f} ({check_ratio.low:.2f}–{check_ratio.high:.2f})"),
    ]


def monitor_list(bench):
    """The monitor's steady-state pass over 20,000 files of 4 KiB in `changed` (with its rolling
    share, and metadata alone: a share bound too long to take any file), and the list's bytes on
    the wire per pass (nginx's own count of what it sent and received for the list's requests),
    without and with the kept list."""
    warn("integrity-monitor passes over 20,000 files: time, and the list's bytes on the wire")
    server = PatchServer(bench.data, bench.work / "nginx-wire", access_log="wire").start()
    try:
        wire = {}
        timed = None
        for keep in ("no", "yes"):
            log = server.access_log_path
            log.write_text("")
            passes = monitor_passes(bench, "--list", f"{server.url}/small.json", "--dir",
                                    str(bench.data / "small"), "--check", "changed",
                                    "--passes", "6", "--keep-list", keep)
            requests = [line.split() for line in log.read_text().splitlines()
                        if line.endswith(" /small.json")]
            wire[keep] = Summary.of([int(sent) + int(received)
                                     for _, sent, received, _ in requests[1:]])
            timed = passes[1:]
        # a pass takes a tenth of a second: twenty of them outlast a neighbour's burst of work
        metadata = monitor_passes(bench, "--list", f"{server.url}/small.json", "--dir",
                                  str(bench.data / "small"), "--check", "changed", "--passes",
                                  "21", "--every-byte-within", "100000000")[1:]
    finally:
        server.stop()

    def row(what, passes, bound=None):
        walls = Summary.of([p.wall for p in passes])
        cpus = Summary.of([p.cpu for p in passes])
        target = ""
        if bound:
            target = f"< {bound} s, {'met' if walls.median < bound else '**missed**'}"
        return MonitorRow(f"{what} ({len(passes)} passes after the first)",
                          f"{seconds(walls)}, {cpus.median:.3f} CPU s", "", "", target)

    return [
        row("monitor pass over 20,000 × 4 KiB unchanged, `changed`, list kept, metadata alone",
            metadata, bound=0.1),
        row("the same with its rolling share (a thirtieth of the files digested)", timed),
        MonitorRow("the list's bytes on the wire per monitor pass, 20,000 entries from nginx "
                   "(request and answer, after the first pass)",
                   f"{wire['yes'].median:,.0f} B (list kept: 304)",
                   f"{wire['no'].median:,.0f} B (not kept: 200)",
                   f"**{wire['yes'].median / wire['no'].median:.5f}**"),
    ]


GROUPS = [hashing, matching_2g, matching_20k, signed_lists, downloading, far_first_install,
          small_server, file_operations, real_game, staging_steps, resumed_download,
          peak_memory, publishing_deltas, delta_updates, small_insertion, release_deltas, monitor,
          monitor_list]


# --- the run -----------------------------------------------------------------------------------


def build_programs():
    call(["bash", "scripts/build-deps", "linux"], cwd=ROOT, stdout=sys.stderr)
    warn("building the Release tree (build/linux-release)")
    tree = BuildTree(ROOT / "build" / "linux-release", "linux-release")
    tree.configure()
    tree.build("kestrel-sync", "kestrel-publish", "kestrel-hash", "kestrel-monitor-passes",
               "kestrel-staging-steps", "kestrel_bench", show=True)
    if shutil.which("x86_64-w64-mingw32-g++-posix"):
        warn("building the Windows build's kestrel-hash and kestrel-sync (build/windows), timed "
             "under Wine")
        windows = BuildTree(ROOT / "build" / "windows", "windows")
        if not windows.configured:
            windows.configure()
        windows.build("kestrel-hash", "kestrel-sync", "kestrel-staging-steps", show=True)
    return tree.bin


def publish_list(bench, set_name, url, list_name):
    """kestrel-publish's list of a set, its URLs on the server at url, served beside the set's
    folder as list_name.json; its URL on that server."""
    run([bench.program("kestrel-publish"), str(bench.data / set_name), f"{url}/{set_name}",
         "-o", str(bench.data / f"{list_name}.json")], "kestrel-publish")
    return f"{url}/{list_name}.json"


def prepare_lists(bench):
    """The file lists, made by kestrel-publish (their URLs carry this run's port) and served
    beside the folders they describe; the same files as path lists for the peers, in the same
    order; and curl's own configuration for the download peer."""
    for set_name in ("big", "mid", "mixed", "small", "k64"):
        publish_list(bench, set_name, bench.url, set_name)
        folder = bench.data / set_name
        names = sorted((str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()),
                       key=lambda name: name.encode())
        (bench.lists / f"{set_name}.files").write_text("".join(f"{n}\n" for n in names))
    small = bench.files("small")
    (bench.lists / "small-sample.files").write_text("".join(f"{n}\n" for n in small[::100]))
    (bench.lists / "mixed.curl").write_text("".join(
        f'url = "{bench.url}/mixed/{n}"\noutput = "{n}"\n' for n in bench.files("mixed")))


def micro_benchmarks(bench):
    program = bench.bin / "kestrel_bench"
    if not program.is_file():
        return ""
    warn("in-process micro-benchmarks")
    result = subprocess.run(
        [str(program), "--benchmark_min_time=0.3", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        env=dict(os.environ, KESTREL_BENCH_FILE=str(bench.data / "mid" / "one.bin"),
                 KESTREL_BENCH_SMALL=str(bench.data / "small" / "d00")),
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return "\n".join(line for line in result.stdout.decode().splitlines() if "_median" in line)


def first_line(argv):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = result.stdout.decode("utf-8", "replace").splitlines()
    return lines[0] if lines else ""


def machine(data, load_at_start):
    cpu = re.search(r"^Model name:\s*(.*)$", run(["lscpu"]), re.M)
    with open("/proc/meminfo") as f:
        ram = int(re.search(r"MemTotal:\s*(\d+)", f.read()).group(1)) / 1048576
    with open("/proc/cpuinfo") as f:
        sha = "with" if re.search(r"\bsha_ni\b", f.read()) else "without"
    device = run(["df", "--output=source", str(data)]).split()[-1]
    disk = " ".join(run(["df", "-h", "--output=fstype,size", str(data)]).splitlines()[-1].split())
    disk = f"{disk} on {device}"
    model = first_line(["lsblk", "-ndo", "MODEL", device]).strip()
    rotational = first_line(["lsblk", "-ndo", "ROTA", device]).strip()
    if model:
        disk += f", {model}"
    disk += {"0": ", not rotational", "1": ", rotational"}.get(rotational, "")
    with open("/etc/os-release") as f:
        system = re.search(r'^PRETTY_NAME="?(.*?)"?$', f.read(), re.M).group(1)
    peers = ", ".join([
        " ".join(first_line(["openssl", "version"]).split()[:2]),
        first_line(["sha256sum", "--version"]),
        " ".join(first_line(["curl", "--version"]).split()[:2]),
        first_line(["nginx", "-v"]).split()[2]])
    return "\n".join([
        f"- CPU: {cpu.group(1) if cpu else 'unknown'}, {os.cpu_count()} cores "
        f"({sha} SHA instructions)",
        f"- RAM: {ram:.1f} GiB",
        f"- Disk: {disk}",
        f"- System: {system}, Linux {os.uname().release}",
        f"- Peers: {peers}",
        f"- Load average when the run began: {load_at_start}",
    ])


def main(argv):
    if argv:
        print(__doc__, file=sys.stderr)
        return 0 if argv[0] in ("-h", "--help") else 2
    started = time.monotonic()
    with open("/proc/loadavg") as f:
        load_at_start = " ".join(f.read().split()[:3])
    runs = int(os.environ.get("KESTREL_BENCH_RUNS", "5"))
    data = Path(os.environ.get("KESTREL_BENCH_DIR", "/var/cache/kestrel-bench"))
    prebuilt = os.environ.get("KESTREL_BENCH_BIN")
    bin_dir = Path(prebuilt).resolve() if prebuilt else build_programs()
    chosen = os.environ.get("KESTREL_BENCH_GROUPS")
    groups = [g for g in GROUPS if not chosen or g.__name__ in chosen.split(",")]
    for name in ("kestrel-sync", "kestrel-publish", "kestrel-hash", "kestrel-monitor-passes"):
        if not (bin_dir / name).is_file():
            raise Failure(f"{bin_dir / name} is missing")
    make_data(data)
    make_k64(data)

    with Stage() as stage:
        work = stage.work_folder("kestrel-bench")
        work.path.chmod(0o755)
        server = PatchServer(data, work.path / "nginx", access_log=False)
        stage.callback(server.stop)
        server.start()
        warn(f"serving {data} at {server.url}")
        bench = Bench(bin_dir, data, work.path, server.url, runs)
        prepare_lists(bench)
        rows = [row for group in groups for row in group(bench)]
        micro = micro_benchmarks(bench)
        small = len(bench.files("small"))
        sampled = len((bench.lists / "small-sample.files").read_text().splitlines())

    table = "\n".join([
        "| Measure | Kestrel, median (min–max) | Peer | Peer, median (min–max) "
        "| Kestrel ÷ peer (range) | Target |",
        "| --- | --- | --- | --- | --- | --- |",
        *(row.markdown() for row in rows)])
    footnote = (f"¹ Timed on every 100th file ({sampled} files) and multiplied by "
                f"{small // sampled}; starting {small} processes would take minutes.")
    whole = ("(prebuilt programs)" if prebuilt else "(the build and any data-making included)")
    report = "\n".join([
        table, "", footnote, "", "Machine:", "", machine(data, load_at_start),
        f"- Whole run {whole}: {time.monotonic() - started:.0f} s"])
    if micro:
        report += ("\n\nIn-process micro-benchmarks (Google Benchmark, median of 3 repetitions):"
                   f"\n\n```\n{micro}\n```")
    print(f"\n{report}", flush=True)

    if not prebuilt and not chosen:
        write_into_docs(report)
    return 0


def write_into_docs(report):
    docs = ROOT / "docs" / "benchmarks.md"
    commit = first_line(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"]) or "unknown"
    changed = subprocess.run(
        ["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip()
    when = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    latest = (f"{when}, commit {commit}{', with local changes' if changed else ''}.\n\n"
              f"{report}\n")
    docs.write_text(with_latest_run(docs.read_text("utf-8") if docs.is_file() else "", latest),
                    "utf-8")
    warn("wrote docs/benchmarks.md")


def with_latest_run(text, latest):
    """The page with its "Latest run" section's body replaced by latest (the section is added at
    the end when there is none); the sections before and after it stay as they are."""
    heading = "## Latest run\n"
    if text.startswith(heading):
        start = 0
    else:
        found = text.find("\n" + heading)
        if found < 0:
            return f"{text}{heading}\n{latest}"
        start = found + 1
    end = text.find("\n## ", start + len(heading))
    after = f"\n{text[end + 1:]}" if end >= 0 else ""
    return f"{text[:start]}{heading}\n{latest}{after}"
