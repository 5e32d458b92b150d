#!/usr/bin/env python3
"""The layers of src/ include one another downward only.

Each folder of src/ is a layer: cli over reports over files over walk over
io. An include names the layer it reaches into ("walk/record_copier.hpp");
one that names a layer above its own is a wrong-way include. The walk reaches into io through its
interfaces (byte_io.hpp, dense_output.hpp) and the limits of the format
(limits.hpp) alone.
"""
import pathlib
import re
import sys

LAYERS = ["io", "walk", "files", "reports", "cli"]
WALK_SEES_OF_IO = {"io/byte_io.hpp", "io/dense_output.hpp", "io/limits.hpp"}


def wrong_way_includes(src):
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in LAYERS:
            found.append(f"{path}: not in a layer's folder")
            continue
        for match in include.finditer(path.read_text()):
            target = match.group(1)
            target_layer = target.split("/")[0]
            line = path.read_text().count("\n", 0, match.start(1)) + 1
            if target_layer not in LAYERS:
                found.append(f"{path}:{line}: includes {target}, which names no layer")
            elif LAYERS.index(target_layer) > LAYERS.index(layer):
                found.append(f"{path}:{line}: includes {target}, a layer above {layer}")
            elif layer == "walk" and target_layer == "io" and target not in WALK_SEES_OF_IO:
                found.append(f"{path}:{line}: includes {target}; the walk sees only io's interfaces")
    return found


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    found = wrong_way_includes(src)
    for line in found:
        print(line)
    if not list(src.rglob("*.cpp")):
        print(f"{src}: no sources")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
