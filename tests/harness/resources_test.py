"""The Windows executable as built (CTest's launcher_resources): its name, the GUI subsystem (no
console), and its resources read from the file itself: the icon group "NEW_ICON" listing one
image of 63 × 63 pixels at 32 bits a pixel, that image, the manifest (asInvoker; Windows Vista,
7, 8, 8.1 and 10), and no version-information block.

Usage: resources-test EXECUTABLE
"""

import re
import struct
import subprocess
import sys
from pathlib import Path

from .common import Checks, tool

# Resource types.
ICON_IMAGE, ICON_GROUP, VERSION, MANIFEST = 3, 14, 16, 24

SUPPORTED_OS = {
    "Vista": "e2011457-1546-43c5-a5fe-008deee3d3f0",
    "7": "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
    "8": "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
    "8.1": "1f676c76-80e1-4239-95bb-83d0f6d0da78",
    "10": "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",
}


def output(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, check=True).stdout


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    exe = argv[0]
    wrestool = tool("wrestool", "icoutils")
    objdump = tool("x86_64-w64-mingw32-objdump", "binutils-mingw-w64-x86-64")
    check = Checks()

    check("named KestrelmoorLauncher.exe", Path(exe).name == "KestrelmoorLauncher.exe")
    headers = output([objdump, "-p", exe]).decode()
    check("a GUI-subsystem program (no console)",
          re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", headers, re.M) is not None)

    listing = output([wrestool, "-l", exe]).decode()

    def count(kind, name=None):
        return sum(1 for line in listing.splitlines()
                   if f"--type={kind} " in line and (name is None or f"--name='{name}'" in line))

    check("one icon group, named NEW_ICON",
          count(ICON_GROUP) == 1 and count(ICON_GROUP, "NEW_ICON") == 1)
    check("one icon image", count(ICON_IMAGE) == 1)
    check("one manifest", count(MANIFEST) == 1)
    check("no version-information block", count(VERSION) == 0)

    # The group's directory (GRPICONDIR): the count at 4; its entry at 6 gives width and height
    # bytes, and bits a pixel at 12.
    group = output([wrestool, "-x", "--raw", f"--type={ICON_GROUP}", "--name=NEW_ICON", exe])
    images, = struct.unpack_from("<H", group, 4) if len(group) >= 6 else (None,)
    check("the group lists one image", images == 1)
    check("the image is listed as 63 × 63", len(group) >= 8 and (group[6], group[7]) == (63, 63))
    check("the image is listed at 32 bits a pixel",
          len(group) >= 14 and struct.unpack_from("<H", group, 12)[0] == 32)

    # The image itself: a DIB whose height counts the colour rows and the mask rows.
    image = output([wrestool, "-x", "--raw", f"--type={ICON_IMAGE}", exe])
    width, height = struct.unpack_from("<ii", image, 4) if len(image) >= 12 else (0, 0)
    check("the image is 63 × 63", (width, height) == (63, 126))
    check("the image has 32 bits a pixel",
          len(image) >= 16 and struct.unpack_from("<H", image, 14)[0] == 32)

    manifest = output([wrestool, "-x", "--raw", f"--type={MANIFEST}", exe]).decode("utf-8")
    check("the manifest asks for asInvoker",
          'requestedExecutionLevel level="asInvoker"' in manifest)
    for name, guid in SUPPORTED_OS.items():
        check(f"the manifest declares Windows {name}",
              f'<supportedOS Id="{{{guid}}}"/>' in manifest)
    check("the manifest declares nothing else", manifest.count("<supportedOS") == 5)
    return check.status()
