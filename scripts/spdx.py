#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers
"""Puts the licence header at the top of each source file, or checks that it is there.

    scripts/spdx.py [--check] [ROOT [FILE...]]

Without FILE it takes the source files of ROOT (default: the checkout this script is
in): the files git tracks there, or, outside a git checkout (an unpacked source
package), every file under ROOT but build trees, node_modules and debian/'s build
folders. A file is a source file by its name or its shebang line: C and C++, CMake,
shell, Python, JavaScript, CSS, HTML, scdoc man pages, debian/rules. Data (JSON, images,
fuzzing corpora, desktop and metadata files) is not. The header is two comment lines
in the file's own syntax:

    SPDX-License-Identifier: GPL-3.0-or-later
    Copyright (C) 2026 The orvalink developers

placed after a shebang line, a Python coding line, an HTML doctype or an scdoc
preamble, which must stay first. A file with an SPDX-License-Identifier line among its
first lines is left as it is, so running it again changes nothing. --check changes nothing, lists the
files without a header and fails if there is any.
"""
import argparse
import os
import re
import subprocess
import sys

LICENCE = "GPL-3.0-or-later"
COPYRIGHT = "Copyright (C) 2026 The orvalink developers"
# The header is looked for in this many lines from the top.
HEAD_LINES = 8

LINE = "line"      # one comment per line, with the prefix
BLOCK = "block"    # each line wrapped in open ... close

STYLES = {
    "c++": (LINE, "// "),
    "c": (BLOCK, "/* ", " */"),
    "hash": (LINE, "# "),
    "css": (BLOCK, "/* ", " */"),
    "html": (BLOCK, "<!-- ", " -->"),
    "scdoc": (LINE, "; "),
}

SUFFIXES = {
    ".cpp": "c++", ".hpp": "c++", ".cc": "c++", ".h": "c++",
    ".c": "c",
    ".cmake": "hash", ".sh": "hash", ".py": "hash",
    ".js": "c++", ".mjs": "c++",
    ".css": "css",
    ".html": "html",
    ".scd": "scdoc",
}

SPDX_RE = re.compile(r"SPDX-License-Identifier:\s*\S")
CODING_RE = re.compile(r"^[ \t\f]*#.*?coding[:=]")
DOCTYPE_RE = re.compile(r"^\s*<!DOCTYPE", re.IGNORECASE)


def kind_of(path, first_line):
    """The comment syntax of a source file, or None for a file that is not one."""
    name = os.path.basename(path)
    if name == "CMakeLists.txt":
        return "hash"
    suffix = os.path.splitext(name)[1]
    if suffix in SUFFIXES:
        return SUFFIXES[suffix]
    if first_line.startswith("#!"):
        # Shell, Python, make (debian/rules): all take # comments.
        return "hash"
    return None


def header_lines(kind):
    style = STYLES[kind]
    if style[0] == LINE:
        return [style[1] + text for text in (f"SPDX-License-Identifier: {LICENCE}", COPYRIGHT)]
    return [style[1] + text + style[2] for text in (f"SPDX-License-Identifier: {LICENCE}", COPYRIGHT)]


def insert_at(kind, lines):
    """The index of the first line the header may go before."""
    i = 0
    if kind == "scdoc":
        return 1 if lines else 0  # the preamble, `name(section)`, must be the first line
    if lines and lines[0].startswith("#!"):
        i = 1
    if kind == "hash" and i < len(lines) and i < 2 and CODING_RE.match(lines[i]):
        i += 1
    if kind == "html" and lines and DOCTYPE_RE.match(lines[0]):
        i = 1
    return i


def has_header(lines):
    return any(SPDX_RE.search(l) for l in lines[:HEAD_LINES])


def with_header(kind, text):
    """The file's text with the header put in, or None when it already has one."""
    lines = text.splitlines(keepends=True)
    if has_header(lines):
        return None
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    at = insert_at(kind, lines)
    new = [l + "\n" for l in header_lines(kind)]
    # A blank line keeps the header apart from the file's own opening comment.
    if at < len(lines) and lines[at].strip():
        new.append("\n")
    return "".join(lines[:at] + new + lines[at:])


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (UnicodeDecodeError, IsADirectoryError):
        return None


# Folders of an unpacked source tree that hold no sources of the project.
SKIP_DIRS = {".git", "node_modules"}
DEBIAN_BUILD_DIRS = {".debhelper", "tmp"}


def walk(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        keep = []
        for d in sorted(dirnames):
            full = os.path.join(dirpath, d)
            if d in SKIP_DIRS or os.path.exists(os.path.join(full, "CMakeCache.txt")):
                continue
            # debian/'s build folders: debhelper's state, the install root, each package's tree.
            if rel == "debian" and (d in DEBIAN_BUILD_DIRS or os.path.isdir(os.path.join(full, "DEBIAN"))):
                continue
            keep.append(d)
        dirnames[:] = keep
        for f in sorted(filenames):
            yield os.path.relpath(os.path.join(dirpath, f), root)


def tracked(root):
    """The files git tracks under root, or None outside a git checkout."""
    if not os.path.exists(os.path.join(root, ".git")):
        return None
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return [p for p in out.decode().split("\0") if p]


def source_files(root, names):
    """(path relative to root, kind, text) of each source file among names."""
    for rel in names:
        path = os.path.join(root, rel)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        text = read_text(path)
        if text is None:
            continue
        kind = kind_of(rel, text.split("\n", 1)[0])
        if kind is not None:
            yield rel, kind, text


def main(argv):
    parser = argparse.ArgumentParser(description="Licence headers of the source files.")
    parser.add_argument("--check", action="store_true", help="change nothing; fail if a header is missing")
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("files", nargs="*", help="files relative to ROOT (default: every source file)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    names = args.files or tracked(root)
    if names is None:
        names = list(walk(root))

    missing, changed, checked = [], [], 0
    for rel, kind, text in source_files(root, names):
        checked += 1
        new = with_header(kind, text)
        if new is None:
            continue
        if args.check:
            missing.append(rel)
            continue
        # Rewritten in place, so the file keeps its mode.
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(new)
        changed.append(rel)

    if args.check:
        if missing:
            print(f"{len(missing)} of {checked} source files have no licence header "
                  f"(scripts/spdx.py puts it in):", file=sys.stderr)
            for rel in missing:
                print(f"  {rel}", file=sys.stderr)
            return 1
        print(f"{checked} source files carry the licence header")
        return 0
    print(f"{len(changed)} of {checked} source files given the licence header")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
