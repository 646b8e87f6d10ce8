#!/usr/bin/env python3
"""Tests of the parts of ./dev that decide what a run does, each on a small
scratch setting of its own: the deb-src entries written from an apt
configuration, the afresh configuration of a build whose options changed,
the stages of ./dev test, and the format check.

The script is sourced (it runs nothing then) and one function is called.
"""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEV = os.path.join(ROOT, "dev")


def run_dev(snippet, env=None, cwd=None):
    """Runs `snippet` in bash after sourcing ./dev; returns (status, output)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        ["bash", "-c", 'source "$1"; ' + snippet, "bash", DEV],
        env=full_env, cwd=cwd or ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL, text=True, timeout=120)
    return result.returncode, result.stdout


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class DebSrcEntriesTest(unittest.TestCase):
    """The entries follow the machine's own apt sources: every Debian suite,
    with its components and keyring, in both source formats; other archives
    are left out."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        etc, lists = os.path.join(self.dir, "etc"), os.path.join(self.dir, "lists")
        write(os.path.join(etc, "sources.list"), textwrap.dedent("""\
            # a comment line
            deb [arch=amd64 signed-by=/keys/stable.gpg] http://mirror.test/debian bookworm main contrib
            deb http://other.test/repo stable main
            """))
        write(os.path.join(etc, "sources.list.d", "security.sources"), textwrap.dedent("""\
            Types: deb
            URIs: http://mirror.test/debian
            Suites: bookworm-updates
            Components: main
            Signed-By: /keys/archive.gpg

            Types: deb
            # a comment inside a stanza
            URIs: http://mirror.test/debian-security
            Suites: bookworm-security
            Components: main
            """))
        releases = {
            "mirror.test_debian_dists_bookworm": ("Debian", ["main", "contrib"]),
            "mirror.test_debian_dists_bookworm-updates": ("Debian", ["main"]),
            "mirror.test_debian-security_dists_bookworm-security": ("Debian", ["main"]),
            "other.test_repo_dists_stable": ("Other", ["main"]),
        }
        # apt lists the targets whose indices were fetched, with the origin
        # their release file names.
        for base, (origin, components) in releases.items():
            write(os.path.join(lists, base + "_Release"), "Origin: %s\nLabel: %s\n" % (origin, origin))
            for component in components:
                write(os.path.join(lists, "%s_%s_binary-amd64_Packages" % (base, component)), "")
        os.makedirs(os.path.join(lists, "partial"))
        self.config = os.path.join(self.dir, "apt.conf")
        write(self.config, 'Dir::Etc::sourcelist "%s/sources.list";\n'
                           'Dir::Etc::sourceparts "%s/sources.list.d";\n'
                           'Dir::State::lists "%s";\nAPT::Architecture "amd64";\n' % (etc, etc, lists))

    def test_every_debian_suite_with_its_keyring(self):
        status, output = run_dev("deb_src_entries", env={"APT_CONFIG": self.config})
        self.assertEqual(status, 0, output)
        stanzas = sorted(s.strip() for s in output.strip().split("\n\n"))
        self.assertEqual(stanzas, sorted([
            "Types: deb-src\nURIs: http://mirror.test/debian-security/\nSuites: bookworm-security\n"
            "Components: main",
            "Types: deb-src\nURIs: http://mirror.test/debian/\nSuites: bookworm\nComponents: contrib main\n"
            "Signed-By: /keys/stable.gpg",
            "Types: deb-src\nURIs: http://mirror.test/debian/\nSuites: bookworm-updates\nComponents: main\n"
            "Signed-By: /keys/archive.gpg",
        ]))


class ConfigureTest(unittest.TestCase):
    """A build configured again with other options gets exactly the new ones."""

    def test_changed_options_configure_afresh(self):
        with tempfile.TemporaryDirectory() as root:
            write(os.path.join(root, "CMakeLists.txt"),
                  "cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\n")
            build = os.path.join(root, "build")
            snippet = 'ROOT=%s; configure %s "$@" >/dev/null; grep -c "^PROBE_" %s/CMakeCache.txt || true'
            cases = [
                (["-DPROBE_A=1"], "1"),
                (["-DPROBE_A=1"], "1"),                  # unchanged: kept
                (["-DPROBE_A=1", "-DPROBE_B=2"], "2"),   # one more
                ([], "0"),                               # both dropped
            ]
            for options, count in cases:
                status, output = run_dev((snippet % (root, build, build)).replace('"$@"', " ".join(options)))
                self.assertEqual(status, 0, output)
                self.assertEqual(output.strip().splitlines()[-1], count, (options, output))


class StageTest(unittest.TestCase):
    """A stage stops at its first failing command and is marked, the stages
    after it still run, and each is listed with its time."""

    def test_failing_command_stops_its_stage_only(self):
        snippet = textwrap.dedent("""\
            broken() { false; echo "went on after a failure"; }
            fine() { echo "fine ran"; }
            stage "first" broken
            stage "second" fine
            side_by_side "third=broken" "fourth=fine"
            echo "failed=$STAGE_FAILED"
            printf '%s' "$STAGE_TIMES"
            """)
        status, output = run_dev(snippet)
        self.assertEqual(status, 0, output)
        self.assertNotIn("went on after a failure", output)
        self.assertEqual(output.count("fine ran"), 2, output)
        self.assertIn("failed=1", output)
        lines = {line.split()[0]: line for line in output.splitlines() if line.startswith("  ")}
        self.assertIn("FAILED", lines["first"])
        self.assertNotIn("FAILED", lines["second"])
        self.assertIn("FAILED", lines["third"])
        self.assertNotIn("FAILED", lines["fourth"])


class FormatCheckTest(unittest.TestCase):
    """The check names each source that differs from .clang-format and fails;
    a formatted tree passes."""

    def test_names_unformatted_sources(self):
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(os.path.join(ROOT, ".clang-format"), root)
            write(os.path.join(root, "src/Good.cpp"), "int Good() { return 1; }\n")
            write(os.path.join(root, "tests/Bad.h"), "int  Bad( ) {return 2;}\n")
            status, output = run_dev("ROOT=%s; JOBS=2; format_check" % root)
            self.assertNotEqual(status, 0, output)
            self.assertIn("1 sources differ", output)
            self.assertIn("tests/Bad.h", output)
            self.assertNotIn("src/Good.cpp", output)
            write(os.path.join(root, "tests/Bad.h"), "int Bad() { return 2; }\n")
            status, output = run_dev("ROOT=%s; JOBS=2; format_check" % root)
            self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
