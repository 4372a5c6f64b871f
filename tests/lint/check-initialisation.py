#!/usr/bin/env python3
"""Finds variables and members that start out uninitialised, over the sources of the given
folders of src/ and the headers they include from those folders:

- clang-tidy 14's cppcoreguidelines-init-variables (a local of a built-in, pointer or enum type
  declared without a value) and cppcoreguidelines-pro-type-member-init (a local struct
  default-initialised, a member that no constructor sets);
- a local of a C library's struct named by its typedef (`AVChannelLayout x;`, `pa_buffer_attr
  a;`), which clang-tidy 14's check does not see through: a clang-query match of an automatic
  variable default-initialised with a struct's implicit constructor while a field of the struct
  has no initialiser of its own.

A library reads such a struct as it finds it (FFmpeg frees what a channel layout "holds" before
copying into it), so every one is written with its initial value: `pa_buffer_attr attributes{}`.
Any finding fails.

The compile commands are the build's (compile_commands.json). Where the build compiles a library
in batches of files (TOVRA_UNITY_BUILD), the batch's command is used for each of its files.
Options for g++ only are left out; clang does not read g++'s precompiled headers, so a
precompiled header's option is dropped and each file parses its own includes.

Usage:
  check-initialisation.py BUILD_DIR SOURCE_ROOT FOLDER...   FOLDER: a folder under src/
  check-initialisation.py --fixture FILE                    the findings must be exactly the
                                                            lines marked `// uninitialised`
"""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

CHECKS = "-*,cppcoreguidelines-init-variables,cppcoreguidelines-pro-type-member-init"
# A field left as it is by an implicit default constructor: a number, pointer or enum, or an
# array of them.
SCALAR = "anyOf(builtinType(), pointerType(), enumType())"
UNSET_FIELD = ("fieldDecl(unless(hasInClassInitializer(anything())), hasType(hasUnqualifiedDesugaredType(anyOf("
               + SCALAR + ", constantArrayType(hasElementType(hasUnqualifiedDesugaredType(" + SCALAR + ")))))))")
TYPEDEF_STRUCT_QUERY = (
    "match varDecl(isDefinition(), hasAutomaticStorageDuration(), unless(parmVarDecl()), unless(isInstantiated()),"
    " hasInitializer(cxxConstructExpr(unless(requiresZeroInitialization()),"
    " hasDeclaration(cxxConstructorDecl(isDefaultConstructor(), unless(isUserProvided()))))),"
    " hasType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(cxxRecordDecl(has(" + UNSET_FIELD + ")))))))"
    ".bind(\"uninitialised\")")
# Two files at a time: the suite runs on two cores.
JOBS = 2
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"$', re.MULTILINE)
TIDY_FINDING = re.compile(r"^(/\S+):(\d+):\d+: (?:warning|error): (.*?)(?: \[[^]]*\])?$", re.MULTILINE)
QUERY_FINDING = re.compile(r'^(/\S+):(\d+):\d+: note: "uninitialised" binds here$', re.MULTILINE)
# g++'s options that clang does not know.
GCC_ONLY = {"-Wno-subobject-linkage", "-Winvalid-pch", "-fno-fat-lto-objects"}


def find_tool(name):
    for candidate in (name + "-14", name):
        path = shutil.which(candidate)
        if path:
            out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
            if re.search(r"version 14\.", out):
                return path
    return None


def cleaned(arguments):
    """The compile command without g++-only options, warnings as errors and its precompiled
    header."""
    out = []
    skip = False
    for i, arg in enumerate(arguments):
        if skip:
            skip = False
            continue
        # The compiler's own warnings are the build's concern; as errors they would hide the
        # findings.
        if arg in GCC_ONLY or arg.startswith("-Werror"):
            continue
        # -include <folder>/cmake_pch.hxx: clang would look for g++'s .gch beside it.
        if arg == "-include" and i + 1 < len(arguments) and "cmake_pch" in arguments[i + 1]:
            skip = True
            continue
        out.append(arg)
    return out


def real_sources(entry):
    """(source, arguments) of each file the entry compiles: the files of a batch, or its own."""
    path = entry["file"]
    arguments = list(entry["arguments"]) if "arguments" in entry else shlex.split(entry["command"])
    arguments = cleaned(arguments)
    if "/Unity/unity_" not in path:
        return [(os.path.realpath(path), arguments)]
    with open(path, encoding="utf-8") as f:
        members = UNITY_INCLUDE.findall(f.read())
    return [(os.path.realpath(member), [member if a == path else a for a in arguments]) for member in members]


def lint(commands, in_scope):
    """{(path, line, message)} of every finding in the files of `commands` ({source: entry}) and
    the headers for which in_scope(path) holds; and the files whose tools failed."""
    tidy, query = find_tool("clang-tidy"), find_tool("clang-query")
    if not tidy or not query:
        raise SystemExit("clang-tidy 14 and clang-query 14 are not installed (scripts/install-deps.sh installs them)")
    findings = set()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(list(commands.values()), f)
        extra = "--extra-arg=-Wno-unknown-warning-option"

        def run(source):
            by_tidy = subprocess.run([tidy, "-p", scratch, "--quiet", f"--checks={CHECKS}", "--header-filter=.*",
                                      extra, source], capture_output=True, text=True)
            by_query = subprocess.run([query, "-p", scratch, extra, "-c", "set output diag", "-c",
                                       "set bind-root false", "-c", TYPEDEF_STRUCT_QUERY, source],
                                      capture_output=True, text=True)
            return source, by_tidy, by_query

        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            for source, by_tidy, by_query in pool.map(run, sorted(commands)):
                found = {(os.path.realpath(p), int(n), m) for p, n, m in TIDY_FINDING.findall(by_tidy.stdout)}
                # A line that clang-tidy reported already is said once.
                seen = {(p, n) for p, n, _ in found}
                found |= {(p, n, "uninitialised struct (write `{}` after its name)")
                          for p, n in ((os.path.realpath(p), int(n)) for p, n in QUERY_FINDING.findall(by_query.stdout))
                          if (p, n) not in seen}
                findings |= {f for f in found if in_scope(f[0])}
                errors = re.findall(r"^\S+: error: .*$", by_tidy.stdout + by_query.stdout, re.MULTILINE)
                if by_query.returncode != 0 or (by_tidy.returncode != 0 and not found) or errors:
                    failures.append(f"{source}: the tools failed\n{by_tidy.stdout}{by_tidy.stderr}"
                                    f"{by_query.stdout}{by_query.stderr}")
    return findings, failures


def check_fixture(path):
    path = os.path.realpath(path)
    with open(path, encoding="utf-8") as f:
        marked = {n for n, text in enumerate(f, 1) if "// uninitialised" in text}
    command = {"directory": os.path.dirname(path), "file": path,
               "arguments": ["c++", "-std=c++20", "-fsyntax-only", path]}
    findings, failures = lint({path: command}, lambda p: p == path)
    found = {line for _, line, _ in findings}
    for failure in failures:
        print(failure)
    for line in sorted(marked - found):
        print(f"{path}:{line}: marked, but not found")
    for line in sorted(found - marked):
        print(f"{path}:{line}: found, but not marked")
    if failures or found != marked:
        return 1
    print(f"the {len(marked)} marked lines found, no other")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fixture":
        return check_fixture(sys.argv[2])
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    build_dir, root, folders = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3:]
    commands_path = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(commands_path, encoding="utf-8") as f:
            entries = json.load(f)
    except OSError as error:
        print(f"{commands_path}: {error.strerror} (configure the build first)")
        return 1

    prefixes = tuple(os.path.join(root, "src", folder) + os.sep for folder in folders)
    commands = {}
    for entry in entries:
        for source, arguments in real_sources(entry):
            if source.endswith(".cpp") and source.startswith(prefixes):
                commands[source] = {"directory": entry["directory"], "file": source, "arguments": arguments}
    if not commands:
        print("no source of src/" + ", src/".join(folders) + " in " + commands_path)
        return 1

    findings, failures = lint(commands, lambda p: p.startswith(prefixes))
    for path, line, message in sorted(findings):
        print(f"{os.path.relpath(path, root)}:{line}: {message}")
    for failure in failures:
        print(failure)
    if findings or failures:
        print(f"{len(findings)} findings: initialise each where it is declared")
        return 1
    print(f"{len(commands)} files of src/" + ", src/".join(folders) + ": every variable initialised")
    return 0


if __name__ == "__main__":
    sys.exit(main())
