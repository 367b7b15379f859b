#!/usr/bin/env python3
"""Runs check_layers.py on small made-up trees: a member defined outside its class's folder and an include
that points up fail it, the same code in its place passes."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


HEADER = {"device/Widget.hpp": "#pragma once\nclass Widget {\npublic:\n    int Size() const;\n};\n"}
MEMBER = '#include "device/Widget.hpp"\n\nint Widget::Size() const\n{\n    return 1;\n}\n'

CASES = [
    # (name, files, expected exit status, text the output must hold)
    ("member beside its class", {**HEADER, "device/Widget.cpp": MEMBER}, 0, "every member is defined beside"),
    ("member in a higher folder", {**HEADER, "writers/Widget.cpp": MEMBER}, 1,
     "writers/Widget.cpp:3: defines Widget::Size, which belongs in device/ beside its class"),
    ("class of the .cpp's own", {**HEADER, "writers/Local.cpp": "class Widget {\n    int Size() const;\n};\n"
                                 "int Widget::Size() const { return 2; }\n"}, 0, "every member is defined beside"),
    ("a format including the device", {**HEADER, "partition/Gpt.cpp": '#include "device/Widget.hpp"\n'}, 1,
     'partition/Gpt.cpp:1: includes "device/Widget.hpp"'),
    ("the device including a format", {"partition/Gpt.hpp": "#pragma once\n",
                                       "device/Image.cpp": '#include "partition/Gpt.hpp"\n'}, 0, "1 includes follow"),
    ("the device including the writers", {"writers/W.hpp": "#pragma once\n",
                                          "device/Image.cpp": '#include "writers/W.hpp"\n'}, 1,
     'device/Image.cpp:1: includes "writers/W.hpp"'),
    ("a handler printing past the sink", {"app/Info.cpp": 'void f() { printf("x\\r\\n"); }\n'}, 1,
     "app/Info.cpp:1: writes standard output; use the sink"),
    ("a flush of standard output", {"writers/W.cpp": "void f() { fflush(stdout); }\n"}, 1,
     "writers/W.cpp:1: writes standard output"),
    ("the sink itself, snprintf and the error stream", {"console/Output.cpp": 'void f() { printf("x"); }\n',
                                                         "app/Main.cpp": 'void f(char *b) { snprintf(b, 2, "x"); '
                                                         'fprintf(stderr, "y"); }\n'}, 0, "every member is defined"),
]


def main():
    failed = 0
    for name, files, status, text in CASES:
        got, out = run(files)
        if got != status or text not in out:
            failed += 1
            print(f"FAIL {name}: exit {got}, expected {status} with {text!r}; output:\n{out}")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
