"""The signing settings are checked when configuring (CTest's list_key_build): public keys that
are none and a maximum age without a key, or out of range, are refused naming the setting; two
keys, as a CMake list, reach the generated settings separated by one blank, with the maximum age.

Usage: list-key-build-test SOURCE_DIR PUBLIC_KEY_FILE OTHER_PUBLIC_KEY_FILE [CMAKE]
"""

import shutil
import subprocess
import sys
from pathlib import Path

from .common import Failure, Stage, say, tail


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    source = argv[0]
    key, other = (Path(path).read_text().splitlines()[1] for path in argv[1:3])
    cmake = argv[3] if len(argv) == 4 else "cmake"
    with Stage() as stage:
        work = stage.work_folder("kestrel-key-build")
        tree = work.path / "tree"
        log = work.path / "configure.log"

        def configure(*settings):
            shutil.rmtree(tree, ignore_errors=True)
            with open(log, "wb") as out:
                return subprocess.run(
                    [cmake, "-S", source, "-B", str(tree), "-G", "Ninja",
                     "-DKESTREL_BUILD_TESTS=OFF", *(f"-D{s}" for s in settings)],
                    stdout=out, stderr=subprocess.STDOUT).returncode

        refusals = [
            ("KESTREL_LIST_PUBLIC_KEY", [f"KESTREL_LIST_PUBLIC_KEY={key[:55]}"]),
            ("KESTREL_LIST_PUBLIC_KEY", [f"KESTREL_LIST_PUBLIC_KEY=RWZ{key[3:]}"]),
            ("KESTREL_LIST_PUBLIC_KEY", [f"KESTREL_LIST_PUBLIC_KEY={key} x"]),
            ("KESTREL_LIST_PUBLIC_KEY",
             ["KESTREL_LIST_PUBLIC_KEY=untrusted comment: minisign public key"]),
            ("KESTREL_LIST_MAX_AGE_DAYS", ["KESTREL_LIST_MAX_AGE_DAYS=30"]),
            ("KESTREL_LIST_MAX_AGE_DAYS",
             [f"KESTREL_LIST_PUBLIC_KEY={key}", "KESTREL_LIST_MAX_AGE_DAYS=-1"]),
            ("KESTREL_LIST_MAX_AGE_DAYS",
             [f"KESTREL_LIST_PUBLIC_KEY={key}", "KESTREL_LIST_MAX_AGE_DAYS=36501"]),
        ]
        for setting, settings in refusals:
            if configure(*settings) == 0:
                raise Failure(f"accepted: {' '.join(settings)}")
            if setting not in log.read_text("utf-8", "replace"):
                raise Failure(f"the refusal of {' '.join(settings)} does not name {setting}")

        if configure(f"KESTREL_LIST_PUBLIC_KEY={key};{other}",
                     "KESTREL_LIST_MAX_AGE_DAYS=14") != 0:
            raise Failure(f"two keys were refused:\n{tail(log, 20)}")
        generated = (tree / "settings" / "kestrel_settings" / "settings.cpp").read_text("utf-8")
        if f'listPublicKey[] = "{key} {other}";' not in generated:
            raise Failure("the keys were not generated as given")
        if "listMaxAgeDays = 14;" not in generated:
            raise Failure("the maximum age was not generated")
    say("bad keys and ages refused, two keys generated")
    return 0
