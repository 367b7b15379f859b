"""The LAVA device type, device dictionary and job of docs/lava.md, run with lava-run under zentool-vdev."""
import json
import os
import unittest

import farm

LAVA = os.path.join(farm.SOURCE, "integrations", "lava")
NOTE = "Note:Communication issues,Certainly please check usb,Completely please check device"


def zentool_records(log):
    """zentool's JSON objects as the job log carries them: messages ">> {...}" of LAVA's log lines."""
    records = []
    for line in log.splitlines():
        try:
            message = json.loads(line).get("msg")
        except ValueError:
            continue
        if isinstance(message, str) and message.startswith(">> {"):
            records.append(json.loads(message[3:].strip()))
    return records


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
        r = self.vdev(boards, ["lava-run", "--job-id", str(os.getpid()), "--output-dir", out,
                               "--device", self.write("device.yaml", device.encode()),
                               self.write("job.yaml", job.encode())], timeout=600)
        return r, read(os.path.join(out, "result.yaml")), zentool_records(r.stdout + r.stderr)

    def test_the_job_flashes_the_board(self):
        boot = os.urandom(200 * 1024)
        r, result, records = self.lava_run(self.board("1-3.2", "mode=maskrom"), "1-3.2", self.package("fw", boot))
        self.assertEqual(r.returncode, 0, r.stderr[-4000:])
        self.assertIn("result: pass", result)
        self.assertBoardHolds("1-3.2", boot)
        # zentool's JSON lines are in the job log, its result last
        self.assertEqual(records[-1], {"type": "result", "command": "UF", "ok": True, "exit": 0})

    def test_a_failing_board_fails_the_job_with_zentools_error_in_the_log(self):
        r, result, records = self.lava_run(self.board("1-2", "mode=loader,fault=fail:0x15:3"), "1-2",
                                           self.package("fw", os.urandom(64 * 1024)))
        self.assertEqual(r.returncode, 1, r.stderr[-4000:])
        self.assertIn("result: fail", result)
        self.assertIn("error_msg: Unable to flash the device", result)
        self.assertEqual(records[-1], {"type": "result", "command": "UF", "ok": False, "exit": 255,
                                       "error": "Download Firmware Fail", "note": NOTE})

    def test_the_documentation_shows_the_files_as_they_are(self):
        doc = read(os.path.join(farm.SOURCE, "docs", "lava.md"))
        for name in ("zentool-board.jinja2", "board-1.jinja2", "board-1.yaml", "flash-job.yaml"):
            with self.subTest(name=name):
                block = "".join("    " + line if line.strip() else line for line in read(os.path.join(LAVA, name)).splitlines(True))
                self.assertIn(block, doc)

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
