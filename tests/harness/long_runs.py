"""What the long runs with the real launcher share (quit under load, soak): the launcher copy
built for them, and a sandbox with the patch server's files, the game folder and a neighbour
folder, checked for changes outside the game folder."""


from .build import BuildTree, Programs, Target
from .common import ROOT, Failure, WorkFolder, folder_entries, show_on_failure
from .display import Display
from .launcher import GameClients, Launcher
from .patch_server import PatchServer
from .sample_game import SampleGame
from .wine import WineEnv


class LoadBuild:
    """The long runs' programs in a build tree: a launcher built for a loopback patch server,
    a test token and a monitor interval of a few seconds (tests/load). The tree defaults to
    build/linux or build/windows, configured with its preset when missing."""

    def __init__(self, wine, folder=None):
        self.target = Target("windows" if wine else "linux")
        self.tree = BuildTree(folder or ROOT / "build" / self.target.name, self.target.name)
        if not self.tree.configured:
            self.tree.configure()
        self.tree.build("kestrel_load_programs", log_name="load-programs.log")
        self.programs = Programs(self.tree.bin, self.target)
        name = "KestrelmoorLauncherLoad.exe" if wine else "kestrelmoor-launcher-load"
        self.launcher = self.tree.bin / name
        port = self.tree.cache("KESTREL_LOAD_PORT")
        seconds = self.tree.cache("KESTREL_LOAD_MONITOR_SECONDS")
        if not self.launcher.is_file() or not port or not seconds:
            raise Failure(f"no load launcher in {self.tree.path}")
        # The port is fixed in the launcher: one long run at a time per build tree.
        self.port = int(port)
        self.monitor_seconds = float(seconds)
        if wine:
            WineEnv().use()


class Sandbox:
    """A run's folder: server/ (what the patch server publishes), game/ (the game folder),
    neighbour/ (files beside it), records/ (the stand-in clients'), nginx/ and the logs of the
    launcher and of Xvfb. Everything else in it is what the launcher must never touch."""

    # Not the launcher's to touch, but changed by the run itself.
    RUN_OWN = {"game", "nginx", "records", "launcher.log", "xvfb.log"}

    def __init__(self, stage, name, build, megabytes, rate=None):
        self.work = WorkFolder(name)
        stage.callback(self.work.close)
        path = self.work.path
        self.game_folder = path / "game"
        self.game_folder.mkdir()
        (path / "neighbour").mkdir()
        (path / "neighbour" / "notes.txt").write_text("not the launcher's\n")
        show_on_failure(path / "launcher.log", 30)

        self.display = Display.given_or_virtual(path / "xvfb.log")
        stage.callback(self.display.close)

        self.server = PatchServer(path / "server", path / "nginx", port=build.port, rate=rate)
        # The game: two large files of megabytes each and a few small ones.
        size = megabytes * 1000000
        self.game = SampleGame(path / "server", {
            "data/big1.pak": size, "data/big2.pak": size, "data/small.map": 5000,
            "readme.txt": "Kestrelmoor\n"})
        self.game.publish(build.programs, self.server.url)
        self.game.install(self.game_folder)
        self.clients = GameClients(path / "records", build.programs)
        stage.callback(self.clients.close)
        self.before = self.outside_state()
        stage.callback(self.server.stop)
        self.server.start()

        self.launcher = Launcher(build.programs, build.launcher, self.game_folder,
                                 path / "launcher.log")
        stage.callback(self.launcher.kill)

    def files_match(self):
        return self.game.matches(self.game_folder)

    def outside_state(self):
        """Everything in the sandbox outside the game folder that the launcher could touch."""
        return tree_state(self.work.path, self.RUN_OWN)

    def check_outside_untouched(self, what):
        now = self.outside_state()
        if now != self.before:
            gone = sorted(set(self.before) - set(now))
            came = sorted(set(now) - set(self.before))
            lines = [f"< {line}" for line in gone] + [f"> {line}" for line in came]
            raise Failure(f"{what}: something outside the game folder changed:\n"
                          + "\n".join(lines))


def tree_state(folder, skipped):
    """Name, size, modification time and inode of each file and folder below folder, but for
    the skipped names at its top."""
    state = []
    for path in folder_entries(folder, skipped):
        info = path.lstat()
        state.append(f"{path.relative_to(folder)} {info.st_size} {info.st_mtime_ns} {info.st_ino}")
    return sorted(state)
