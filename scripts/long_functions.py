#!/usr/bin/env python3
"""Lists the functions in the C++ sources under a folder (src unless given) longer than a limit
(120 lines unless given), longest first: `scripts/long_functions.py src 120`.

A function body is taken as a line holding only '{' at some indentation, after a line that
is not a class, struct, enum, namespace, initialiser or statement, up to the next line holding only '}' at
the same indentation (clang-format puts function braces so)."""
import os, re, sys

limit = int(sys.argv[2]) if len(sys.argv) > 2 else 120
root = sys.argv[1] if len(sys.argv) > 1 else 'src'
found = []
for base, _, files in os.walk(root):
    for name in files:
        if not name.endswith(('.cpp', '.h')):
            continue
        path = os.path.join(base, name)
        lines = open(path, encoding='utf-8').read().split('\n')
        for i, line in enumerate(lines):
            m = re.fullmatch(r'( *)\{', line)
            if not m or i == 0:
                continue
            indent = m.group(1)
            # the signature: back to the line that begins at this indentation
            j = i - 1
            while j > 0 and not (lines[j].startswith(indent) and not lines[j].startswith(indent + ' ')):
                j -= 1
            head = ' '.join(l.strip() for l in lines[j:i])
            if re.match(r'(template\s*<.*>\s*)?(class|struct|enum|namespace|union)\b', head) or head.endswith(('=', ',')) \
                    or '(' not in head or ';' in head or '{' in head or '}' in head:
                continue
            k = i + 1
            while k < len(lines) and not re.fullmatch(indent + r'\}', lines[k]):
                k += 1
            length = k - j + 1
            if length > limit:
                sig = re.sub(r'\s+', ' ', head)[:110]
                found.append((length, f'{path}:{j + 1}', sig))
for length, where, sig in sorted(found, reverse=True):
    print(f'{length:5d}  {where}  {sig}')
