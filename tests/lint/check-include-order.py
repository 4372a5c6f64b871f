#!/usr/bin/env python3
"""Checks that every folder includes only the folders before it in the build order, as
cmake/TovraModules.cmake gives it (TOVRA_MODULE_LEVELS):

    core -> core/records, platform -> models -> audio, llm -> assist, calendar -> session
         -> widgets -> views, settings_ui -> shell

A folder may include itself and the folders of earlier levels; folders of one level (records and
platform, audio and llm, assist and calendar, views and settings_ui) may not include each other.
A library's folder may lie inside another's (core/records inside core): its files belong to it,
not to the outer one. Every project include is written as its path under src/
("core/async/task.h"). A test in tests/<folder>/ may include what the libraries of src/<folder>
may (tests/core: core and core/records), the files of its own test folder and tests/support; a
file of tests/support counts with every folder it reaches through its own includes.

No file includes a Qt module header (<QtCore>, <QtTest>, ...): each brings every header of its
module, and of the modules it depends on, which costs each file that includes it seconds of
compile time; a file includes the headers of the classes it uses.

Usage:
  check-include-order.py ROOT             check ROOT/src and ROOT/tests
  check-include-order.py --fixture ROOT   the findings must be exactly the lines marked
                                          `// rejected` in the files under ROOT
"""

import argparse
import os
import re
import sys

# The build order is written once, in cmake/TovraModules.cmake. (No bytecode beside the sources.)
sys.dont_write_bytecode = True
from tovramodules import read_folders, read_levels  # noqa: E402

LEVELS = read_levels()
# Each library's folder under src/, the innermost first, so that a path finds its own library.
FOLDERS = sorted(read_folders().items(), key=lambda item: -item[1].count("/"))
SUPPORT = "support"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
QT_MODULES = {
    "QtCore", "QtGui", "QtWidgets", "QtNetwork", "QtDBus", "QtTest", "QtMultimedia",
    "QtMultimediaWidgets", "QtConcurrent", "QtSvg", "QtSql", "QtXml", "QtOpenGL", "QtPrintSupport",
}


def may_include(module, other):
    return other == module or LEVELS[other] < LEVELS[module]


def module_of(path):
    """The library a path under src/ belongs to ("core/records/x.h": records), else None."""
    for module, folder in FOLDERS:
        if path.startswith(folder + "/"):
            return module
    return None


def libraries_in(folder):
    """The libraries whose folder is src/<folder> or lies inside it."""
    return [module for module, path in FOLDERS if path == folder or path.startswith(folder + "/")]


def sources(folder):
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(root, name)


def includes(path):
    """(line, quoted, text) of each #include of a file (block comments are not looked into)."""
    found = []
    in_comment = False
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            if in_comment:
                if "*/" not in text:
                    continue
                text = text.split("*/", 1)[1]
                in_comment = False
            m = INCLUDE.match(text)
            if m:
                found.append((number, m.group(1) == '"', m.group(2)))
            elif "/*" in text and "*/" not in text.split("/*", 1)[1]:
                in_comment = True
    return found


class Tree:
    def __init__(self, root):
        self.root = root
        self.src = os.path.join(root, "src")
        self.tests = os.path.join(root, "tests")
        self.support = os.path.join(self.tests, SUPPORT)
        self._reach = {}

    def module_include(self, text):
        """The library an include names when it is a path under src/, else None."""
        return module_of(text)

    def reach(self, path, visiting=()):
        """Every folder a file of tests/support reaches through its includes: {folder: chain}."""
        if path in self._reach:
            return self._reach[path]
        reached = {}
        for _, quoted, text in includes(path):
            module = self.module_include(text)
            if module:
                reached.setdefault(module, text)
                continue
            if not quoted:
                continue
            other = os.path.normpath(os.path.join(self.support, text))
            if os.path.isfile(other) and other != path and other not in visiting:
                for m, chain in self.reach(other, visiting + (path,)).items():
                    reached.setdefault(m, f"{text} -> {chain}")
        self._reach[path] = reached
        return reached

    def check(self):
        problems = []
        for module_dir, is_test in ((self.src, False), (self.tests, True)):
            if not os.path.isdir(module_dir):
                continue
            for name in sorted(os.listdir(module_dir)):
                folder = os.path.join(module_dir, name)
                owners = libraries_in(name)
                if not os.path.isdir(folder) or not owners:
                    continue  # tests/support and the checks' own folders are no build folder
                for path in sources(folder):
                    if is_test:
                        problems += self.check_file(path, name, owners, is_test)
                    else:
                        module = module_of(os.path.relpath(path, module_dir))
                        problems += self.check_file(path, module, [module], is_test)
        return problems

    def check_file(self, path, module, owners, is_test):
        """module: the library of a file of src/, the folder of a test; owners: the libraries
        whose includes it may make."""
        problems = []
        here = os.path.dirname(path)
        for line, quoted, text in includes(path):
            other = self.module_include(text)
            if other:
                if not any(may_include(owner, other) for owner in owners):
                    problems.append((path, line, f'{module} may not include "{text}" ({other} is not before it)'))
                continue
            if not quoted and text.split("/")[-1] in QT_MODULES:
                problems.append((path, line, f"<{text}> is a module header: include the headers of the classes "
                                             "the file uses"))
                continue
            if not quoted or text.endswith(".moc"):
                continue  # a system header, or the meta-object code moc makes of this file
            if is_test:
                if os.path.isfile(os.path.join(here, text)):
                    continue
                support_file = os.path.normpath(os.path.join(self.support, text))
                if os.path.isfile(support_file):
                    for reached, chain in sorted(self.reach(support_file).items()):
                        if not any(may_include(owner, reached) for owner in owners):
                            problems.append((path, line, f'{module} may not include "{text}": it reaches '
                                                         f'{reached} ({chain})'))
                    continue
                problems.append((path, line, f'"{text}" is neither a path under src/ nor a file of this test\'s '
                                             'folder or tests/support'))
            else:
                problems.append((path, line, f'"{text}": write project includes as their path under src/'))
        return problems


def marked_lines(root):
    marked = set()
    for path in sources(root):
        with open(path, encoding="utf-8") as f:
            for number, text in enumerate(f, 1):
                if re.search(r"//\s*rejected\b", text):
                    marked.add((path, number))
    return marked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--fixture", action="store_true", help="compare with the marks under ROOT")
    args = parser.parse_args()
    problems = Tree(args.root).check()
    if args.fixture:
        found = {(path, line) for path, line, _ in problems}
        marked = marked_lines(args.root)
        for path, line, reason in problems:
            state = "rejected as marked" if (path, line) in marked else "REJECTED BUT NOT MARKED"
            print(f"{path}:{line}: {state}: {reason}")
        for path, line in sorted(marked - found):
            print(f"{path}:{line}: MARKED BUT ACCEPTED")
        ok = found == marked and bool(marked)
        print(f"{len(marked)} marked, {len(found)} rejected: {'as marked' if ok else 'MISMATCH'}")
        return 0 if ok else 1
    for path, line, reason in problems:
        print(f"{os.path.relpath(path, args.root)}:{line}: {reason}")
    if problems:
        print(f"{len(problems)} include(s) against the build order")
        return 1
    print("every include follows the build order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
