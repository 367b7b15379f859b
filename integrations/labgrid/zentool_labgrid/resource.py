"""labgrid resources for a zentool board: one found by udev on this host, and its twin on an exporter."""
import attr
from labgrid.factory import target_factory
from labgrid.resource.remote import RemoteUSBResource
from labgrid.resource.udev import USBResource

from .ids import DOWNLOAD_IDS, MSC_IDS, config_ids, config_path

MODES = (None, "maskrom", "loader", "msc")


def board_mode(device):
    """'maskrom' or 'loader' from bcdUSB (bit 0 is set in loader mode), None when unreadable."""
    version = device.attributes.get("version")
    try:
        minor = version.decode().strip().split(".")[1]
        return "loader" if int(minor, 16) & 1 else "maskrom"
    except (AttributeError, IndexError, ValueError):
        return None


@target_factory.reg_resource
@attr.s(eq=False)
class ZentoolUSBLoader(USBResource):
    """A board of ours on a USB port, matched by udev like any USBResource (ID_PATH, sys_name, ...).

    mode: None (default) takes the board in mask ROM or with its loader, as zentool's flows do;
    "maskrom", "loader" or "msc" takes one mode only, so each mode a board shows on the same port
    can be a resource of its own. config: the config.ini whose qxusb_id / msc_id add IDs (default:
    the one beside the zentool on PATH). wait: seconds activation (and each driver command) waits for
    the board, 5 as for labgrid's USB resources; more for a board that is powered on late.
    """

    mode = attr.ib(default=None, validator=attr.validators.in_(MODES))
    config = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    wait = attr.ib(default=5.0, converter=float)

    def __attrs_post_init__(self):
        # Interfaces of a device share its subsystem: take the device itself.
        self.match.setdefault("DEVTYPE", "usb_device")
        path = self.config or config_path()
        self._extra_download, self._extra_msc = config_ids(path) if path else (set(), set())
        super().__attrs_post_init__()
        self.timeout = self.wait

    def filter_match(self, device):
        ids = (device.properties.get("ID_VENDOR_ID"), device.properties.get("ID_MODEL_ID"))
        if self.mode == "msc":
            if ids not in MSC_IDS and ids not in self._extra_msc:
                return False
        else:
            if ids not in DOWNLOAD_IDS and ids not in self._extra_download:
                return False
            if self.mode is not None and board_mode(device) != self.mode:
                return False
        return super().filter_match(device)


@target_factory.reg_resource
@attr.s(eq=False)
class NetworkZentoolUSBLoader(RemoteUSBResource):
    """A ZentoolUSBLoader on an exporter (exported by `python3 -m zentool_labgrid.exporter`)."""

    def __attrs_post_init__(self):
        self.timeout = 10.0
        super().__attrs_post_init__()
