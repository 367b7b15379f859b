#!/usr/bin/env python3
"""Checks that every `#include "folder/..."` in the tree points down the layers, that every
`Class::member` defined in a .cpp is defined in the folder of the header that declares the class, and that
the product writes standard output only through its one sink, console/Output.cpp.

Usage: check_layers.py SOURCE_DIR. Prints one line per wrong include or misplaced definition and exits 1
when there is one. The table below is the one docs/architecture.md explains.
"""
import os
import re
import sys

FOLDERS = ["include", "base", "log", "console", "image", "partition", "check", "comm", "scan", "disk", "device", "writers",
           "record", "upgrade", "station", "app", "vdev", "tools", "tests", "fuzz", "bench"]
BELOW_APP = ["include", "base", "log", "console", "image", "partition", "check", "comm", "scan", "disk", "device", "writers",
             "record", "upgrade"]

# Folder (or file) -> the folders (or headers) it may include besides itself. The longest matching key wins.
ALLOWED = {
    "include": [],
    "base": ["include"],
    "log": ["include", "base"],
    "console": ["include", "base", "log"],
    "image": ["include", "base", "log"],
    # The SFI/EXF command file may print.
    "image/FirmwareCommands.cpp": ["include", "base", "log", "console"],
    # The file formats stay free of the transport, the device and the console so they can be fuzzed.
    "partition": ["include", "base", "log", "image/Checksum.hpp"],
    # GPT writes its file and prints.
    "partition/GptCommand.cpp": ["include", "base", "log", "image/Checksum.hpp", "console"],
    # The package check reads packages and their parameter, and prints nothing.
    "check": ["include", "base", "log", "image", "partition"],
    "comm": ["include", "base", "log", "image/Checksum.hpp"],
    "scan": ["include", "base", "log", "comm"],
    # SD prints its progress.
    "scan/SwitchDevice.cpp": ["include", "base", "log", "comm", "console"],
    "disk": ["include", "base", "log", "console"],
    "device": ["include", "base", "log", "comm", "image", "partition/ParameterFile.hpp", "partition/Gpt.hpp",
               "partition/DeviceTables.hpp"],
    "writers": ["include", "base", "log", "console", "image", "partition", "check", "comm", "scan", "disk", "device"],
    # The record store: plain data and SQL, and the serial-number item's limit; it prints nothing.
    "record": ["include", "base", "log", "comm/VendorSerial.hpp"],
    "upgrade": BELOW_APP,
    # The station page's state and server: fed by app/, it knows nothing of the boards' flows.
    "station": ["include", "base", "log"],
    "app": BELOW_APP + ["station"],
    "vdev": ["include", "base", "comm"],
    "vdev/model": ["include"],
    "vdev/bench": BELOW_APP + ["vdev"],
    "tools": BELOW_APP,
    "fuzz": BELOW_APP + ["station", "vdev", "tools"],
    "bench": BELOW_APP + ["station", "vdev", "tools"],
    "tests": BELOW_APP + ["station", "app", "vdev", "tools", "tests"],
}

# Headers a folder must not include although its layer would allow them: the device object takes
# the process settings only as attributes the handlers set.
FORBIDDEN = {
    "device": ["base/Config.hpp"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# A class or struct declared with a body (not a forward declaration) in a header.
CLASS = re.compile(r'^\s*(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?!\s*;)')
# A member defined outside its class: a line that starts at column 0 and names Class::member followed by
# its parameters, a brace or an initialiser. Statements inside bodies are indented, so calls do not match.
MEMBER = re.compile(r'^(?!\s)(?:[\w:<>,*&\s]*?[\s*&])?(\w+)::(~?\w+)\s*(?:\(|\{|=)')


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


def sources(root):
    """(path relative to root, full path) of every C and C++ file in the checked folders."""
    for top in FOLDERS:
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".cpp", ".hpp", ".h", ".c")):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root), full


def class_folders(root):
    """Class name -> the folders of the headers that declare it with a body."""
    folders = {}
    for path, full in sources(root):
        if not path.endswith((".hpp", ".h")):
            continue
        with open(full, encoding="utf-8", errors="replace") as source:
            for line in source:
                match = CLASS.match(line)
                if match:
                    folders.setdefault(match.group(1), set()).add(os.path.dirname(path))
    return folders


def misplaced_members(root):
    """Member definitions in a .cpp outside the folder of the header that declares their class."""
    folders = class_folders(root)
    wrong = []
    for path, full in sources(root):
        if not path.endswith(".cpp"):
            continue
        with open(full, encoding="utf-8", errors="replace") as source:
            lines = source.readlines()
        # A class the .cpp declares itself is its own, whatever a header elsewhere names the same.
        local = {match.group(1) for match in map(CLASS.match, lines) if match}
        for number, line in enumerate(lines, 1):
            match = MEMBER.match(line)
            if not match or match.group(1) not in folders or match.group(1) in local:
                continue
            homes = folders[match.group(1)]
            if os.path.dirname(path) not in homes:
                wrong.append(f"{path}:{number}: defines {match.group(1)}::{match.group(2)}, which belongs in "
                             f"{' or '.join(sorted(h + '/' for h in homes))} beside its class")
    return wrong


# Calls that write standard output; the product's folders leave them to the sink.
STDOUT = re.compile(r'(?<![\w.>:])(?:printf|puts|putchar|vprintf)\s*\(|\b(?:fputs|fputc|fwrite|fprintf|fflush)\s*\([^;]*\bstdout\b|std::cout\b')
SINK = "console/Output.cpp"


def stray_output(root):
    """Lines of the product folders that write standard output without the sink."""
    wrong = []
    for path, full in sources(root):
        if path.split("/")[0] not in BELOW_APP + ["station", "app"] or path == SINK:
            continue
        with open(full, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                code = line.split("//")[0]
                if STDOUT.search(code):
                    wrong.append(f"{path}:{number}: writes standard output; use the sink in console/Output.hpp")
    return wrong


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    wrong = []
    checked = 0
    for path, full in sources(root):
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
    misplaced = misplaced_members(root)
    stray = stray_output(root)
    for line in wrong + misplaced + stray:
        print(line)
    if wrong:
        print(f"{len(wrong)} include(s) point up or across the layers; see docs/architecture.md")
    if misplaced:
        print(f"{len(misplaced)} member definition(s) lie outside their class's folder; see docs/architecture.md")
    if stray:
        print(f"{len(stray)} line(s) write standard output outside {SINK}")
    if wrong or misplaced or stray:
        return 1
    print(f"{checked} includes follow the layers; every member is defined beside its class")
    return 0


if __name__ == "__main__":
    sys.exit(main())
