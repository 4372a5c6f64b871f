#!/usr/bin/env python3
"""Checks that docs/ARCHITECTURE.md names every library and every serial queue of the code, and
that every class, file and folder it names exists.

The libraries are those of cmake/TovraModules.cmake (TOVRA_MODULE_LEVELS); the map names each by
its folder, `src/<folder>` (TOVRA_MODULE_FOLDERS: `src/core/records`). The serial queues are the SerialQueue objects that src/ creates, each
named by the label its constructor is given; the map names each label as it is written (a label
that only begins another one does not count). A queue's label must be a string literal where the
queue is made (QStringLiteral("..."), QString("...") or u"..."), so that it can be read here:
a queue made from anything else is a finding too.

What the map names is read from its `code spans`:
- a file or folder (a span with a slash, or a name with a file's extension): it exists under ROOT,
  under ROOT/src, or, for a bare name or a path within a folder the text gives around it
  (`recordfields.h`, `async/`), as the end of a path in the tree; build/ is the build's own;
- a class (a name that begins with a capital and holds a small letter: `HistoryStore`,
  `APIError`; Qt's Q names are Qt's): declared in src/ as a class, struct, enum, namespace or
  type alias, else at least a name the code of src/ uses (an enumerator such as `System`);
- a member (`HistoryStore::writer`, `AIBackend::OnDevice`): its class declared in src/ and the
  member's name used in the code of a file that declares it (the header and its .cpp).
Each one missing is the finding "missing <name>".

Usage:
  check-architecture-map.py ROOT             check ROOT/docs/ARCHITECTURE.md against ROOT
  check-architecture-map.py --fixture ROOT   the findings must be exactly the names listed, one
                                             a line, in ROOT/expected-findings
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # no bytecode beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lint"))
from tovramodules import read_folders  # noqa: E402  (the build order's one reader)

LITERAL = r'(?:QStringLiteral\(\s*"([^"]*)"\s*\)|QString\(\s*"([^"]*)"\s*\)|u"([^"]*)"(?:_s)?)'
# The argument of a construction, up to its closing parenthesis or brace (labels hold neither).
ARGUMENT = r'\s*([^(){}]*(?:\([^()]*\))?[^(){}]*?)\s*[)}]'
# make_unique<SerialQueue>(…), make_shared<SerialQueue>(…), new SerialQueue(…), and a variable
# SerialQueue name(…) / SerialQueue name{…}.
CONSTRUCTIONS = [
    re.compile(r'make_(?:unique|shared)\s*<\s*(?:tovra::)?SerialQueue\s*>\s*\(' + ARGUMENT),
    re.compile(r'\bnew\s+(?:tovra::)?SerialQueue\s*[({]' + ARGUMENT),
    re.compile(r'(?<![\w:&*<])(?:tovra::)?SerialQueue\s+(?!&)\w+\s*[({]' + ARGUMENT),
]
# A member held by value: SerialQueue m_name; — made by name(…) in a constructor's list.
MEMBER = re.compile(r'(?<![\w:&*<])(?:tovra::)?SerialQueue\s+(\w+)\s*;')


def read_modules(root):
    return list(read_folders(os.path.join(root, "cmake", "TovraModules.cmake")).values())


def sources(root):
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


def without_comments(text):
    # Keeps the line count, so findings can name their line.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def label_of(argument):
    m = re.fullmatch(LITERAL, argument.strip())
    if not m:
        return None
    return next(group for group in m.groups() if group is not None)


def queue_labels(root):
    """(labels, problems): every label of a queue made in src/, and the queues whose label is
    not a literal."""
    labels = set()
    problems = []
    texts = {}
    for path in sources(root):
        with open(path, encoding="utf-8") as f:
            texts[path] = without_comments(f.read())

    def take(path, match, argument):
        line = texts[path].count("\n", 0, match.start()) + 1
        label = label_of(argument)
        if label is None:
            problems.append(f"{os.path.relpath(path, root)}:{line}: a serial queue whose label is not a "
                            f"string literal: {argument!r}")
        else:
            labels.add(label)

    for path, text in texts.items():
        for pattern in CONSTRUCTIONS:
            for match in pattern.finditer(text):
                take(path, match, match.group(1))
        for member in MEMBER.finditer(text):
            name = member.group(1)
            # The constructor that makes it: the file itself or the .cpp beside the header.
            stem = os.path.splitext(path)[0]
            candidates = [p for p in (path, stem + ".cpp") if p in texts]
            found = False
            for other in candidates:
                for made in re.finditer(r'[:,]\s*' + re.escape(name) + r'\s*[({]' + ARGUMENT, texts[other]):
                    take(other, made, made.group(1))
                    found = True
            if not found:
                line = text.count("\n", 0, member.start()) + 1
                problems.append(f"{os.path.relpath(path, root)}:{line}: the serial queue {name} is made "
                                f"without a label in a constructor's list")
    return labels, problems


EXTENSIONS = (".h", ".cpp", ".cmake", ".py", ".sh", ".ts", ".supp", ".md", ".txt", ".json", ".desktop", ".xml",
              ".svg", ".conf")
TYPE = re.compile(r"\b(?:class|struct|union|enum(?:\s+class|\s+struct)?|namespace)\s+(?:\[\[[^\]]*\]\]\s*)?"
                  r"(?:\w+_EXPORT\s+)?([A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)|\busing\s+(\w+)\s*=|\btypedef\b[^;]*?\b(\w+)\s*;")
CLASS_NAME = re.compile(r"[A-Z]\w*")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


class Tree:
    """The files of ROOT, the types src/ declares and the names its code uses."""

    def __init__(self, root, texts):
        self.root = root
        self.paths = set()
        for folder in ("src", "tests", "bench", "cmake", "data", "docs", "scripts", "translations", ".ci"):
            for where, dirs, files in os.walk(os.path.join(root, folder)):
                dirs[:] = [d for d in dirs if d != "__pycache__"]
                relative = os.path.relpath(where, root)
                self.paths.add(relative + "/")
                for name in files:
                    self.paths.add(os.path.join(relative, name))
        self.declared = {}  # type name: the files that declare it
        self.words = set()
        self.words_of = {}
        for path, text in texts.items():
            words = set(IDENTIFIER.findall(text))
            self.words_of[path] = words
            self.words |= words
            for match in TYPE.finditer(text):
                for name in (match.group(1), match.group(2), match.group(3)):
                    for part in (name or "").split("::"):
                        if part:
                            self.declared.setdefault(part, set()).add(path)

    def path_exists(self, name):
        if name.startswith("build/"):
            return True  # made by the build
        if any(os.path.exists(os.path.join(self.root, base, name)) for base in ("", "src")):
            return True
        return any(path == name or path.endswith("/" + name) for path in self.paths)

    def files_of(self, declared_in):
        files = set(declared_in)
        for path in declared_in:
            stem = os.path.splitext(path)[0]
            files |= {p for p in self.words_of if os.path.splitext(p)[0] == stem}
        return files

    def class_exists(self, name):
        parts = name.split("::")
        if len(parts) == 1:
            return name in self.declared or name in self.words
        declared_in = self.declared.get(parts[0])
        if not declared_in:
            return False
        member = parts[-1]
        return any(member in self.words_of[path] for path in self.files_of(declared_in))


def named_things(doc):
    """(kind, name) of each file, folder, class and member the map's code spans name."""
    things = set()
    for span in re.findall(r"`([^`]+)`", doc):
        span = span.strip()
        if re.search(r'[\s"#$<>(),*&]', span.replace("()", "")) and not re.fullmatch(r"\w+<[\w:]+>", span):
            continue  # a command, a call, a quoted string, a pattern
        if span.endswith("()"):
            span = span[:-2]
        if "/" in span or (span.endswith(EXTENSIONS) and not span.startswith(".") or span == ".ci/run"):
            things.add(("path", span))
            continue
        span = re.sub(r"<.*>$", "", span)  # a template: its name
        if CLASS_NAME.fullmatch(span.split("::")[0]) and re.search(r"[a-z]", span.split("::")[0]) \
                and not re.match(r"Q[A-Z]", span) and re.fullmatch(r"\w+(?:::\w+)*", span):
            things.add(("class", span))
    return things


def names_in(text, name):
    return re.search(r"(?<![\w.])" + re.escape(name) + r"(?![\w.])", text) is not None


def code_texts(root):
    texts = {}
    for path in sources(root):
        with open(path, encoding="utf-8") as f:
            texts[os.path.relpath(path, root)] = without_comments(f.read())
    return texts


def check(root):
    with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        doc = f.read()
    findings = []
    problems = []
    for module in read_modules(root):
        if not names_in(doc, "src/" + module):
            findings.append("src/" + module)
    labels, problems = queue_labels(root)
    for label in sorted(labels):
        if not names_in(doc, label):
            findings.append(label)
    tree = Tree(root, code_texts(root))
    for kind, name in sorted(named_things(doc)):
        exists = tree.path_exists(name) if kind == "path" else tree.class_exists(name)
        if not exists:
            findings.append("missing " + name)
    return findings, problems, labels


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--fixture", action="store_true", help="compare with ROOT/expected-findings")
    args = parser.parse_args()
    findings, problems, labels = check(args.root)
    if args.fixture:
        with open(os.path.join(args.root, "expected-findings"), encoding="utf-8") as f:
            expected = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        got = set(findings) | {p.split(": ", 1)[0] for p in problems}
        for item in sorted(got | expected):
            state = ("found as expected" if item in got and item in expected
                     else "FOUND BUT NOT EXPECTED" if item in got else "EXPECTED BUT NOT FOUND")
            print(f"{item}: {state}")
        ok = got == expected and bool(expected)
        print(f"{len(expected)} expected, {len(got)} found: {'as expected' if ok else 'MISMATCH'}")
        return 0 if ok else 1
    for problem in problems:
        print(problem)
    for name in findings:
        if name.startswith("missing "):
            print(f"docs/ARCHITECTURE.md names {name[len('missing '):]}, which does not exist")
        else:
            print(f"docs/ARCHITECTURE.md does not name {name}")
    if findings or problems:
        return 1
    print(f"the map names every library and the {len(labels)} serial queues, and what it names exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
