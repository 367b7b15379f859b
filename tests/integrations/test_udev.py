"""The virtual boards as udev names them: pyudev and `udevadm info` under zentool-vdev."""
import json
import sys
import unittest

import farm

LIST = r"""
import json, pyudev
boards = {}
for d in pyudev.Context().list_devices(subsystem="usb", DEVTYPE="usb_device"):
    if d.properties.get("ID_VENDOR_ID") != "1209":
        continue
    attrs = {k: (d.attributes.get(k) or b"").decode() for k in ("busnum", "devnum", "idVendor", "idProduct", "serial", "manufacturer", "product")}
    boards[d.sys_name] = {"properties": dict(d.properties), "attributes": attrs, "node": d.device_node}
print(json.dumps(boards))
"""


class Udev(farm.BoardTest):
    def test_pyudev_and_udevadm_list_the_boards_with_their_udev_names(self):
        boards = self.board("1-3.2", "mode=maskrom") + self.board("1-4", "mode=loader,serial=FARM01,pid=0x0113") + \
            self.board("2-1", "mode=loader,serial=OTHER 2")
        script = self.write("list.sh", (f"{sys.executable} -c '{LIST}' && echo ===== && "
                                        "udevadm info /sys/bus/usb/devices/1-4\n").encode())
        r = self.vdev(boards, ["sh", script])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        listing, udevadm = r.stdout.split("=====\n")
        found = json.loads(listing)
        self.assertEqual(sorted(found), ["1-3.2", "1-4", "2-1"])

        cases = [  # port, serial short (None: the boot ROM reports none), ID_SERIAL, pid, bus, ID_PATH
            ("1-3.2", None, "Virtual_Board_zentool_virtual_board", "0110", "1", "pci-0000:00:14.0-usb-0:3.2"),
            ("1-4", "FARM01", "Virtual_Board_zentool_virtual_board_FARM01", "0113", "1", "pci-0000:00:14.0-usb-0:4"),
            # path_id names the ports, not the bus (as the USB 2 and USB 3 halves of one xHCI port share it)
            ("2-1", "OTHER_2", "Virtual_Board_zentool_virtual_board_OTHER_2", "0110", "2", "pci-0000:00:14.0-usb-0:1"),
        ]
        for port, short, serial, pid, bus, path in cases:
            with self.subTest(port=port):
                board = found[port]
                p, a = board["properties"], board["attributes"]
                self.assertEqual(p.get("ID_PATH"), path)
                self.assertEqual(p.get("ID_PATH_TAG"), path.replace(":", "_").replace(".", "_"))
                self.assertEqual(p.get("ID_SERIAL_SHORT"), short)
                self.assertEqual(p.get("ID_SERIAL"), serial)
                self.assertEqual((p.get("ID_VENDOR_ID"), p.get("ID_MODEL_ID")), ("1209", pid))
                self.assertEqual((p.get("ID_BUS"), p.get("DEVTYPE"), p.get("SUBSYSTEM")), ("usb", "usb_device", "usb"))
                self.assertEqual((p.get("ID_VENDOR"), p.get("ID_MODEL")), ("Virtual_Board", "zentool_virtual_board"))
                self.assertEqual(p.get("ID_USB_INTERFACES"), ":ff0605:")
                self.assertEqual(p.get("BUSNUM"), bus.zfill(3))
                self.assertEqual((a["busnum"], a["devnum"]), (bus, str(int(p["DEVNUM"]))))
                self.assertEqual((a["idVendor"], a["idProduct"], a["serial"]), ("1209", pid, (short or "").replace("_", " ")))
                self.assertEqual(board["node"], p["DEVNAME"])

        lines = udevadm.splitlines()
        for line in ("P: /devices/pci0000:00/0000:00:14.0/usb1/1-4", "E: ID_PATH=pci-0000:00:14.0-usb-0:4",
                     "E: ID_SERIAL_SHORT=FARM01", "E: ID_VENDOR_ID=1209", "E: ID_MODEL_ID=0113", "E: ID_BUS=usb",
                     "E: DEVTYPE=usb_device", "E: BUSNUM=001"):
            self.assertIn(line, lines)


if __name__ == "__main__":
    unittest.main()
