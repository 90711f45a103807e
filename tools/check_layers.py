#!/usr/bin/env python3
"""The layering of src/: a file may include headers from its own folder and from folders of a lower
layer only. Fails, naming each include that reaches up or sideways, when one does not.

Usage: check_layers.py [REPO_ROOT]
"""
import pathlib
import re
import sys

# The layers of src/, lowest first. Folders on one line share a layer but do not include each
# other. docs/architecture.md describes what changes in each.
LAYERS = [
    ["base"],
    ["frame"],
    ["stages"],
    ["platform"],
    ["decoder", "encoder", "engine"],
    ["cli"],
    ["console"],
    ["split"],
    ["run"],
    ["join"],
    ["lanes"],
    ["app"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
# The same inside platform/, lowest first: the fault points its vocabulary asks, the vocabulary,
# the FFmpeg helpers both sides share, then the reader and the sound, the writers above the sound
# they copy, and the test-only fault plans on top.
PLATFORM_LAYERS = [
    ["faults"],
    ["api"],
    ["ffmpeg"],
    ["read", "sound"],
    ["write"],
    ["testing"],
]
PLATFORM_RANK = {folder: rank for rank, folders in enumerate(PLATFORM_LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def platform_problems(relative, included):
    """The sub-folder rule inside platform/ for one include of a file there."""
    if len(relative.parts) < 3:
        return [f"src/{relative}: a file in platform/ itself belongs in one of its folders"]
    folder = relative.parts[1]
    parts = included.split("/")
    target = parts[1] if len(parts) > 2 else None
    for name in (folder, target):
        if name not in PLATFORM_RANK:
            return [f"src/{relative}: platform/{name}/ is in no layer of platform/ ({__file__})"]
    if target != folder and PLATFORM_RANK[target] >= PLATFORM_RANK[folder]:
        return [f"src/{relative}: platform/{folder}/ includes \"{included}\" from "
                f"platform/{target}/, which is not below it"]
    return []


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(src)
        if len(relative.parts) < 2:
            problems.append(f"src/{relative}: a file in src/ itself belongs in a layer's folder")
            continue
        folder = relative.parts[0]
        if folder not in RANK:
            problems.append(f"src/{relative}: folder {folder}/ is in no layer ({__file__})")
            continue
        for included in INCLUDE.findall(path.read_text()):
            target = included.split("/")[0] if "/" in included else None
            if target is None or target not in RANK:
                problems.append(f"src/{relative}: includes \"{included}\", which names no layer's "
                                "folder")
            elif target != folder and RANK[target] >= RANK[folder]:
                problems.append(f"src/{relative}: {folder}/ includes \"{included}\" from {target}/, "
                                "which is not below it")
            elif target == folder == "platform":
                problems += platform_problems(relative, included)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layering", file=sys.stderr)
        return 1
    print("check_layers: src/ includes only its own folder or the layers below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
