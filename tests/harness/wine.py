"""Wine, for the Windows build: one prefix, one server, quiet."""

import os
import subprocess
from pathlib import Path

from .common import say, tool, warn


def deps_dir():
    return Path(os.environ.get("KESTREL_DEPS_DIR", "/var/cache/kestrel-deps"))


class WineEnv:
    """The Wine prefix the Windows programs run in: KESTREL_WINEPREFIX, or the one kept in the
    cache beside the Windows libraries. Using it sets this process's environment, so every
    program started from here on runs in that prefix."""

    def __init__(self, prefix=None):
        self.prefix = Path(prefix or os.environ.get("KESTREL_WINEPREFIX") or deps_dir() / "wine")
        self.variables = {
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # No .NET or Gecko installer dialogs when the prefix is made.
            "WINEDLLOVERRIDES": "mscoree=;mshtml=",
        }

    def use(self):
        """Sets the environment and makes the prefix once."""
        tool("wine", "wine")
        os.environ.update(self.variables)
        if not (self.prefix / "system.reg").is_file():
            say(f"making the Wine prefix {self.prefix}")
            subprocess.run(["wineboot", "-i"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def keep_server(self, wait=30):
        """One Wine server that stays up for every program that follows, with the prefix's
        services started now. Otherwise the first Windows program that finds no server starts
        one, and the server and its services keep that program's standard error open for as
        long as they run, which is while any other Windows program runs: CTest, which reads a
        test's output to its end, would wait for the test until then.

        wineserver -p starts nothing while a server runs in the prefix (the one that made the
        prefix a moment ago, or one a program left behind): that server ends a few seconds
        after its last program, and the next program starts one of its own, with its output.
        So a running server is waited for (up to `wait` seconds), and the lasting one started
        after it. One that does not end in that time is another session's, kept up by it or
        by its programs, and is used as it is. True when this one started a lasting server."""
        started = self._start_lasting_server()
        if not started:
            try:
                subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=wait)
                started = self._start_lasting_server()
            except subprocess.TimeoutExpired:
                warn(f"the Wine server of {self.prefix} runs on: another session's, used as it is")
        subprocess.run(["wineboot"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return started

    @staticmethod
    def _start_lasting_server():
        """Starts a server that never ends on its own; False when one runs already."""
        return subprocess.run(["wineserver", "-p"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def stop_server(self):
        """Ends this prefix's Wine server, and with it every Windows program still in it."""
        subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def windows_path(path):
        """A path as the Windows programs spell it."""
        result = subprocess.run(["winepath", "-w", str(path)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, check=True)
        return result.stdout.decode("utf-8").strip("\r\n")
