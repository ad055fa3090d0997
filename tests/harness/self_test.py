"""The harness's own parts where a fault would let a run pass that should fail, or change
figures unseen: the statistics, the soak's verdict, the check for changes outside the game
folder, the crash check at the launcher's end, the display that never comes up, the delaying
patch server, the benchmark data's layout, how the release rows tell from nginx's log how
each file came, and the table of texts as the harness reads it.

Run by CTest (harness) as: python3 -m unittest harness.self_test, from tests/."""

import os
import stat
import tempfile
import time
import types
import unittest
import urllib.request
from pathlib import Path

from .bench import Command, Row, chunk_digests, mixed_sizes, release_plan, with_latest_run
from .build import Programs, Target
from .common import Failure
from .display import Display
from .launcher import Launcher
from .long_runs import tree_state
from .patch_server import PatchServer
from .stats import Summary, flatness, ratios
from .texts import read_table


class TemporaryFolder(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="kestrel-harness-test.")
        self.folder = Path(self._folder.name)

    def tearDown(self):
        self._folder.cleanup()

    def script(self, name, body):
        path = self.folder / name
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return path


class StatisticsTest(unittest.TestCase):
    def test_summary(self):
        cases = [
            ([3.0], Summary(3.0, 3.0, 3.0, 1)),
            ([5.0, 1.0, 3.0], Summary(3.0, 1.0, 5.0, 3)),
            ([4.0, 1.0, 2.0, 10.0], Summary(3.0, 1.0, 10.0, 4)),
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                self.assertEqual(Summary.of(values), expected)

    def test_ratios_pair_rounds_and_scale_the_peer(self):
        self.assertEqual(ratios([1.0, 2.0], [2.0, 8.0]), [0.5, 0.25])
        self.assertEqual(ratios([1.0], [0.01], scale=100), [1.0])
        with self.assertRaises(ValueError):
            ratios([1.0], [1.0, 2.0])

    def test_row_shows_the_median_ratio_and_whether_it_meets_its_target(self):
        ours = Command("ours", times=[1.0, 1.0, 1.0])
        peer = Command("peer", times=[2.0, 1.0, 4.0])
        line = Row("what", ours, peer, "peer", "≤ 0.60", 0.60).markdown()
        self.assertEqual(line, "| what (3 runs) | 1.000 s (1.000–1.000) | peer | "
                               "2.000 s (1.000–4.000) | **0.50** (0.25–1.00) | ≤ 0.60, met |")
        self.assertIn("**missed**", Row("what", ours, peer, "peer", "≤ 0.40", 0.40).markdown())
        small = Row("what", ours, Command("slow", times=[20.0, 40.0, 50.0]), "slow").markdown()
        self.assertIn("**0.0250** (0.0200–0.0500) |  |", small)


class SoakVerdictTest(unittest.TestCase):
    @staticmethod
    def samples(rss=lambda i: 100, fds=lambda i: 10, count=40):
        return [(20 * (i + 1), rss(i), fds(i), 12, fds(i)) for i in range(count)]

    def test_flat_and_growing(self):
        cases = [
            ("steady", self.samples(), True),
            # memory may grow by a tenth plus 4 MiB; descriptors by 4
            ("memory within its slack", self.samples(rss=lambda i: 114 if i > 30 else 100), True),
            ("memory past its slack", self.samples(rss=lambda i: 115 if i > 30 else 100), False),
            ("descriptors within", self.samples(fds=lambda i: 14 if i > 30 else 10), True),
            ("descriptors leaking", self.samples(fds=lambda i: 10 + i // 5), False),
            # a rise during the warm-up counts for nothing; one in the last quarter does
            ("rise in the warm-up", self.samples(rss=lambda i: 50 if i < 2 else 100), True),
            ("rise in the last quarter", self.samples(fds=lambda i: 15 if i >= 30 else 10), False),
            ("peak that fell back", self.samples(fds=lambda i: 30 if 10 < i < 20 else 10), True),
        ]
        for name, samples, flat in cases:
            with self.subTest(name):
                self.assertEqual(flatness(samples)[0], flat)

    def test_verdict_names_its_figures(self):
        flat, text = flatness(self.samples(count=10))
        self.assertTrue(flat)
        self.assertTrue(text.startswith("flat: 10 samples over 200 s, warm-up at t=20s; "
                                        "rss (MiB) 100 at warm-up, 100 highest in the last "
                                        "quarter, 100-100 over the run; fds 10"), text)
        self.assertEqual(flatness([]), (False, "no samples"))


class OutsideStateTest(TemporaryFolder):
    def test_any_change_outside_the_skipped_names_shows(self):
        (self.folder / "game").mkdir()
        (self.folder / "neighbour").mkdir()
        notes = self.folder / "neighbour" / "notes.txt"
        notes.write_text("not the launcher's\n")
        before = tree_state(self.folder, {"game", "launcher.log"})

        (self.folder / "game" / "new.pak").write_text("x")
        (self.folder / "launcher.log").write_text("written by the run")
        self.assertEqual(tree_state(self.folder, {"game", "launcher.log"}), before)

        changes = [
            lambda: notes.write_text("changed\n"),                       # content and size
            lambda: os.utime(notes, ns=(1, 1)),                          # time only
            lambda: (self.folder / "neighbour" / "extra").touch(),       # a new file
            lambda: notes.unlink(),                                      # a file gone
        ]
        for change in changes:
            change()
            self.assertNotEqual(tree_state(self.folder, {"game", "launcher.log"}), before)


class LauncherEndTest(TemporaryFolder):
    def launcher(self, body):
        program = self.script("launcher", body)
        return Launcher(Programs(self.folder, Target("linux")), program, self.folder,
                        self.folder / "launcher.log").start()

    def test_an_end_counts_only_with_status_0_and_no_crash_report(self):
        cases = [
            ("clean", "exit 0", None),
            ("status", "exit 3", "the launcher exited with status 3"),
            ("crash report with status 0",
             "echo 'wine: Unhandled page fault on read access to 0000000000000000' >&2; exit 0",
             "the launcher reported a crash"),
            ("sanitizer abort", "echo Aborted; exit 0", "the launcher reported a crash"),
        ]
        for name, body, failure in cases:
            with self.subTest(name):
                launcher = self.launcher(body)
                if failure is None:
                    launcher.expect_exit("close 1")
                else:
                    with self.assertRaisesRegex(Failure, f"^close 1: {failure}"):
                        launcher.expect_exit("close 1")


class DisplayTest(TemporaryFolder):
    def test_a_virtual_display_answers_until_closed(self):
        display = Display()
        try:
            display.start()
            self.assertRegex(display.name, r"^:\d+$")
            self.assertTrue(os.path.exists(f"/tmp/.X11-unix/X{display.name[1:]}"))
        finally:
            display.close()
        self.assertFalse(os.path.exists(f"/tmp/.X11-unix/X{display.name[1:]}"))

    def test_a_native_pointer_test_gets_a_display_of_its_own_and_wine_the_shared_one(self):
        shared = Display()
        given = os.environ.get("DISPLAY")
        try:
            shared.start()
            for wine in (False, True):
                programs = types.SimpleNamespace(target=types.SimpleNamespace(wine=wine))
                os.environ["DISPLAY"] = shared.name
                display = Display.for_pointer(programs)
                try:
                    self.assertEqual(display.name == shared.name, wine)
                    self.assertEqual(os.environ["DISPLAY"], display.name)
                    self.assertTrue(os.path.exists(f"/tmp/.X11-unix/X{display.name[1:]}"))
                finally:
                    display.close()
                # Closing the test's own display leaves the shared one up.
                self.assertTrue(os.path.exists(f"/tmp/.X11-unix/X{shared.name[1:]}"))
        finally:
            shared.close()
            if given is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = given

    def test_a_display_that_never_comes_up_says_why(self):
        self.script("Xvfb", "echo 'Fatal server error: no screens found' >&2; exit 1")
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{self.folder}:{path}"
        try:
            with self.assertRaisesRegex(Failure, "(?s)never came up.*no screens found"):
                Display().start()
        finally:
            os.environ["PATH"] = path


class DelayingServerTest(TemporaryFolder):
    def test_each_response_waits_and_comes_whole(self):
        (self.folder / "www").mkdir()
        data = os.urandom(300000)
        (self.folder / "www" / "file.bin").write_bytes(data)
        server = PatchServer(self.folder / "www", self.folder / "nginx", delay=0.5).start()
        try:
            begun = time.monotonic()
            with urllib.request.urlopen(f"{server.url}/file.bin") as response:
                body = response.read()
            self.assertGreaterEqual(time.monotonic() - begun, 0.5)
            self.assertEqual(body, data)
            request = urllib.request.Request(f"{server.url}/file.bin",
                                             headers={"Range": "bytes=100-199"})
            with urllib.request.urlopen(request) as response:
                self.assertEqual(response.status, 206)
                self.assertEqual(response.read(), data[100:200])
        finally:
            server.stop()


def chunk_index(chunks):
    """An encoded chunk index of chunks given as (length, one byte that stands for the digest)."""
    body = b"".join(length.to_bytes(4, "little") + bytes([mark]) * 32 for length, mark in chunks)
    return b"KSTCHNK1" + bytes(64) + len(chunks).to_bytes(8, "little") + body


class ReleasePlanTest(TemporaryFolder):
    """How the release rows tell how each file came, from nginx's wire log: a fault here would
    let a file fetched whole pass for a patched one, or miss what the list offered smaller."""

    def test_each_file_is_told_by_what_its_pass_asked_for(self):
        site, url = self.folder, "http://127.0.0.1:1"

        def object(name, data):
            path = site / "game" / "objects" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            return {"url": f"{url}/game/objects/{name}", "sha256": name * 64, "size": len(data)}

        def entry(path, digest, size, **more):
            return {"path": path, "url": f"{url}/game/objects/{digest}", "sha256": digest * 64,
                    "size": size, **more}

        old_index = object("i", chunk_index([(100, 1), (100, 2), (100, 3)]))
        new_index = object("j", chunk_index([(100, 1), (100, 9), (100, 3)]))
        patch = {"from": "o" * 64, **object("p", b"p" * 10)}
        unasked = {"from": "o" * 64, **object("q", b"q" * 10)}
        listed = {"files": [
            entry("patched", "a", 1000, patches=[patch]),
            entry("chunked", "b", 300, chunks=new_index),
            entry("whole, a patch offered", "c", 1000, patches=[unasked]),
            entry("a copy of patched", "a", 1000, patches=[patch]),
            entry("whole, its chunk plan smaller", "d", 300, chunks=new_index),
            entry("new", "e", 50),
            entry("unchanged", "f", 50),
            entry("a copy of chunked", "b", 300, chunks=new_index),
        ]}
        old = {"files": [
            entry("patched", "o", 900), entry("chunked", "g", 300, chunks=old_index),
            entry("whole, a patch offered", "o", 900),
            entry("whole, its chunk plan smaller", "h", 300, chunks=old_index),
            entry("unchanged", "f", 50), entry("a copy of chunked", "g", 300),
            entry("a copy of patched", "o", 900)]}
        log = self.folder / "wire"
        log.write_text("\n".join([
            "200 400 90 /game/filelist.json", "200 300 90 /game/objects/p",
            "200 300 90 /game/objects/p", "200 300 90 /game/objects/j",
            "206 300 90 /game/objects/b", "200 1300 90 /game/objects/c",
            "200 600 90 /game/objects/d", "200 350 90 /game/objects/e"]) + "\n")
        plan = release_plan(log, site, listed, old)
        self.assertEqual((plan.patch, plan.chunks, plan.whole, plan.local), (2, 2, 3, 0))
        self.assertEqual((plan.requests, plan.repeated), (7, 1))
        # The patch offered, and the chunk plan: the new index and the one chunk the old
        # version lacks.
        self.assertEqual(plan.whole_when_smaller, [
            "whole, a patch offered (10 of 1000 bytes)",
            f"whole, its chunk plan smaller ({80 + 3 * 36 + 100} of 300 bytes)"])
        self.assertEqual(chunk_digests(chunk_index([(7, 5)])), [(7, bytes([5]) * 32)])


class BenchDataTest(unittest.TestCase):
    def test_the_mixed_folder_keeps_its_layout(self):
        # Data made once is reused while its layout stamp is there: the sizes must not move.
        files = mixed_sizes()
        self.assertEqual(len(files), 1000)
        self.assertEqual(sum(size for size, _ in files), 2 << 30)
        self.assertEqual(files[:3], [(956049, "pack00/file0000.pak"),
                                     (45002, "pack01/file0001.pak"),
                                     (784502, "pack02/file0002.pak")])


class LatestRunTest(unittest.TestCase):
    def test_only_the_latest_run_is_replaced(self):
        cases = [
            ("no page", "", "## Latest run\n\nnew\n"),
            ("no such section", "# B\n\nintro\n", "# B\n\nintro\n## Latest run\n\nnew\n"),
            ("the last section", "# B\n\n## A\n\na\n\n## Latest run\n\nold\n### sub\n\nold\n",
             "# B\n\n## A\n\na\n\n## Latest run\n\nnew\n"),
            ("sections after it", "# B\n\n## Latest run\n\nold\n\n## C\n\nc\n\n## D\n\nd\n",
             "# B\n\n## Latest run\n\nnew\n\n## C\n\nc\n\n## D\n\nd\n"),
            ("at the top", "## Latest run\n\nold\n\n## C\n\nc\n",
             "## Latest run\n\nnew\n\n## C\n\nc\n"),
            ("a heading that only starts alike", "## Latest runs of old\n\nx\n",
             "## Latest runs of old\n\nx\n## Latest run\n\nnew\n"),
        ]
        for name, page, expected in cases:
            with self.subTest(name):
                self.assertEqual(with_latest_run(page, "new\n"), expected)


class TextsTableTest(TemporaryFolder):
    def test_reads_constants_whole(self):
        header = self.folder / "texts.h"
        header.write_text('inline constexpr char one[] = "Hata: ";\n'
                          'inline constexpr char two[] =\n'
                          '    "Kestrelmoor Launcher açılamadı: " "pencere";\n'
                          'inline constexpr char three[] = "\\"x\\" yolu";\n'
                          'inline std::string four(std::string_view s) { return "no"; }\n',
                          encoding="utf-8")
        self.assertEqual(read_table(header), {"one": "Hata: ",
                                              "two": "Kestrelmoor Launcher açılamadı: pencere",
                                              "three": '"x" yolu'})

    def test_the_real_table(self):
        table = read_table()
        self.assertEqual(table["allCurrent"], "Güncel! Oyuna hazırsın.")
        self.assertEqual(table["failedPrefix"], "Hata: ")


if __name__ == "__main__":
    unittest.main()
