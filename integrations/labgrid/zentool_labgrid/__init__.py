"""zentool in labgrid: name `zentool_labgrid` under `imports:` in an environment file.

Registers the resources ZentoolUSBLoader and NetworkZentoolUSBLoader and the driver ZentoolDriver.
"""
from .driver import ZentoolDriver, ZentoolError
from .resource import NetworkZentoolUSBLoader, ZentoolUSBLoader

__all__ = ["ZentoolDriver", "ZentoolError", "ZentoolUSBLoader", "NetworkZentoolUSBLoader"]
