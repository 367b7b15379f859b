"""labgrid-exporter that also exports ZentoolUSBLoader: `python3 -m zentool_labgrid.exporter [ARGS]`.

labgrid's exporter knows its own resource classes only; this adds ours to its table and runs it
with the same arguments (coordinator URL, name, resource file).
"""
import attr
from labgrid.remote import exporter

from .resource import ZentoolUSBLoader


@attr.s(eq=False)
class ZentoolUSBExport(exporter.USBGenericExport):
    """Publishes the board's port path, bus and device numbers and IDs, as for labgrid's USB loaders."""

    def __attrs_post_init__(self):
        # USBGenericExport builds its local resource from labgrid's own module; build ours.
        exporter.ResourceExport.__attrs_post_init__(self)
        self.data["cls"] = f"Network{self.cls}"
        self.local = ZentoolUSBLoader(target=None, name=None, **self.local_params)


exporter.exports["ZentoolUSBLoader"] = ZentoolUSBExport

if __name__ == "__main__":
    exporter.main()
