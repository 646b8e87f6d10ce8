#!/usr/bin/env python3
"""Tests of check_areas.py on a small tree of three areas built per case.

Low (src/Low) and Mid (src/Mid, using Low) with Sub (src/Mid/Sub, an area of
its own inside Mid's folder, using Mid). Each case breaks the clean tree in
one way and names the finding it must produce.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_areas  # noqa: E402

CLEAN = {
    "src/CMakeLists.txt": "add_subdirectory(Low)\nadd_subdirectory(Mid)\nadd_subdirectory(Mid/Sub)\n",
    "src/Low/CMakeLists.txt": "orvik_area(Low DEPS Threads::Threads)\n",
    "src/Low/Low.h": "#pragma once\n#include <string>\n",
    "src/Low/Internal/Detail.h": "#pragma once\n#include <Poco/Path.h>\n",
    "src/Low/Low.cpp": '#include "Low/Low.h"\n#include "Low/Internal/Detail.h"\n',
    "src/Mid/CMakeLists.txt": "orvik_area(Mid\n  DEPS Low # what its header needs\n  PRIVATE_DEPS Poco::Foundation)\n",
    "src/Mid/Mid.h": '#pragma once\n#include "Low/Low.h"\n',
    "src/Mid/Mid.cpp": '#include "Mid/Mid.h"\n',
    "src/Mid/Sub/CMakeLists.txt": "orvik_area(Sub DEPS Mid PRIVATE_DEPS Low)\n",
    "src/Mid/Sub/Sub.h": '#pragma once\n#include "Mid/Mid.h"\n',
    "src/Mid/Sub/Sub.cpp": '#include "Mid/Sub/Sub.h"\n#include "Low/Low.h"\n',
    "tools/allowlist.txt": "# none yet\n",
    "README.md": "| Area | Folder | Holds | May use |\n|--|--|--|--|\n"
                 "| Low | src/Low/ | base | (third-party only) |\n"
                 "| Mid | src/Mid/ | middle | Low |\n"
                 "| Sub | src/Mid/Sub/ | top | Mid, Low |\n",
}


def run(changes):
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return check_areas.check(os.path.join(root, "src"), os.path.join(root, "tools/allowlist.txt"),
                                 os.path.join(root, "README.md"))


class CheckAreasTest(unittest.TestCase):
    def test_clean_tree_has_no_findings(self):
        self.assertEqual(run({}), [])

    def test_each_fault_is_found(self):
        cases = [
            ("header uses an undeclared area",
             {"src/Mid/Sub/Sub.h": '#pragma once\n#include "Mid/Mid.h"\n#include "Low/Low.h"\n'},
             "Sub includes Low (first in src/Mid/Sub/Sub.h) but does not list it in DEPS"),
            ("source uses an undeclared area",
             {"src/Mid/Sub/CMakeLists.txt": "orvik_area(Sub DEPS Mid)\n"},
             "Sub includes Low (first in src/Mid/Sub/Sub.cpp) but does not list it in PRIVATE_DEPS"),
            ("declared area never included",
             {"src/Mid/Mid.h": "#pragma once\n"},
             "Mid declares Low, which none of its files includes"),
            ("public dependency used only by sources",
             {"src/Mid/Sub/CMakeLists.txt": "orvik_area(Sub DEPS Mid Low)\n"},
             "Sub uses Low only in sources: move it to PRIVATE_DEPS"),
            ("lower area includes a higher one",
             {"src/Low/Low.cpp": '#include "Low/Low.h"\n#include "Mid/Mid.h"\n'},
             "includes Mid/Mid.h of the higher area Mid"),
            ("another area's internal header",
             {"src/Mid/Mid.cpp": '#include "Mid/Mid.h"\n#include "Low/Internal/Detail.h"\n'},
             "includes Low/Internal/Detail.h, internal to area Low"),
            ("heavy library in a public header",
             {"src/Low/Low.h": "#pragma once\n#include <boost/asio/ip/tcp.hpp>\n"},
             "src/Low/Low.h: public header includes Asio header <boost/asio/ip/tcp.hpp>"),
            ("allow-list entry that no longer offends",
             {"tools/allowlist.txt": "Low/Low.h  # was Asio\n"},
             "Low/Low.h no longer includes a heavy library header"),
            ("layout table out of date",
             {"README.md": CLEAN["README.md"].replace("| Mid, Low |", "| Mid |")},
             "layout table row of Sub should read src/Mid/Sub/ using Mid, Low"),
            ("area missing from the build order",
             {"src/CMakeLists.txt": "add_subdirectory(Low)\nadd_subdirectory(Mid)\n"},
             "area Sub is missing from src/CMakeLists.txt"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                findings = run(changes)
                self.assertTrue(any(expected in f for f in findings), findings)

    def test_allow_listed_public_header_passes(self):
        findings = run({"src/Low/Low.h": "#pragma once\n#include <Poco/URI.h>\n",
                        "tools/allowlist.txt": "Low/Low.h  # Poco URI in the interface\n"})
        self.assertEqual(findings, [])

    def test_the_real_tree_is_clean(self):
        here = os.path.dirname(os.path.abspath(__file__))
        findings = check_areas.check(os.path.join(here, "..", "src"),
                                     os.path.join(here, "third_party_header_allowlist.txt"),
                                     os.path.join(here, "..", "README.md"))
        self.assertEqual(findings, [])


if __name__ == "__main__":
    unittest.main()
