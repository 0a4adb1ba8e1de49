#!/usr/bin/env python3
"""Fails when a source folder includes a header from a folder above it.

The folders stack bottom up as LAYERS lists them; a folder may include its own
headers and those of any folder below it, never one above or beside it that
is not listed as allowed. The tools stand beside the daemon and may use the
libraries below it.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Each folder with the folders it may include besides its own.
LAYERS = {
    # The rule for showing outside text (text/Text.h) serves the protocol
    # library's messages, the log entries and the tools alike.
    "text": set(),
    "log": {"text"},
    "ravix": {"text"},
    "image": set(),
    # The counters and the trace ring, on the image's register types.
    "stats": {"image"},
    "link": {"ravix", "log", "text", "image"},
    "wire": {"log", "text"},
    "net": set(),
    "service": {"ravix", "log", "text", "image", "stats", "link", "wire", "net"},
    "modbus": {"image", "stats", "net"},
    "enip": {"image", "stats", "net"},
    "daemon": {"ravix", "log", "text", "image", "stats", "link", "wire", "net", "service", "modbus", "enip"},
    "tools": {"ravix", "log", "text", "wire", "modbus", "image"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def violations():
    found = []
    folders = set(LAYERS)
    for folder, allowed in LAYERS.items():
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c"):
                continue
            for target in INCLUDE.findall(path.read_text(errors="replace")):
                top = target.split("/", 1)[0]
                if "/" in target and top in folders and top != folder and top not in allowed:
                    found.append(f"{path.relative_to(ROOT)} includes {target}")
    return found


def main():
    found = violations()
    for line in found:
        print(line)
    print(f"{len(found)} includes against the folder stack")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
