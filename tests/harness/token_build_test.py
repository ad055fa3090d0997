"""The build never shows the launch token (CTest's launch_token_build): configured with a token
of this test's own, neither the configure output nor the compile commands hold it (a token on a
compile command line would be printed by every failing compile), while the generated settings
source does. A wrong token is refused without being echoed. The token is never printed here
either: only where it was found.

Usage: token-build-test SOURCE_DIR [CMAKE]
"""

import secrets
import string
import subprocess
import sys
from pathlib import Path

from .common import Failure, Stage, say, tail


def lines_with(text, path):
    """The numbers of the lines of a file that hold text."""
    lines = Path(path).read_text("utf-8", "replace").splitlines()
    return [n for n, line in enumerate(lines, start=1) if text in line]


def configure(cmake, source, tree, token, log):
    with open(log, "wb") as out:
        return subprocess.run(
            [cmake, "-S", source, "-B", str(tree), "-G", "Ninja", "-DKESTREL_BUILD_TESTS=OFF",
             f"-DKESTREL_LAUNCH_TOKEN={token}"], stdout=out, stderr=subprocess.STDOUT).returncode


def generated_token(tree):
    """The generated source that carries the product's launch token."""
    return tree / "settings" / "kestrel_settings" / "launch_token.cpp"


def main(argv):
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    source = argv[0]
    cmake = argv[1] if len(argv) == 2 else "cmake"
    token = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(22))
    with Stage() as stage:
        work = stage.work_folder("kestrel-token-build")
        log = work.path / "configure.log"
        tree = work.path / "tree"
        if configure(cmake, source, tree, token, log) != 0:
            raise Failure(f"configuring with a valid token failed:\n{tail(log, 20)}")
        generated = generated_token(tree)
        if not generated.is_file() or token not in generated.read_text("utf-8", "replace"):
            raise Failure("the generated settings source does not carry the token")
        for what, path in (("the configure output shows", log),
                           ("a compile command holds", tree / "compile_commands.json")):
            found = lines_with(token, path)
            if found:
                raise Failure(f"{what} the token (lines {' '.join(map(str, found))})")

        # One character short: refused, and the message does not echo it.
        short = token[:21]
        log = work.path / "wrong.log"
        if configure(cmake, source, work.path / "wrong", short, log) == 0:
            raise Failure("a token of 21 characters was accepted")
        if "KESTREL_LAUNCH_TOKEN" not in log.read_text("utf-8", "replace"):
            raise Failure("the refusal does not name KESTREL_LAUNCH_TOKEN")
        found = lines_with(short, log)
        if found:
            raise Failure(f"the refusal shows the token (lines {' '.join(map(str, found))})")
    say("the token appears in neither output nor compile commands")
    return 0
