#!/usr/bin/env python3
"""Every fault point and knob declared in src/platform/faults/fault_points.h is used.

A call point must be consulted by the platform layer (and, when it can withhold an object, the
layer must ask for that too); a knob must be read by the layer and set by at least one test. A
declaration nothing uses shows up here instead of lingering in the table.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
header = (root / "src/platform/faults/fault_points.h").read_text()


def table(name):
    start = header.index(name)
    return header[start:header.index("};", start)]


calls = re.findall(r'\{"([^"]+)", (true|false)\}', table("kCallPoints[]"))
knobs = re.findall(r'"([^"]+)"', table("kKnobs[]"))


def sources(folder, skip=()):
    text = []
    for path in sorted((root / folder).rglob("*")):
        if path.suffix in (".cpp", ".h") and path.name not in skip:
            text.append(path.read_text())
    return "\n".join(text)


layer = sources("src/platform", skip=("fault_points.h",))
tests = sources("tests")
problems = []
for name, withholds in calls:
    if f'"{name}"' not in layer:
        problems.append(f"call point {name}: the platform layer never consults it")
    if withholds == "true" and f'null_result("{name}")' not in layer:
        problems.append(f"call point {name}: declared as handing back an object, never withheld")
for name in knobs:
    if f'"{name}"' not in layer:
        problems.append(f"knob {name}: the platform layer never reads it")
    if f'"{name}"' not in tests:
        problems.append(f"knob {name}: no test sets it")
for problem in problems:
    print(problem)
print(f"{len(calls)} call points, {len(knobs)} knobs, {len(problems)} problems")
sys.exit(1 if problems else 0)
