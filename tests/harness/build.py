"""Build trees and the programs in them, for either build."""

import re
import subprocess
import sys
from pathlib import Path

from .common import ROOT, Failure, run
from .wine import WineEnv

# Ninja's progress lines, which say nothing once a build is done.
_PROGRESS = re.compile(r"^(\[\d+/\d+\] |ninja: no work to do)")


class Target:
    """One of the two builds: linux (native) or windows (run under Wine)."""

    def __init__(self, name):
        if name not in ("linux", "windows"):
            raise ValueError(name)
        self.name = name
        self.wine = name == "windows"
        self.exe = ".exe" if self.wine else ""
        self.launcher = "KestrelmoorLauncher.exe" if self.wine else "kestrelmoor-launcher"

    def __str__(self):
        return self.name


class BuildTree:
    """A CMake build tree made from one of the presets."""

    def __init__(self, path, preset):
        self.path = Path(path)
        self.preset = preset
        self.bin = self.path / "bin"

    @property
    def configured(self):
        return (self.path / "CMakeCache.txt").is_file()

    def configure(self, **variables):
        argv = ["cmake", "--preset", self.preset, "-B", str(self.path)]
        argv += [f"-D{name}={value}" for name, value in variables.items()]
        run(argv, f"configuring {self.path}", cwd=ROOT)

    def build(self, *targets, log_name="harness-build.log", show=False):
        """Builds the targets, its output in a log in the tree. A failed build shows the log
        without progress lines; show prints those lines of a build that worked too (warnings) on
        standard error."""
        log = self.path / log_name
        argv = ["cmake", "--build", str(self.path)]
        if targets:
            argv += ["--target", *targets]
        with open(log, "wb") as out:
            status = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT).returncode
        lines = [line for line in log.read_text("utf-8", "replace").splitlines()
                 if not _PROGRESS.match(line)]
        if status != 0:
            raise Failure(f"building {', '.join(targets) or 'everything'} in {self.path} failed:\n"
                          + "\n".join(lines[-60:]))
        if show and lines:
            print("\n".join(lines), file=sys.stderr, flush=True)

    def cache(self, name):
        """A CMake cache variable's value, or None."""
        pattern = re.compile(rf"^{re.escape(name)}:[A-Z]+=(.*)$")
        for line in (self.path / "CMakeCache.txt").read_text("utf-8").splitlines():
            found = pattern.match(line)
            if found:
                return found.group(1)
        return None


class Programs:
    """The programs of one build tree, started as their system starts them: directly, or
    through Wine for the Windows build. Windows console programs end their lines with CR LF;
    what they print is read without the CR."""

    def __init__(self, bin_dir, target):
        self.bin = Path(bin_dir).resolve()
        self.target = target

    @classmethod
    def from_test_arguments(cls, argv, usage):
        """The programs a tools test names on its command line (BIN_DIR, then "wine" for the
        Windows build); None, with usage printed, for any other command line."""
        parsed = cls.from_test_command(argv, usage, 1)
        return parsed and parsed[0]

    @classmethod
    def from_test_command(cls, argv, usage, count):
        """A test's command line as CTest gives it: BIN_DIR and count - 1 more arguments, then
        "wine" for the Windows build. The programs and the other arguments; None, with usage
        printed, for any other command line."""
        if len(argv) not in (count, count + 1) or argv[count:] not in ([], ["wine"]):
            print(usage, file=sys.stderr)
            return None
        return cls(argv[0], Target("windows" if argv[count:] else "linux")), argv[1:count]

    def path(self, name):
        return self.bin / (name + self.target.exe)

    def argv(self, program, *args):
        """A command line that runs program (a name in the tree, or a Path) with args."""
        path = program if isinstance(program, Path) else self.path(program)
        return (["wine"] if self.target.wine else []) + [str(path), *map(str, args)]

    def output(self, name, *args, cwd=None, what=None):
        """What the program prints, once it has ended with status 0."""
        return run(self.argv(name, *args), what or name, cwd=cwd).replace("\r", "")

    def system_path(self, path):
        """A path as the build's system spells it."""
        return WineEnv.windows_path(path) if self.target.wine else str(path)
