#!/usr/bin/env python3
"""Checks zentool --json output read from standard input: every line is one JSON object that the
events schema accepts, and the last one is the command's result. Prints each problem; exit 1 on any."""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    raw = sys.stdin.buffer.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        print(f"not UTF-8: {error}")
        return 1
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    else:
        problems.append("the output does not end with a line feed")
    objects = []
    for number, line in enumerate(lines, 1):
        try:
            value = json.loads(line)
        except ValueError as error:
            problems.append(f"line {number} is not JSON ({error}): {line!r}")
            continue
        for error in validator.iter_errors(value):
            problems.append(f"line {number}: {error.message}: {line}")
        objects.append(value)
    if not objects or objects[-1].get("type") != "result":
        problems.append("the last line is not the result")
    if sum(1 for o in objects if isinstance(o, dict) and o.get("type") == "result") != 1:
        problems.append("not exactly one result line")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
