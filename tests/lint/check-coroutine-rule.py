#!/usr/bin/env python3
"""Finds the co_await forms that g++ 12 miscompiles (see src/core/async/task.h).

In a statement that holds a co_await, g++ 12 destroys twice a brace-initialised temporary (a
lambda that captures by value, an aggregate built with Type{...} or {...}) and the class-type
result of a ?:. And a co_await in the condition of if, while, for or switch loses the coroutine
when the coroutine's body declares no variable at its top level. The reproducers beside this
script show each form; this check reads whole statements (one may span many lines) and reports:

  lambda-capture        a lambda with a by-value capture in a statement with co_await
  braced-temporary      a Type{...} or {...} temporary in a statement with co_await
  conditional-operator  a ?: in a statement with co_await
  condition             a co_await in the condition of if/while/for/switch (declaring
                        conditions such as `while (auto v = co_await ...)` are fine)

Usage:
  check-coroutine-rule.py [--exclude DIR]... PATH...   lint .cpp/.h files under PATHs
  check-coroutine-rule.py --fixture FILE...            compare with the `// flagged: kind`
                                                       marks on the lines of FILE
"""

import argparse
import os
import re
import sys

KINDS = ("lambda-capture", "braced-temporary", "conditional-operator", "condition")
MESSAGES = {
    "lambda-capture": "a lambda capturing by value is a temporary of a statement with co_await; "
                      "build it in a local and move it in",
    "braced-temporary": "a brace-initialised temporary in a statement with co_await; "
                        "build it in a local and move it in",
    "conditional-operator": "a ?: in a statement with co_await; compute it in a local first",
    "condition": "a co_await in the condition of if/while/for/switch; await into a local first",
}

CONTROL = {"if", "while", "for", "switch"}
# Tokens after which `[` opens a lambda rather than a subscript.
LAMBDA_AFTER_KEYWORDS = {"return", "co_return", "co_await", "co_yield", "throw", "case", "else",
                         "do", "and", "or", "not"}
# Tokens after which `{` opens a block rather than a braced initialiser.
BLOCK_AFTER = {")", ";", "{", "}", "else", "do", "try", ":", "const", "override", "final",
               "noexcept", "mutable", "volatile"}
PUNCTUATORS = ["<=>", "<<=", ">>=", "->*", "...", "::", "->", "&&", "||", "==", "!=", "<=", ">=",
               "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", "++", "--", ".*"]
IDENT = re.compile(r"[A-Za-z_]\w*")
NUMBER = re.compile(r"\.?\d(?:[eEpP][+-]|[\w.'])*")
STRING_PREFIXES = {"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"}


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line


def tokenize(source):
    """C++ tokens with their line numbers; comments, preprocessor lines and the text of literals
    are left out (a literal stays as one token)."""
    tokens = []
    i, n, line = 0, len(source), 1
    line_start = True
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and line_start:
            # a preprocessor line, with its continuations
            while i < n and source[i] != "\n":
                if source[i] == "\\" and i + 1 < n and source[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        line_start = False
        if source.startswith("//", i):
            while i < n and source[i] != "\n":
                i += 1
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        m = IDENT.match(source, i)
        if m:
            word = m.group(0)
            after = m.end()
            if word in STRING_PREFIXES and after < n and source[after] in "\"'":
                i = after
                raw = word.endswith("R")
            else:
                tokens.append(Token(word, line))
                i = after
                continue
        else:
            raw = False
        c = source[i]
        if c == '"' and raw:
            m = re.match(r'"([^()\\\s]{0,16})\(', source[i:])
            delimiter = ")" + (m.group(1) if m else "") + '"'
            end = source.find(delimiter, i)
            end = n if end < 0 else end + len(delimiter)
            tokens.append(Token('""', line))
            line += source.count("\n", i, end)
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            tokens.append(Token(c + c, line))
            i = j + 1
            continue
        m = NUMBER.match(source, i)
        if m and (c.isdigit() or (c == "." and i + 1 < n and source[i + 1].isdigit())):
            tokens.append(Token("0", line))
            i = m.end()
            continue
        for p in PUNCTUATORS:
            if source.startswith(p, i):
                tokens.append(Token(p, line))
                i += len(p)
                break
        else:
            tokens.append(Token(c, line))
            i += 1
    return tokens


class Unit:
    """One file's tokens with their brackets matched and their lambdas found."""

    def __init__(self, tokens):
        self.t = [tok.text for tok in tokens]
        self.lines = [tok.line for tok in tokens]
        n = len(self.t)
        self.match = [-1] * n
        self.parent = [-1] * n
        stack = []
        pairs = {")": "(", "]": "[", "}": "{"}
        for i, text in enumerate(self.t):
            self.parent[i] = stack[-1] if stack else -1
            if text in "([{" and len(text) == 1:
                stack.append(i)
            elif text in pairs:
                if stack and self.t[stack[-1]] == pairs[text]:
                    opener = stack.pop()
                    self.match[opener] = i
                    self.match[i] = opener
                    self.parent[i] = self.parent[opener]
        self.lambdas = {}  # body opener -> (introducer, captures by value)
        self.lambda_at = {}  # introducer -> body opener
        for i, text in enumerate(self.t):
            if text == "[":
                self._lambda(i)

    def text(self, i):
        return self.t[i] if 0 <= i < len(self.t) else ""

    def _lambda(self, k):
        if self.match[k] < 0 or self.text(k + 1) == "[" or self.text(k - 1) == "[":
            return
        before = self.text(k - 1)
        if (IDENT.fullmatch(before) and before not in LAMBDA_AFTER_KEYWORDS) or before in (")", "]", ">", '""'):
            return
        if before in ("&", "&&") and self.text(k - 2) == "auto":
            return  # a structured binding
        close = self.match[k]
        j = close + 1
        if self.text(j) == "<":
            depth = 0
            while j < len(self.t):
                depth += {"<": 1, ">": -1}.get(self.t[j], 0)
                if depth == 0:
                    break
                j += 1
            j += 1
        if self.text(j) == "(":
            if self.match[j] < 0:
                return
            j = self.match[j] + 1
        while True:
            word = self.text(j)
            if word in ("mutable", "constexpr", "consteval", "static"):
                j += 1
            elif word == "noexcept":
                j += 1
                if self.text(j) == "(" and self.match[j] > 0:
                    j = self.match[j] + 1
            elif word == "[" and self.text(j + 1) == "[" and self.match[j] > 0:
                j = self.match[j] + 1
            elif word in ("->", "requires"):
                while j < len(self.t) and self.t[j] not in ("{", ";"):
                    j = self.match[j] + 1 if self.t[j] == "(" and self.match[j] > 0 else j + 1
            else:
                break
        if self.text(j) != "{" or self.match[j] < 0:
            return
        by_value = False
        for capture in self._split(k + 1, close, ","):
            if capture and self.t[capture[0]] not in ("&", "&&", "this"):
                by_value = True
        self.lambdas[j] = (k, by_value)
        self.lambda_at[k] = j

    def _split(self, begin, end, separator):
        """Index lists of the segments of [begin, end) between top-level separators."""
        segments, segment = [], []
        i = begin
        while i < end:
            word = self.t[i]
            if word == separator:
                segments.append(segment)
                segment = []
                i += 1
            elif word in ("(", "[", "{") and self.match[i] > i:
                segment.extend(range(i, self.match[i] + 1))
                i = self.match[i] + 1
            else:
                segment.append(i)
                i += 1
        segments.append(segment)
        return segments

    def is_block(self, i):
        """Whether the `{` at i opens a block (a body) rather than a braced initialiser."""
        if i in self.lambdas:
            return True
        before = self.text(i - 1)
        if before in BLOCK_AFTER or before == '""' or i == 0:
            return True
        if before == "{":
            return self.is_block(i - 1)
        if before == "=" or before in ("(", ",", "[", "?", "return", "co_return", "co_await", "co_yield"):
            return False
        if IDENT.fullmatch(before) or before == ">":
            # a type name: a trailing return type or a class head opens a body; otherwise it
            # is Type{...}
            j = i - 1
            depth = 0
            while j >= 0:
                word = self.t[j]
                if word == ">":
                    depth += 1
                elif word == "<" and depth:
                    depth -= 1
                elif depth or IDENT.fullmatch(word) or word in ("::", "*", "&", "&&", ",", ":"):
                    if word in ("struct", "class", "union", "enum", "namespace"):
                        return True
                    if depth == 0 and word == ":" and self.text(j - 1) in ("public", "private", "protected"):
                        return True
                else:
                    return word == "->"
                j -= 1
            return True
        return True

    # ---- statements --------------------------------------------------------------------

    def context(self, i):
        """The full-expression that holds the co_await at i: (begin, end, condition), where
        condition is the control keyword when the co_await stands in a condition that is an
        expression."""
        p = self.parent[i]
        while p >= 0:
            word = self.t[p]
            if word == "{" and self.is_block(p):
                break
            if word == "(" and (self.text(p - 1) in CONTROL
                                or (self.text(p - 1) == "constexpr" and self.text(p - 2) == "if")):
                return self._in_control(p, i)
            p = self.parent[p]
        return self._statement(p, i) + (None,)

    def _in_control(self, paren, i):
        keyword = self.text(paren - 1) if self.text(paren - 1) in CONTROL else "if"
        close = self.match[paren]
        segments = self._split(paren + 1, close, ";")
        index = next(n for n, segment in enumerate(segments) if i in segment)
        segment = segments[index]
        begin, end = segment[0], segment[-1] + 1
        if keyword == "for" and len(segments) == 1:
            return begin, end, None  # a range-for: its head declares
        is_init = (keyword in ("if", "switch") and len(segments) == 2 and index == 0) or \
                  (keyword == "for" and index == 0)
        if is_init or self._declares(segment):
            return begin, end, None
        return begin, end, keyword

    def _declares(self, segment):
        """Whether the tokens of a condition declare a variable (`T v = …`, `T v{…}`)."""
        top = self._split(segment[0], segment[-1] + 1, "=") if segment else [[]]
        if len(top) > 1:
            head = [self.t[j] for j in top[0]]
        else:
            brace = next((j for j in segment if self.t[j] == "{" and self.parent[j] == self.parent[segment[0]]), None)
            if brace is None:
                return False
            head = [self.t[j] for j in segment if j < brace]
        if len(head) < 2 or not (IDENT.fullmatch(head[-1]) or head[-1] == "]"):
            return False
        if not IDENT.fullmatch(head[0]) or head[0] in ("co_await", "not"):
            return False
        allowed = {"::", "<", ">", ",", "*", "&", "&&", "[", "]", "0"}
        return all(IDENT.fullmatch(w) or w in allowed for w in head) and "co_await" not in head

    def _statement(self, block, i):
        """[begin, end) of the statement of the block opened at block that holds token i."""
        begin = block + 1
        k = i - 1
        while k > block:
            word = self.t[k]
            if self.parent[k] == block:
                opener = self.match[k]
                if word == ";" or word in ("else", "do", "try") or (word == ":" and self._ends_label(k)):
                    begin = k + 1
                    break
                if word == ")" and opener >= 0 and self.text(opener - 1) in CONTROL | {"catch"}:
                    begin = k + 1
                    break
                if word == "}" and opener >= 0 and opener not in self.lambdas and self.is_block(opener):
                    begin = k + 1
                    break
            k -= 1
        end = len(self.t)
        for k in range(i + 1, len(self.t)):
            word = self.t[k]
            if (word == ";" and self.parent[k] == block) or (word in (")", "]", "}") and self.match[k] == block):
                end = k
                break
        return begin, end

    def _ends_label(self, colon):
        if self.text(colon - 1) == "default":
            return True
        for j in range(colon - 1, max(colon - 8, -1), -1):
            if self.t[j] in ("?", ";", "{", "}"):
                return False
            if self.t[j] == "case":
                return True
        return False

    def findings(self):
        seen = set()
        for i, word in enumerate(self.t):
            if word != "co_await" or self.text(i - 1) == "operator":
                continue
            begin, end, condition = self.context(i)
            kinds = set()
            if condition:
                kinds.add("condition")
            j = begin
            while j < end:
                w = self.t[j]
                if j in self.lambda_at:
                    body = self.lambda_at[j]
                    if self.lambdas[body][1]:
                        kinds.add("lambda-capture")
                    j = self.match[body] + 1
                    continue
                if w == "?":
                    kinds.add("conditional-operator")
                elif w == "{":
                    kinds.add("braced-temporary")
                j += 1
            for kind in kinds:
                key = (begin, end, kind)
                if key in seen:
                    continue
                seen.add(key)
                yield self.lines[begin if begin < end else i], kind


def lint_file(path):
    with open(path, encoding="utf-8") as f:
        unit = Unit(tokenize(f.read()))
    return sorted(set(unit.findings()))


def source_files(paths, excluded):
    excluded = [os.path.normpath(e) for e in excluded]

    def skipped(path):
        norm = os.path.normpath(path)
        return any(norm == e or norm.startswith(e + os.sep) for e in excluded)

    for path in paths:
        if os.path.isfile(path):
            if not skipped(path):
                yield path
            continue
        for root, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not skipped(os.path.join(root, d)))
            for name in sorted(files):
                full = os.path.join(root, name)
                if name.endswith((".cpp", ".h")) and not skipped(full):
                    yield full


def check_fixture(path):
    """The findings must be exactly the marked lines: `// flagged: kind[, kind]`."""
    marked = set()
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            m = re.search(r"//\s*flagged:\s*([\w, -]+)", text)
            if m:
                for kind in m.group(1).split(","):
                    kind = kind.strip()
                    if kind not in KINDS:
                        print(f"{path}:{number}: unknown kind '{kind}' in a mark")
                        return False
                    marked.add((number, kind))
    found = set(lint_file(path))
    for line, kind in sorted(marked - found):
        print(f"{path}:{line}: missed: {kind}")
    for line, kind in sorted(found - marked):
        print(f"{path}:{line}: flagged but not marked: {kind}")
    ok = found == marked
    print(f"{path}: {len(marked)} marked, {len(found)} flagged: {'as marked' if ok else 'MISMATCH'}")
    return ok and bool(marked)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--exclude", action="append", default=[])
    parser.add_argument("--fixture", action="store_true", help="compare with the marks in the files")
    args = parser.parse_args()
    if args.fixture:
        results = [check_fixture(p) for p in args.paths]
        return 0 if all(results) else 1
    count = 0
    for path in source_files(args.paths, args.exclude):
        for line, kind in lint_file(path):
            print(f"{path}:{line}: {kind}: {MESSAGES[kind]}")
            count += 1
    if count:
        print(f"{count} co_await form(s) that g++ 12 miscompiles")
        return 1
    print("no co_await form that g++ 12 miscompiles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
