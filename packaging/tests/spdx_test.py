#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers
"""scripts/spdx.py on a small tree: where the header goes in each syntax, what the
file still means to its tool afterwards, a second run, --check, and which files of an
unpacked tree count.

    spdx_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

SPDX = "SPDX-License-Identifier: GPL-3.0-or-later"
COPY = "Copyright (C) 2026 The orvalink developers"

# name, before, after
CASES = [
    ("a/x.cpp", "// Does x.\n#include <x>\n",
     f"// {SPDX}\n// {COPY}\n\n// Does x.\n#include <x>\n"),
    ("a/y.hpp", "#pragma once", f"// {SPDX}\n// {COPY}\n\n#pragma once\n"),
    ("a/empty.hpp", "", f"// {SPDX}\n// {COPY}\n"),
    ("a/z.c", "/* z */\n", f"/* {SPDX} */\n/* {COPY} */\n\n/* z */\n"),
    ("CMakeLists.txt", "project(x)\n", f"# {SPDX}\n# {COPY}\n\nproject(x)\n"),
    ("s/run.sh", "#!/bin/bash\n# Runs.\necho hi\n",
     f"#!/bin/bash\n# {SPDX}\n# {COPY}\n\n# Runs.\necho hi\n"),
    ("s/sourced.sh", "\nf() { :; }\n", f"# {SPDX}\n# {COPY}\n\nf() {{ :; }}\n"),
    ("s/tool", "#!/usr/bin/env bash\necho tool\n",
     f"#!/usr/bin/env bash\n# {SPDX}\n# {COPY}\n\necho tool\n"),
    ("p/m.py", '#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n"""Doc."""\n',
     f'#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n# {SPDX}\n# {COPY}\n\n"""Doc."""\n'),
    ("w/app.js", "'use strict';\n", f"// {SPDX}\n// {COPY}\n\n'use strict';\n"),
    ("w/t.test.mjs", "import x from 'y';\n", f"// {SPDX}\n// {COPY}\n\nimport x from 'y';\n"),
    ("w/app.css", "body {}\n", f"/* {SPDX} */\n/* {COPY} */\n\nbody {{}}\n"),
    ("w/index.html", "<!DOCTYPE html>\n<html></html>\n",
     f"<!DOCTYPE html>\n<!-- {SPDX} -->\n<!-- {COPY} -->\n\n<html></html>\n"),
    ("m/x.1.scd", "x(1)\n\n# NAME\n\nx - does x\n",
     f"x(1)\n; {SPDX}\n; {COPY}\n\n# NAME\n\nx - does x\n"),
    # Already marked, with another licence: left alone.
    ("a/other.cpp", "// SPDX-License-Identifier: MIT\nint x;\n", "// SPDX-License-Identifier: MIT\nint x;\n"),
]
# Data: never touched.
DATA = {
    "d/config.json": '{"a": 1}\n',
    "d/seed": "binary-ish seed\n",
    "d/org.x.desktop": "[Desktop Entry]\n",
    "d/x.metainfo.xml.in": "<?xml version=\"1.0\"?>\n<component/>\n",
    "README.md": "# x\n",
}


def run(*args, cwd=None):
    return subprocess.run([sys.executable, SCRIPT, *args], cwd=cwd, capture_output=True, text=True)


def make_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def read(root, name):
    with open(os.path.join(root, name)) as f:
        return f.read()


class SpdxTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvalink-spdx.")
        self.addCleanup(shutil.rmtree, self.root)
        make_tree(self.root, {name: before for name, before, _ in CASES})
        make_tree(self.root, DATA)
        os.chmod(os.path.join(self.root, "s/run.sh"), 0o755)

    def test_each_syntax_gets_its_header_once(self):
        self.assertEqual(run(self.root).returncode, 0)
        for name, _, after in CASES:
            with self.subTest(name):
                self.assertEqual(read(self.root, name), after)
        for name, text in DATA.items():
            self.assertEqual(read(self.root, name), text, name)
        self.assertTrue(os.access(os.path.join(self.root, "s/run.sh"), os.X_OK))
        # A second run changes nothing.
        self.assertIn("0 of", run(self.root).stdout)
        for name, _, after in CASES:
            self.assertEqual(read(self.root, name), after, name)

    def test_files_still_mean_the_same_to_their_tools(self):
        run(self.root)
        doc = subprocess.run([sys.executable, "-c", "import m; print(m.__doc__)"],
                             cwd=os.path.join(self.root, "p"), capture_output=True, text=True)
        self.assertEqual(doc.stdout, "Doc.\n", doc.stderr)
        ran = subprocess.run([os.path.join(self.root, "s/run.sh")], capture_output=True, text=True)
        self.assertEqual(ran.stdout, "hi\n")
        if shutil.which("scdoc"):
            def man(text):
                out = subprocess.run(["scdoc"], input=text, capture_output=True, text=True, check=True).stdout
                return [l for l in out.splitlines() if not l.startswith(".TH")]  # .TH carries the date
            before = dict((n, b) for n, b, _ in CASES)["m/x.1.scd"]
            self.assertEqual(man(read(self.root, "m/x.1.scd")), man(before))

    def test_check_names_what_is_missing_and_changes_nothing(self):
        out = run("--check", self.root)
        self.assertEqual(out.returncode, 1)
        missing = {l.strip() for l in out.stderr.splitlines()[1:]}
        self.assertEqual(missing, {n for n, b, a in CASES if b != a})
        self.assertEqual(read(self.root, "a/x.cpp"), CASES[0][1])
        run(self.root)
        self.assertEqual(run("--check", self.root).returncode, 0)

    def test_unpacked_tree_leaves_out_build_folders(self):
        build_only = {
            "obj-x86_64-linux-gnu/CMakeCache.txt": "",
            "obj-x86_64-linux-gnu/gen.cpp": "int g;\n",
            "frontend/node_modules/p/i.js": "x;\n",
            "debian/tmp/usr/share/x.sh": "x\n",
            "debian/orvalink/DEBIAN/postinst": "#!/bin/sh\n",
            "debian/orvalink/usr/bin/s.sh": "x\n",
        }
        make_tree(self.root, build_only)
        make_tree(self.root, {"debian/rules": "#!/usr/bin/make -f\n%:\n\tdh $@\n"})
        out = run("--check", self.root)
        missing = {l.strip() for l in out.stderr.splitlines()[1:]}
        self.assertIn("debian/rules", missing)
        self.assertFalse(missing & set(build_only), missing & set(build_only))

    def test_git_checkout_takes_only_tracked_files(self):
        if not shutil.which("git"):
            self.skipTest("git is not installed")
        git = ["git", "-C", self.root]
        subprocess.run(git + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "a/x.cpp"], check=True)
        out = run("--check", self.root)
        self.assertEqual([l.strip() for l in out.stderr.splitlines()[1:]], ["a/x.cpp"])


if __name__ == "__main__":
    SCRIPT = os.path.join(sys.argv.pop(1), "scripts", "spdx.py")
    unittest.main()
