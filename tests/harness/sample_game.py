"""A sample game on the patch server, published as its publisher does it."""

import filecmp
import os
import shutil
from pathlib import Path

from .common import run, tool

# A plain evening sky, for the tests.
PLAIN_PICTURE = ["gradient:#2f4858-#b86f52"]

# Dusk over the moor, for the pictures people look at: a sky light enough behind the heading
# and the buttons, the sun going down, dark hills, a kestrel.
DUSK_PICTURE = [
    "gradient:#a9cbe6-#f4c9a1",
    "-fill", "#f7d774", "-draw", "circle 350,392 350,322",
    "-fill", "#3d5a3a", "-draw",
    "polygon 0,400 90,372 210,392 330,360 470,388 590,366 700,380 700,500 0,500",
    "-fill", "#2c3b2a", "-draw",
    "polygon 0,440 140,418 300,436 460,414 620,432 700,424 700,500 0,500",
    "-fill", "#1b1511", "-draw",
    "polygon 548,96 536,89 514,86 526,95 540,99 547,104 546,118 550,121 554,118 553,104 560,99 "
    "574,95 586,86 564,89 552,96",
    "-draw", "circle 550,95 550,91",
]

LIST_PATH = "patch/launcher/filelist.json"
GAME_PATH = "patch/launcher/game"


class SampleGame:
    """The game as published under a patch server's root: the stand-in game client as
    Kestrel.exe, the background picture main.png, and data files, with the file list made by
    kestrel-publish.

    files maps a path in the game to its content: a number of random bytes, or a text."""

    # What the game's installer puts into a game folder; everything else comes from the
    # patch server.
    INSTALLED = ("Kestrel.exe", "main.png")

    def __init__(self, server_root, files, picture=PLAIN_PICTURE):
        self.server_root = Path(server_root)
        self.folder = self.server_root / GAME_PATH
        self.files = files
        self.picture = picture

    def publish(self, programs, server_url):
        """Writes the game's files and its file list for the patch server at server_url; the
        list is made by the kestrel-publish of programs' build."""
        tool("convert", "imagemagick")
        self.folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(programs.path("kestrel_fake_client"), self.folder / "Kestrel.exe")
        run(["convert", "-size", "700x500", *self.picture, str(self.folder / "main.png")],
            "drawing main.png")
        for name, content in self.files.items():
            path = self.folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, int):
                write_random(path, content)
            else:
                path.write_text(content, encoding="utf-8")
        self.relist(programs, server_url)

    def put(self, name, content):
        """Writes a file of the game (bytes), as a publisher ships a new version of it; relist
        publishes it."""
        path = self.folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)

    def relist(self, programs, server_url):
        """The file list of the game as it stands, made by kestrel-publish."""
        listing = programs.output("kestrel-publish", programs.system_path(self.folder),
                                  f"{server_url}/{GAME_PATH}")
        (self.server_root / LIST_PATH).write_text(listing, encoding="utf-8")

    def paths(self):
        """Every published file, relative to the game."""
        return sorted(str(path.relative_to(self.folder))
                      for path in self.folder.rglob("*") if path.is_file())

    def install(self, game_folder):
        """A game folder as the game's installer leaves it."""
        game_folder = Path(game_folder)
        game_folder.mkdir(parents=True, exist_ok=True)
        for name in self.INSTALLED:
            shutil.copy(self.folder / name, game_folder / name)

    def install_one_behind(self, game_folder):
        """The installed game folder with an older data/world.pak: a launcher there has that
        file to bring up to date and the rest to fetch."""
        self.install(game_folder)
        (game_folder / "data").mkdir()
        (game_folder / "data" / "world.pak").write_text("an older world\n")

    def matches(self, game_folder):
        """Whether every published file is in the game folder byte for byte."""
        game_folder = Path(game_folder)
        return all((game_folder / name).is_file()
                   and filecmp.cmp(self.folder / name, game_folder / name, shallow=False)
                   for name in self.paths())


def write_random(path, size):
    """A new file of size random bytes."""
    with open(path, "wb") as f:
        _fill(f, size)


def damage(path, size):
    """Overwrites a file's first size bytes with random ones; its length stays."""
    with open(path, "r+b") as f:
        _fill(f, size)


def _fill(f, size):
    while size:
        chunk = os.urandom(min(size, 1 << 20))
        f.write(chunk)
        size -= len(chunk)
