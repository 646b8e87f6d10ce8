#!/usr/bin/env python3
"""Tests of check_map.py on a small tree made per case: a map that names a
file, a folder, a function defined out of its class, one defined inside it
and a name inside a namespace; each case breaks the tree or the map in one
way and names the finding it must produce."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_map  # noqa: E402

CLEAN = {
    "src/Store/Store.h": "#pragma once\nnamespace Block {\nstruct Request;\nclass Store {\n public:\n"
                         "  void Put(Request* request);\n  int Size() const { return 0; }\n};\n}\n",
    "src/Store/Store.cpp": '#include "Store/Store.h"\nnamespace Block {\nvoid Store::Put(Request*) {}\n}\n',
    "docs/map.md": "# Map\n\n| 1 | `src/Store/Store.cpp` `Store::Put` | the request |\n"
                   "| 2 | src/Store/ | `Store::Size()`, `Block::Request`, `fs.write(h, b)` |\n",
}


def run(changes=None, removed=()):
    files = dict(CLEAN)
    files.update(changes or {})
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            if path in removed:
                continue
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as stream:
                stream.write(text)
        return check_map.check(root, "docs/map.md")


class CheckMapTest(unittest.TestCase):
    def test_a_true_map_passes(self):
        self.assertEqual(run(), [])

    def test_each_break_is_named(self):
        cases = [
            ("a file renamed", {}, ("src/Store/Store.cpp",),
             "docs/map.md names src/Store/Store.cpp, which does not exist"),
            ("a function renamed out of its class",
             {"src/Store/Store.cpp": '#include "Store/Store.h"\nvoid Store::Write(Request*) {}\n',
              "src/Store/Store.h": CLEAN["src/Store/Store.h"].replace("void Put", "void Write")}, (),
             "docs/map.md names `Store::Put`, which no source declares"),
            ("a member defined inside its class renamed",
             {"src/Store/Store.h": CLEAN["src/Store/Store.h"].replace("int Size()", "int Count()")}, (),
             "docs/map.md names `Store::Size`, which no source declares"),
            ("a folder the map names removed",
             {"docs/map.md": CLEAN["docs/map.md"].replace("src/Store/ |", "src/Gone/ |")}, (),
             "docs/map.md names src/Gone/, which does not exist"),
            ("a class renamed",
             {"docs/map.md": CLEAN["docs/map.md"].replace("`Block::Request`", "`Block::Reply`")}, (),
             "docs/map.md names `Block::Reply`, which no source declares"),
        ]
        for name, changes, removed, finding in cases:
            with self.subTest(name):
                self.assertIn(finding, run(changes, removed))

    def test_the_projects_map_is_true(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(check_map.check(root, "docs/architecture.md"), [])


if __name__ == "__main__":
    unittest.main()
