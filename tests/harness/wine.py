"""Wine, for the Windows build: one prefix, one server, quiet."""

import os
import subprocess
from pathlib import Path

from .common import say, tool


def deps_dir():
    return Path(os.environ.get("KESTREL_DEPS_DIR", "/var/cache/kestrel-deps"))


class WineEnv:
    """The Wine prefix the Windows programs run in: KESTREL_WINEPREFIX, or the one kept in the
    cache beside the Windows libraries. Using it sets this process's environment, so every
    program started from here on runs in that prefix."""

    def __init__(self):
        self.prefix = Path(os.environ.get("KESTREL_WINEPREFIX") or deps_dir() / "wine")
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

    def keep_server(self):
        """One Wine server that stays up for every program that follows, with the prefix's
        services started now. The first Windows program in a session starts them otherwise,
        and they keep that program's output open for as long as the server runs: CTest, which
        reads a test's output to its end, would wait for the test until its time ran out."""
        subprocess.run(["wineserver", "-p"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def stop_server(self):
        """Ends this prefix's Wine server, and with it every Windows program still in it."""
        subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def windows_path(path):
        """A path as the Windows programs spell it."""
        result = subprocess.run(["winepath", "-w", str(path)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, check=True)
        return result.stdout.decode("utf-8").strip("\r\n")
