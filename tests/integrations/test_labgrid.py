"""zentool_labgrid in labgrid's local mode (an environment file, no coordinator) under zentool-vdev."""
import json
import os
import sys
import unittest

import farm

RUNNER = os.path.join(farm.HERE, "labgrid_run.py")
NOTE = "Note:Communication issues,Certainly please check usb,Completely please check device"


class Labgrid(farm.BoardTest):
    def environment(self, targets):
        """An environment file: one target per (name, resource match) with a ZentoolDriver."""
        lines = ["targets:"]
        for name, match in targets:
            lines += [f"  {name}:", "    resources:", "      ZentoolUSBLoader:", "        match:"]
            lines += [f"          {key}: '{value}'" for key, value in match.items()]
            lines += ["    drivers:", "      ZentoolDriver: {}"]
        lines += ["tools:", f"  zentool: {farm.ZENTOOL}", "imports:", "  - zentool_labgrid", ""]
        return self.write("env.yaml", "\n".join(lines).encode())

    def labgrid(self, boards, targets, *calls):
        r = self.vdev(boards, [sys.executable, RUNNER, self.environment(targets), *calls])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        outcomes = [json.loads(line[8:]) for line in r.stdout.splitlines() if line.startswith("OUTCOME ")]
        self.assertEqual(len(outcomes), len(calls), r.stdout + r.stderr)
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
        # Plugged 3 s after zentool-vdev starts: after labgrid has started and asked for the driver, within
        # the 5 s activation waits for a resource.
        [flash] = self.labgrid(self.board("1-5", "mode=maskrom,plug_at_ms=3000"),
                               [("board", {"ID_PATH": "pci-0000:00:14.0-usb-0:5"})], f"board:flash:{package}")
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


if __name__ == "__main__":
    unittest.main()
