"""zentool_labgrid in labgrid's local mode (an environment file, no coordinator) under zentool-vdev."""
import json
import os
import re
import sys
import unittest

import farm

RUNNER = os.path.join(farm.HERE, "labgrid_run.py")
NOTE = "Note:Communication issues,Certainly please check usb,Completely please check device"


class Labgrid(farm.BoardTest):
    def environment(self, targets):
        """An environment file: one target per (name, resource match[, resource attributes]) with a ZentoolDriver."""
        lines = ["targets:"]
        for name, match, *attributes in targets:
            lines += [f"  {name}:", "    resources:", "      ZentoolUSBLoader:"]
            lines += [f"        {key}: '{value}'" for key, value in (attributes[0] if attributes else {}).items()]
            lines += ["        match:"]
            lines += [f"          {key}: '{value}'" for key, value in match.items()]
            lines += ["    drivers:", "      ZentoolDriver: {}"]
        lines += ["tools:", f"  zentool: {farm.ZENTOOL}", "imports:", "  - zentool_labgrid", ""]
        return self.write("env.yaml", "\n".join(lines).encode())

    def labgrid(self, boards, targets, *calls):
        r = self.vdev(boards, [sys.executable, RUNNER, self.environment(targets), *calls])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        outcomes = [json.loads(line[8:]) for line in r.stdout.splitlines() if line.startswith("OUTCOME ")]
        self.assertEqual(len(outcomes), len(calls), r.stdout + r.stderr)
        for outcome in outcomes:
            if not outcome["ok"]:
                outcome["log"] = (r.stdout + r.stderr)[-3000:]  # what zentool printed, for the failure message
        return outcomes

    def test_flashes_a_mask_rom_board_found_by_its_id_path(self):
        boot = os.urandom(300 * 1024)
        package = self.package("fw", boot)
        [flash, verify] = self.labgrid(self.board("1-3.2", "mode=maskrom,size=64M"),
                                       [("board", {"ID_PATH": "pci-0000:00:14.0-usb-0:3.2"})],
                                       f"board:flash:{package}", f"board:verify:{package}")
        self.assertTrue(flash["ok"], flash)
        self.assertEqual(flash["path"], "1-3.2")
        self.assertEqual(flash["result"]["command"], "UF")
        self.assertTrue(verify["ok"], verify)
        self.assertBoardHolds("1-3.2", boot)

    def test_a_failing_board_raises_zentools_error(self):
        package = self.package("fw", os.urandom(64 * 1024))
        [flash] = self.labgrid(self.board("1-2", "mode=loader,fault=fail:0x15:3"),
                               [("board", {"sys_name": "1-2"})], f"board:flash:{package}")
        self.assertFalse(flash["ok"])
        self.assertEqual(flash["exception"], "ZentoolError")
        self.assertEqual(flash["error"], "Download Firmware Fail")
        self.assertEqual(flash["note"], NOTE)
        self.assertEqual(flash["text"], f"zentool UF failed: Download Firmware Fail ({NOTE})")

    def test_a_board_plugged_late_is_waited_for_and_flashed(self):
        boot = os.urandom(100 * 1024)
        package = self.package("fw", boot)
        # Plugged 8 s after zentool-vdev starts, well after labgrid has started and asked for the driver,
        # within the 30 s the resource lets activation wait.
        [flash] = self.labgrid(self.board("1-5", "mode=maskrom,plug_at_ms=8000"),
                               [("board", {"ID_PATH": "pci-0000:00:14.0-usb-0:5"}, {"wait": 30})],
                               f"board:flash:{package}")
        self.assertFalse(flash["presentBefore"], flash)
        self.assertTrue(flash["ok"], flash)
        self.assertBoardHolds("1-5", boot)

    def test_each_driver_flashes_only_its_own_board(self):
        first, second = os.urandom(80 * 1024), os.urandom(80 * 1024)
        boards = self.board("1-3.1", "mode=maskrom") + self.board("1-3.2", "mode=loader,serial=B2")
        targets = [("one", {"ID_PATH": "pci-0000:00:14.0-usb-0:3.1"}), ("two", {"ID_SERIAL_SHORT": "B2"})]
        [one] = self.labgrid(boards, targets, f"one:flash:{self.package('first', first)}")
        self.assertTrue(one["ok"], one)
        self.assertBoardHolds("1-3.1", first)
        self.assertNotIn("1-3.2 cbw", self.trace())
        [two] = self.labgrid(boards, targets, f"two:flash:{self.package('second', second)}")
        self.assertTrue(two["ok"], two)
        self.assertEqual(two["path"], "1-3.2")
        self.assertBoardHolds("1-3.2", second)
        self.assertBoardHolds("1-3.1", first)

    def test_the_resource_takes_our_boards_in_the_modes_it_names(self):
        config = self.write("config.ini", b"# a board with IDs of its own\nqxusb_id = 1234#5678#1209#0110\n")
        boards = (self.board("1-2", "mode=loader,vid=0x1234,pid=0x5678") + self.board("1-3", "mode=maskrom") +
                  self.board("1-4", "mode=msc"))
        cases = [  # target, match, attributes, taken
            ("foreign", {"sys_name": "1-2"}, {}, False),
            ("configured", {"sys_name": "1-2"}, {"config": config}, True),
            ("any", {"sys_name": "1-3"}, {}, True),
            ("maskrom", {"sys_name": "1-3"}, {"mode": "maskrom"}, True),
            ("loader", {"sys_name": "1-3"}, {"mode": "loader"}, False),
            ("download", {"sys_name": "1-4"}, {}, False),
            ("msc", {"sys_name": "1-4"}, {"mode": "msc"}, True),
        ]
        outcomes = self.labgrid(boards, [(name, match, attributes) for name, match, attributes, _ in cases],
                                *[f"{name}:avail" for name, *_ in cases])
        for (name, _, _, taken), outcome in zip(cases, outcomes):
            with self.subTest(target=name):
                self.assertEqual(outcome["avail"], taken, outcome)

    def test_the_modules_ids_are_zentools(self):
        from zentool_labgrid.ids import DOWNLOAD_IDS, MSC_IDS
        # The installed udev rule is made from zentool's own ID tables.
        with open(os.path.join(farm.BUILD, "install-files", "70-zentool.rules"), encoding="utf-8") as f:
            rule = f.read()
        granted = set(re.findall(r'ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})"', rule))
        self.assertEqual(granted, DOWNLOAD_IDS | MSC_IDS)
        self.assertFalse(DOWNLOAD_IDS & MSC_IDS)

    def test_an_exporter_publishes_the_boards_port_path(self):
        [export] = self.labgrid(self.board("1-3.2", "mode=loader,serial=E1"),
                                [("board", {"ID_SERIAL_SHORT": "E1"})], "board:export")
        params = export["params"]
        self.assertEqual(params["cls"], "NetworkZentoolUSBLoader")
        self.assertEqual((params["host"], params["path"], params["busnum"]), ("exporter1", "1-3.2", 1))
        self.assertEqual((params["vendor_id"], params["model_id"]), (0x1209, 0x0110))
        self.assertEqual((params["remotePath"], params["remoteTimeout"]), ("1-3.2", 10.0))


if __name__ == "__main__":
    unittest.main()
