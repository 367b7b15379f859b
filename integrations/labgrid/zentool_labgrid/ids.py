"""The USB IDs of zentool's boards: the built-in ones and those a config.ini adds."""
import os
import re
import shutil

# Mask ROM and loader mode share these IDs (bcdUSB bit 0 tells the modes apart); they are the rows of
# zentool's built-in ID table, which the installed udev rule also lists.
DOWNLOAD_IDS = frozenset(("1209", f"{pid:04x}") for pid in range(0x0110, 0x011E))
# Mass-storage firmware of the boards, the camera-mode product last.
MSC_IDS = frozenset(("1209", f"{pid:04x}") for pid in range(0x00A0, 0x00A6))

_HEX = r"\s*([0-9a-fA-F]{1,4})\s*"


def config_path(tool="zentool"):
    """config.ini beside the zentool that runs (it reads the one beside its real executable)."""
    found = shutil.which(tool)
    if not found:
        return None
    return os.path.join(os.path.dirname(os.path.realpath(found)), "config.ini")


def config_ids(path):
    """(download IDs, mass-storage IDs) that config.ini adds: its last valid qxusb_id and msc_id.

    qxusb_id is newVid#newPid#knownVid#knownPid, msc_id vid#pid, hexadecimal.
    """
    download, msc = set(), set()
    try:
        with open(path, "rb") as config:
            text = config.read(1 << 20).split(b"\0")[0].decode("utf-8", "replace")
    except OSError:
        return download, msc
    qxusb = re.compile("#".join([_HEX] * 4))
    mscid = re.compile("#".join([_HEX] * 2))
    for line in text.split("\n"):
        if line.startswith("#") or "=" not in line:
            continue
        key, value = (part.strip() for part in line.rstrip("\r").split("=", 1))
        if key.lower() == "qxusb_id" and qxusb.match(value):
            ids = qxusb.match(value).groups()
            download = {(ids[0].lower().zfill(4), ids[1].lower().zfill(4))}
        elif key.lower() == "msc_id" and mscid.match(value):
            ids = mscid.match(value).groups()
            msc = {(ids[0].lower().zfill(4), ids[1].lower().zfill(4))}
    return download, msc
