"""The build order as cmake/TovraModules.cmake writes it, for the checks that read the sources."""

import os
import re
import sys

# TOVRA_MODULE_LEVELS pairs each folder with its level.
MODULES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "cmake",
                            "TovraModules.cmake")


def read_levels(path=MODULES_FILE):
    """Each folder of the build order with its level, in the order the file gives them."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    m = re.search(r"set\(\s*TOVRA_MODULE_LEVELS\s+([^)]*)\)", text)
    if not m:
        sys.exit(f"{path}: no set(TOVRA_MODULE_LEVELS ...)")
    words = m.group(1).split()
    if len(words) % 2:
        sys.exit(f"{path}: TOVRA_MODULE_LEVELS is not a list of folder and level pairs")
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}
