#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers
"""What the packaging files repeat of the rest of the tree, compared with it: the
source package's Build-Depends with scripts/setup.sh's package list, the version and
date of the newest release in debian/changelog, the AppStream metadata and CMake, the
metadata's screenshots with docs/, debian/copyright's file names with the tree.

    sources_test.py SOURCE_DIR VERSION
"""
import email.utils
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

SOURCE = None
VERSION = None

# What scripts/setup.sh installs that building the package and running its unit tests
# does not need, and what for. A package added to setup.sh goes either into debian/control's
# Build-Depends or here.
NOT_FOR_THE_PACKAGE = {
    "build-essential": "there for every package build; Build-Depends must not name it",
    "git": "the scripts, the structure figures and the packaging test's clone",
    "libbenchmark-dev": "the benchmarks, which the package leaves out",
    "xvfb": "the window tests", "xauth": "the window tests", "xdotool": "the window tests",
    "x11-utils": "the window tests", "imagemagick": "the window tests' screenshots",
    "pipewire": "the sound-device and end-to-end tests", "pipewire-bin": "the same",
    "wireplumber": "the same", "sox": "the end-to-end test", "espeak-ng": "the end-to-end test",
    "fonts-dejavu-core": "the page tests", "chromium": "the page tests",
    "nodejs": "the page tests", "npm": "the page tests",
    "desktop-file-utils": "the packaging test", "appstream": "the packaging test",
    "lintian": "the packaging test",
    "clang-format": "CI's layout check of the C++ sources",
    "weston": "the Wayland window test",
    "procps": "the tests of real programs",
    "clang-19": "the clang check and the fuzz targets", "libclang-rt-19-dev": "the fuzz targets",
}


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def setup_packages():
    """The names in setup.sh's packages=( ... ) list."""
    text = read("scripts", "setup.sh")
    m = re.search(r"^packages=\($(.*?)^\)$", text, re.M | re.S)
    if not m:
        raise AssertionError("scripts/setup.sh has no packages=( ... ) list")
    names = []
    for line in m.group(1).splitlines():
        names += line.split("#", 1)[0].split()
    return names


def paragraphs(text):
    """The paragraphs of a deb822 file as {field: value}, continuation lines joined."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        result.append(fields)
    return result


def relation_names(value):
    """Package names of a relation field (versions, architectures, profiles dropped)."""
    names = []
    for rel in value.replace("\n", " ").split(","):
        rel = rel.strip()
        if rel:
            name = rel.split("|")[0].strip().split()[0]
            names.append(re.sub(r"[\[(<].*", "", name).split(":")[0])
    return names


class SourcesTest(unittest.TestCase):
    def test_build_depends_agree_with_setup(self):
        setup = setup_packages()
        self.assertEqual(len(setup), len(set(setup)), "a package is twice in setup.sh")
        control = paragraphs(read("debian", "control"))[0]
        build = relation_names(control["Build-Depends"])
        # debhelper-compat is provided by debhelper.
        build = ["debhelper" if n == "debhelper-compat" else n for n in build]
        self.assertEqual(sorted(set(build) - set(setup)), [],
                         "Build-Depends that scripts/setup.sh does not install")
        self.assertEqual(sorted(set(setup) - set(build) - set(NOT_FOR_THE_PACKAGE)), [],
                         "packages of scripts/setup.sh that are neither in Build-Depends nor "
                         "known to be for something else (NOT_FOR_THE_PACKAGE here)")
        self.assertEqual(sorted(set(NOT_FOR_THE_PACKAGE) & set(build)), [],
                         "Build-Depends that this test calls not needed by the package")
        self.assertEqual(sorted(set(NOT_FOR_THE_PACKAGE) - set(setup)), [],
                         "NOT_FOR_THE_PACKAGE names a package setup.sh no longer installs")

    def test_newest_release_is_the_same_everywhere(self):
        first = read("debian", "changelog").splitlines()
        m = re.match(r"^orvalink \(([^)]+)\) ", first[0])
        self.assertTrue(m, first[0])
        trailer = next(l for l in first if l.startswith(" -- "))
        date = email.utils.parsedate_to_datetime(trailer.split("  ", 1)[1]).date().isoformat()
        meta = ET.fromstring(read("packaging", "org.orvalink.Station.metainfo.xml.in"))
        newest = meta.find("releases/release")
        self.assertEqual((m.group(1), date), (VERSION, newest.get("date")),
                         "debian/changelog's newest entry against CMake's version and the "
                         "metadata's release date")
        self.assertEqual(newest.get("version"), VERSION, "the metadata's newest release")

    def test_screenshots_are_in_docs(self):
        meta = ET.fromstring(read("packaging", "org.orvalink.Station.metainfo.xml.in"))
        images = [i.text for i in meta.iter("image")]
        self.assertTrue(images)
        for url in images:
            with self.subTest(url):
                self.assertTrue(url.startswith("@ORVA_HOMEPAGE@/"), url)
                self.assertTrue(os.path.isfile(os.path.join(SOURCE, url.split("/", 1)[1])), url)

    def test_copyright_names_files_that_exist(self):
        for p in paragraphs(read("debian", "copyright"))[1:]:
            for pattern in p.get("Files", "").split():
                if "*" not in pattern and "?" not in pattern:
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, pattern)), pattern)


if __name__ == "__main__":
    SOURCE, VERSION = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
