"""Runs one of the harness's commands:  /usr/bin/python3 tests/harness COMMAND [ARGUMENT...]"""

import importlib
import sys
from pathlib import Path

# Run as a folder, this file is not inside its package: the package is found beside it.
sys.path[0] = str(Path(__file__).resolve().parent.parent)

COMMANDS = {
    # command: (module, the name its lines carry)
    "e2e": ("e2e", "player"),
    "signed-e2e": ("signed_e2e", "signed player"),
    "run": ("run", "run"),
    "quit-under-load": ("quit_under_load", "quit-under-load"),
    "soak": ("soak", "soak"),
    "bench": ("bench", "bench"),
    "fuzz": ("fuzz", "fuzz"),
    "session": ("session", "test"),
    "tools-test": ("tools_test", "tools_test"),
    "two-passes-test": ("two_passes_test", "two_passes_test"),
    "signing-tools-test": ("signing_tools_test", "signing_tools_test"),
    "patch-tools-test": ("patch_tools_test", "patch_tools_test"),
    "resources-test": ("resources_test", "resources_test"),
    "no-window-test": ("no_window_test", "no_window_test"),
    "token-build-test": ("token_build_test", "token_build_test"),
    "list-key-build-test": ("list_key_build_test", "list_key_build_test"),
    "wine-session-test": ("wine_session_test", "wine_session_test"),
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(f"usage: {sys.argv[0]} {'|'.join(COMMANDS)} [ARGUMENT...]", file=sys.stderr)
        return 2
    module, name = COMMANDS[sys.argv[1]]
    from harness.common import main_of
    body = importlib.import_module(f"harness.{module}").main
    return main_of(name, body, sys.argv[2:])


sys.exit(main())
