"""Writes pairs of file versions for the patch tests, then the zstd tool's patches between them.

Usage: make_fixtures.py ZSTD OUTPUT_FOLDER

Each pair NAME gets NAME.old, NAME.new and NAME.zst (`zstd -19 --long=27 --patch-from`);
some get variants: NAME.nocheck.zst (no checksum), NAME.single.zst (the single-threaded
encoder, whose frames differ from the default worker's). The versions are made from a fixed
seed, so every build writes the same bytes.
"""

import os
import random
import subprocess
import sys


def text_like(rng, size):
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + b"\n"
    return bytes(out[:size])


def edited(rng, data, edits, insert=0, delete=0):
    """data with `edits` scattered overwrites of 1-4 KiB, then an insertion and a deletion."""
    out = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(0, max(1, len(out) - 4096))
        length = rng.randint(1024, 4096)
        out[at:at + length] = rng.randbytes(length)
    if insert:
        at = rng.randrange(0, len(out))
        out[at:at] = rng.randbytes(insert)
    if delete:
        at = rng.randrange(0, len(out) - delete)
        del out[at:at + delete]
    return bytes(out)


def pairs():
    rng = random.Random(0x6b657374)
    base = text_like(rng, 300_000)
    yield "text", base, edited(rng, base, 3, insert=100)
    # binary-like: random bytes with a text part, edited and grown past a power of two, so the
    # window follows the new size and not the old one
    noise = rng.randbytes(1_500_000) + text_like(rng, 500_000)
    yield "grown", noise, edited(rng, noise, 20, insert=200_000)
    yield "shrunk", noise, edited(rng, noise, 5, delete=1_200_000)
    yield "fromempty", b"", text_like(rng, 50_000)
    yield "tiny", b"abc\n", b"abcd\n"


def main():
    zstd, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for name, old, new in pairs():
        base = os.path.join(folder, name)
        with open(base + ".old", "wb") as f:
            f.write(old)
        with open(base + ".new", "wb") as f:
            f.write(new)
        common = [zstd, "-q", "-f", "-19", "--long=27", "--patch-from=" + base + ".old",
                  base + ".new"]

        def run(*extra):
            subprocess.run(common + list(extra), check=True, stderr=subprocess.DEVNULL)

        run("-o", base + ".zst")
        if name == "grown":
            run("--no-check", "-o", base + ".nocheck.zst")
            run("--single-thread", "-o", base + ".single.zst")
    with open(os.path.join(folder, "stamp"), "w") as f:
        f.write("done\n")


if __name__ == "__main__":
    main()
