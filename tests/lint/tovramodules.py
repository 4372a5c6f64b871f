"""The build order as cmake/TovraModules.cmake writes it, for the checks that read the sources."""

import os
import re
import sys

# TOVRA_MODULE_LEVELS pairs each folder with its level.
MODULES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "cmake",
                            "TovraModules.cmake")


def _pairs(path, name, required):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    m = re.search(r"set\(\s*" + name + r"\s+([^)]*)\)", text)
    if not m:
        if required:
            sys.exit(f"{path}: no set({name} ...)")
        return []
    words = m.group(1).split()
    if len(words) % 2:
        sys.exit(f"{path}: {name} is not a list of pairs")
    return [(words[i], words[i + 1]) for i in range(0, len(words), 2)]


def read_levels(path=MODULES_FILE):
    """Each library of the build order with its level, in the order the file gives them."""
    return {module: int(level) for module, level in _pairs(path, "TOVRA_MODULE_LEVELS", True)}


def read_folders(path=MODULES_FILE):
    """Each library of the build order with its folder under src/ (TOVRA_MODULE_FOLDERS names the
    ones that are not src/<library>), in the order of the levels."""
    folders = dict(_pairs(path, "TOVRA_MODULE_FOLDERS", False))
    return {module: folders.get(module, module) for module in read_levels(path)}
