"""What the board-farm tests share: the build, boards under zentool-vdev, a loader and packages."""
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("ZENTOOL_BUILD_DIR", "")
SOURCE = os.environ.get("ZENTOOL_SOURCE_DIR", "")
HERE = os.path.dirname(os.path.abspath(__file__))
VDEV = os.path.join(BUILD, "zentool-vdev")
ZENTOOL = os.path.join(BUILD, "zentool")
PACK = os.path.join(BUILD, "zentool-pack")


def run(argv, timeout=300, env=None, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env, **kwargs)


class BoardTest(unittest.TestCase):
    """A temporary directory per test, boards whose images live in it, and packages made there."""

    def setUp(self):
        self.assertTrue(os.path.exists(VDEV), f"{VDEV} is not built (umockdev missing)")
        self._dir = tempfile.TemporaryDirectory(prefix="zentool-farm-")
        self.dir = self._dir.name
        self.env = dict(os.environ)
        self.env["HOME"] = self.dir  # zentool's logs stay in the test's directory
        self.env["PYTHONPATH"] = os.path.join(SOURCE, "integrations", "labgrid") + os.pathsep + HERE

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def board(self, port, spec=""):
        """--device arguments of a board on a port, its storage in the test's directory."""
        return ["--device", f"port={port},image={self.board_image(port)}" + (f",{spec}" if spec else "")]

    def board_image(self, port):
        return self.path(f"board-{port}.img")

    def vdev(self, boards, argv, timeout=300):
        """Runs argv with the boards attached; the wire trace goes to trace.txt."""
        return run([VDEV, "--trace", self.path("trace.txt"), *boards, "--", *argv], timeout=timeout, env=self.env)

    def trace(self):
        with open(self.path("trace.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def loader(self):
        """A loader of two boot-ROM entries and the two parts written to flash."""
        parts = {}
        for name, size in (("ddr", 1800), ("usb", 6000), ("flashdata", 3000), ("flashboot", 20000)):
            parts[name] = self.write(f"{name}.bin", os.urandom(size))
        out = self.path("loader.bin")
        r = run([PACK, "loader", "-o", out, "--chip", "0x20", "--version", "2.5", "--time", "2026-01-02 03:04:05",
                 "--471", f"ddr={parts['ddr']}", "--472", f"usb={parts['usb']}",
                 "--entry", f"FlashData={parts['flashdata']}", "--entry", f"FlashBoot={parts['flashboot']}"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return out

    def package(self, name, boot):
        """A package with a GPT (boot at sector 0x4000) and the bytes `boot` as its boot partition."""
        loader = self.path("loader.bin") if os.path.exists(self.path("loader.bin")) else self.loader()
        parameter = self.write(f"{name}-parameter.txt", b"FIRMWARE_VER:1.0\nMACHINE_MODEL:farm\nTYPE: GPT\n"
                               b"CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),-@0x00006000(userdata:grow)\n")
        image = self.write(f"{name}-boot.img", boot)
        out = self.path(f"{name}.img")
        r = run([PACK, "firmware", "-o", out, "--loader", loader, "--chip", "0x20", "--version", "1.0.0",
                 "--time", "2026-03-04 05:06:07", "--item", f"parameter:{parameter},flash=0",
                 "--item", f"boot:{image},flash=0x4000,psize=0x2000"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return out

    def assertBoardHolds(self, port, boot, sector=0x4000):
        with open(self.board_image(port), "rb") as f:
            f.seek(sector * 512)
            self.assertTrue(f.read(len(boot)) == boot, f"board {port} does not hold the package's boot image")
