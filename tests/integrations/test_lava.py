"""The LAVA device type, device dictionary and job of docs/lava.md, run with lava-run under zentool-vdev."""
import os
import re
import unittest

import farm

LAVA = os.path.join(farm.SOURCE, "integrations", "lava")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Lava(farm.BoardTest):
    def lava_run(self, boards, port, package):
        """lava-run of the documented job and device (port and package put in), zentool from the build."""
        device = read(os.path.join(LAVA, "board-1.yaml")).replace("usb:1-3.2", f"usb:{port}")
        job = read(os.path.join(LAVA, "flash-job.yaml")).replace("file:///srv/images/firmware.img",
                                                                 f"file://{package}")
        self.env["PATH"] = farm.BUILD + os.pathsep + self.env["PATH"]
        out = self.path("lava")
        r = self.vdev(boards, ["lava-run", "--job-id", "1", "--output-dir", out,
                               "--device", self.write("device.yaml", device.encode()),
                               self.write("job.yaml", job.encode())], timeout=600)
        return r, read(os.path.join(out, "result.yaml"))

    def test_the_job_flashes_the_board(self):
        boot = os.urandom(200 * 1024)
        r, result = self.lava_run(self.board("1-3.2", "mode=maskrom"), "1-3.2", self.package("fw", boot))
        self.assertEqual(r.returncode, 0, r.stdout[-4000:] + r.stderr[-4000:])
        self.assertIn("result: pass", result)
        self.assertBoardHolds("1-3.2", boot)
        # zentool's JSON lines are in the job log
        self.assertIn('"type":"result","command":"UF","ok":true', r.stdout + r.stderr)

    def test_a_failing_board_fails_the_job_with_zentools_error_in_the_log(self):
        r, result = self.lava_run(self.board("1-2", "mode=loader,fault=fail:0x15:3"), "1-2",
                                  self.package("fw", os.urandom(64 * 1024)))
        log = r.stdout + r.stderr
        self.assertEqual(r.returncode, 1, log[-4000:])
        self.assertIn("result: fail", result)
        self.assertIn("Unable to flash the device", result)
        found = re.search(r'"type":"result","command":"UF","ok":false,"exit":255,"error":"([^"]+)"', log)
        self.assertTrue(found, log[-4000:])

    def test_the_device_type_renders_the_documented_device_commands(self):
        import jinja2
        import yaml
        # base.jinja2 comes with the LAVA server; this stand-in prints only what the flasher takes.
        templates = {name: read(os.path.join(LAVA, name)) for name in ("zentool-board.jinja2", "board-1.jinja2")}
        templates["base.jinja2"] = "{{ flasher_deploy_commands | tojson }}"
        env = jinja2.Environment(loader=jinja2.DictLoader(templates))
        rendered = yaml.safe_load(env.get_template("board-1.jinja2").render())
        device = yaml.safe_load(read(os.path.join(LAVA, "board-1.yaml")))
        self.assertEqual(rendered, device["actions"]["deploy"]["methods"]["flasher"]["commands"])


if __name__ == "__main__":
    unittest.main()
