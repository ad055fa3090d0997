"""Runs a command (the test command's CTest run) with what every test shares: a display, the
one in DISPLAY or a virtual one, and one Wine server kept up for every Windows program. A
display that never comes up stops here, before any test runs.

Usage: session -- COMMAND [ARGUMENT...]
"""

import subprocess
import sys

from .common import Stage
from .display import Display
from .wine import WineEnv


def main(argv):
    if argv[:1] != ["--"] or len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with Stage() as stage:
        display = Display.given_or_virtual()
        stage.callback(display.close)
        wine = WineEnv().use()
        stage.callback(wine.stop_server)
        wine.keep_server()
        return subprocess.run(argv[1:]).returncode
