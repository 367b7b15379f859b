#!/usr/bin/env python3
"""Checks that every `#include "folder/..."` in the tree points down the layers.

Usage: check_layers.py SOURCE_DIR. Prints one line per wrong include and exits 1 when there is one.
The table below is the one docs/architecture.md explains.
"""
import os
import re
import sys

FOLDERS = ["include", "base", "log", "console", "image", "comm", "scan", "disk", "device", "partition",
           "upgrade", "app", "vdev", "tools", "tests", "fuzz", "bench"]
BELOW_APP = ["include", "base", "log", "console", "image", "comm", "scan", "disk", "device", "partition",
             "upgrade"]

# Folder (or file) -> the folders (or headers) it may include besides itself. The longest matching key wins.
ALLOWED = {
    "include": [],
    "base": ["include"],
    "log": ["include", "base"],
    "console": ["include", "base", "log"],
    "image": ["include", "base", "log"],
    # The SFI/EXF command file may print.
    "image/FirmwareCommands.cpp": ["include", "base", "log", "console"],
    "comm": ["include", "base", "log", "image/Checksum.hpp"],
    "scan": ["include", "base", "log", "comm"],
    # SD prints its progress.
    "scan/SwitchDevice.cpp": ["include", "base", "log", "comm", "console"],
    "disk": ["include", "base", "log", "console"],
    "device": ["include", "base", "log", "comm", "image"],
    "partition": ["include", "base", "log", "console", "image", "comm", "scan", "disk", "device"],
    # File-format readers stay free of the transport and the device so they can be fuzzed.
    "partition/ParameterFile": ["include", "base", "log", "image"],
    "partition/Gpt.": ["include", "base", "log", "image"],
    "partition/DeviceTables": ["include", "base", "log", "image"],
    "upgrade": BELOW_APP,
    "app": BELOW_APP,
    "vdev": ["include", "base", "comm"],
    "vdev/model": ["include"],
    "vdev/bench": BELOW_APP + ["vdev"],
    "tools": BELOW_APP,
    "fuzz": BELOW_APP + ["vdev"],
    "bench": BELOW_APP + ["vdev", "tools"],
    "tests": BELOW_APP + ["app", "vdev", "tools", "tests"],
}

# Headers a folder must not include although its layer would allow them: the device object takes
# the process settings only as attributes the handlers set.
FORBIDDEN = {
    "device": ["base/Config.hpp"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def rule_for(path):
    """The longest key that is the path's folder, a folder above it, or a prefix of its file name."""
    best = None
    for key in ALLOWED:
        if path.startswith(key + "/") or ("/" in key and path.startswith(key)):
            if best is None or len(key) > len(best):
                best = key
    return best


def allowed(path, target):
    key = rule_for(path)
    # A folder includes its own headers; vdev/model only its own, not the rest of vdev/.
    home = "vdev/model" if key == "vdev/model" else path.split("/")[0]
    if target in FORBIDDEN.get(path.split("/")[0], []):
        return False
    if target.startswith(home + "/"):
        return True
    return any(target == entry or target.startswith(entry + "/") for entry in ALLOWED[key])


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    wrong = []
    checked = 0
    for top in FOLDERS:
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".c")):
                    continue
                full = os.path.join(directory, name)
                path = os.path.relpath(full, root)
                with open(full, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        if target.split("/")[0] not in FOLDERS or "/" not in target:
                            continue
                        checked += 1
                        if target in FORBIDDEN.get(path.split("/")[0], []):
                            wrong.append(f"{path}:{number}: includes \"{target}\"; {path.split('/')[0]} never includes it")
                        elif not allowed(path, target):
                            wrong.append(f"{path}:{number}: includes \"{target}\"; {rule_for(path)} may include only: "
                                         f"{', '.join(ALLOWED[rule_for(path)]) or 'nothing outside itself'}")
    for line in wrong:
        print(line)
    if wrong:
        print(f"{len(wrong)} include(s) point up or across the layers; see docs/architecture.md")
        return 1
    print(f"{checked} includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
