#!/usr/bin/env python3
"""Tests of the parts of ./dev that decide what a run does, each on a small
scratch setting of its own: the deb-src entries written from an apt
configuration, the afresh configuration of a build whose options changed,
the stages of ./dev test, the unit tests under the sanitizers, and the
format check.

The script is sourced (it runs nothing then) and one function is called.
"""

import json
import os
import shutil
import subprocess
import sys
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
    after it still run, and each is listed with its time, also a stage run
    inside a side-by-side stage."""

    def test_failing_command_stops_its_stage_only(self):
        snippet = textwrap.dedent("""\
            STAGE_DIR=$(mktemp -d)
            broken() { false; echo "went on after a failure"; }
            fine() { echo "fine ran"; }
            stage "first" broken
            stage "second" fine
            side_by_side "third=broken" "fourth=fine"
            if stages_failed; then echo "failed=1"; else echo "failed=0"; fi
            cat "$STAGE_DIR/times"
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

    def test_a_stage_inside_a_side_by_side_stage_is_counted(self):
        snippet = textwrap.dedent("""\
            STAGE_DIR=$(mktemp -d)
            fine() { :; }
            pipeline() { stage "inner-fine" fine; stage "inner-broken" false; stage "after" fine; return "$STAGES_FAILED_HERE"; }
            side_by_side "outer=pipeline" "beside=fine"
            if stages_failed; then echo "failed=1"; else echo "failed=0"; fi
            cat "$STAGE_DIR/times"
            """)
        status, output = run_dev(snippet)
        self.assertEqual(status, 0, output)
        self.assertIn("failed=1", output)
        lines = {line.split()[0]: line for line in output.splitlines() if line.startswith("  ")}
        self.assertNotIn("FAILED", lines["inner-fine"])
        self.assertIn("FAILED", lines["inner-broken"])
        self.assertNotIn("FAILED", lines["after"])
        self.assertIn("FAILED", lines["outer"])
        self.assertNotIn("FAILED", lines["beside"])

class BenchmarksOnceTest(unittest.TestCase):
    """Every benchmark runs, several at once, the longest ones apart from the
    rest; a failing one fails the run and shows its output, and the others
    still run."""

    def test_a_failing_benchmark_fails_the_run_and_is_shown(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        bench = os.path.join(build, "bench")
        for name, body in [("bench_Good", 'echo "ran $1" > "$0.ran"'),
                           ("bench_Broken", 'echo "the broken one says why" >&2; exit 3'),
                           ("bench_Other", 'echo "ran $1" > "$0.ran"'),
                           ("bench_PythonModule", 'echo "ran $1" >> "$0.ran"')]:
            path = os.path.join(bench, name)
            write(path, "#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        status, output = run_dev("if run_benchmarks_once rest; then echo status=0; else echo status=$?; fi",
                                 env={"ORVIK_BUILD_DIR": build})
        self.assertEqual(status, 0, output)
        self.assertIn("status=1", output)
        self.assertIn("== bench_Broken: FAILED", output)
        self.assertIn("the broken one says why", output)
        self.assertNotIn("bench_PythonModule", output)
        for name in ("bench_Good", "bench_Other"):
            self.assertIn("== %s: ran" % name, output)
            with open(os.path.join(bench, name + ".ran"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "ran --benchmark_min_time=0.01\n")
        status, output = run_dev("if run_benchmarks_once long; then echo status=0; else echo status=$?; fi",
                                 env={"ORVIK_BUILD_DIR": build})
        self.assertEqual(status, 0, output)
        self.assertIn("status=0", output)
        self.assertIn("== bench_PythonModule: ran", output)
        self.assertNotIn("bench_Good", output)
        with open(os.path.join(bench, "bench_PythonModule.ran"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "ran --benchmark_min_time=0.01\n")


class SanitizerUnitTestsTest(unittest.TestCase):
    """The unit tests under AddressSanitizer run by area label, exactly the
    areas named, and a name that matches no test fails the run; CI builds
    and runs those of ASAN_CI_AREAS, each an area with a unit-test program."""

    def test_runs_exactly_the_areas_named(self):
        with tempfile.TemporaryDirectory() as root:
            lines = ["cmake_minimum_required(VERSION 3.25)", "project(probe NONE)", "enable_testing()"]
            for name, labels in [("Alpha", "unit;Alpha"), ("AlphaBeta", "unit;AlphaBeta"),
                                 ("Gamma", "unit;Gamma"), ("tool", "tools")]:
                lines.append('add_test(NAME %s.case COMMAND ${CMAKE_COMMAND} -E echo "ran %s")' % (name, name))
                lines.append('set_tests_properties(%s.case PROPERTIES LABELS "%s")' % (name, labels))
            write(os.path.join(root, "CMakeLists.txt"), "\n".join(lines) + "\n")
            build = os.path.join(root, "build")
            subprocess.run(["cmake", "-S", root, "-B", build], check=True, stdout=subprocess.DEVNULL)
            cases = [
                (["Alpha"], True, {"Alpha"}),
                (["Alpha", "Gamma"], True, {"Alpha", "Gamma"}),
                ([], True, {"Alpha", "AlphaBeta", "Gamma"}),
                (["Missing"], False, set()),
            ]
            for areas, passes, ran in cases:
                with self.subTest(areas=areas):
                    status, output = run_dev('FUZZ_BUILD=%s; JOBS=2; if sanitizer_ctest %s; then echo status=0; '
                                             'else echo status=1; fi' % (build, " ".join(areas)))
                    self.assertEqual(status, 0, output)
                    self.assertIn("status=0" if passes else "status=1", output)
                    for name in ("Alpha", "AlphaBeta", "Gamma", "tool"):
                        (self.assertIn if name in ran else self.assertNotIn)(" %s.case " % name, output)

    def test_ci_builds_and_runs_the_listed_areas(self):
        status, output = run_dev(textwrap.dedent("""\
            echo "areas=${ASAN_CI_AREAS[*]}"
            echo "targets=$(fuzz_build_targets ci)"
            stage() { printf 'stage=%s=%s\\n' "$1" "${*:2}"; }
            side_by_side() { printf 'stage=%s\\n' "$@"; }
            JOBS=16
            test_builds_and_tests
            fuzz_build_and_tests 8
            cmd_deps() { :; }; run_ctest() { :; }; run_demo() { :; }; record_stage() { :; }
            cmd_test
            """))
        self.assertEqual(status, 0, output)
        areas = next(line for line in output.splitlines() if line.startswith("areas=")).split("=", 1)[1].split()
        self.assertTrue(areas)
        for area in areas:
            with open(os.path.join(ROOT, "tests", "unit", area, "CMakeLists.txt"), encoding="utf-8") as f:
                self.assertIn("orvik_unit_tests(%s" % area, f.read())
        self.assertIn("targets=fuzz_all " + " ".join(a + "Tests" for a in areas), output)
        self.assertIn("stage=fuzz build, its tests and searches=niced fuzz_build_and_tests 8", output)
        self.assertIn("stage=fuzz build=with_jobs 8 fuzz_build ci", output)
        self.assertIn("stage=AddressSanitizer tests=with_jobs 8 sanitizer_ctest " + " ".join(areas), output)


class TestFailuresTest(unittest.TestCase):
    """The run's summary names each test that failed in this run, with the
    end of its output, and nothing of a build whose failures are older."""

    def test_names_this_runs_failures_with_their_output(self):
        with tempfile.TemporaryDirectory() as root:
            lines = ["cmake_minimum_required(VERSION 3.25)", "project(probe NONE)", "enable_testing()",
                     'add_test(NAME Fine.case COMMAND ${CMAKE_COMMAND} -E echo "fine output")',
                     'add_test(NAME Broken.case COMMAND sh -c "echo the broken one says why; exit 1")']
            write(os.path.join(root, "CMakeLists.txt"), "\n".join(lines) + "\n")
            builds = {}
            for name in ("old", "new"):
                builds[name] = os.path.join(root, name)
                subprocess.run(["cmake", "-S", root, "-B", builds[name]], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["ctest"], cwd=builds["old"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            snippet = ('since=$(mktemp); (cd %s && ctest >/dev/null) || true; '
                       'touch -d "-1 hour" %s/Testing/Temporary/LastTestsFailed.log; '
                       'print_test_failures "$since" %s %s; rm -f "$since"'
                       % (builds["new"], builds["old"], builds["old"], builds["new"]))
            status, output = run_dev(snippet)
            self.assertEqual(status, 0, output)
            self.assertEqual(output.count("==== failed"), 1, output)
            self.assertIn("==== failed (new): Broken.case", output)
            self.assertIn("the broken one says why", output)
            self.assertNotIn("fine output", output)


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


class ThreadSafetyAnalysisTest(unittest.TestCase):
    """The analysis over a build's compile commands fails on an access to a
    guarded member without its mutex, in a source or in a header that only
    its stand-alone unit reaches, and names the unit; the guarded access
    passes, and so does a unit left to another build. The commands are a GCC
    build's, with its precompiled header beside the stub clang must not
    read."""

    COUNTER = textwrap.dedent("""\
        #pragma once
        #include "Common/ThreadAnnotations.h"
        class Counter {
         public:
          void Bump() { %s++count_; }
         private:
          ThreadMutex mutex_;
          int count_ GUARDED_BY(mutex_) = 0;
        };
        """)
    GUARDED = "ThreadMutexLock lock(mutex_); "

    def analyse(self, root, source_body, header_body, header_units, skip_source=False):
        build = os.path.join(root, "build")
        write(os.path.join(root, "src/Use.cpp"), "#include <string>\n" + self.COUNTER.replace(
            "#pragma once\n", "").replace("Counter", "UseCounter") % source_body)
        write(os.path.join(root, "src/Counter.h"), self.COUNTER % header_body)
        unit = os.path.join(build, "header_check/Counter.cpp")
        write(unit, '#include "Counter.h"\n')
        stub = os.path.join(build, "pch/cmake_pch.hxx")
        write(stub, '#pragma GCC system_header\n#include "%s/src/Common/Pch.h"\n' % ROOT)
        write(stub + ".gch", "not clang's\n")
        flags = "-I%s/src -I%s/src -O2 -g -DNDEBUG -fPIC -Wall -Wextra -std=c++20" % (ROOT, root)
        commands = [
            {"directory": build, "file": os.path.join(root, "src/Use.cpp"),
             "command": "/usr/bin/c++ %s -Winvalid-pch -include %s -o Use.o -c %s/src/Use.cpp" % (flags, stub, root)},
            {"directory": build, "file": unit,
             "command": "/usr/bin/c++ %s -O0 -g0 -o Counter.o -c %s" % (flags, unit)},
        ]
        write(os.path.join(build, "compile_commands.json"), json.dumps(commands))
        arguments = ["--build", build, "--source", os.path.join(root, "src"), "--jobs", "2"]
        if skip_source:
            write(os.path.join(root, "skipped"), os.path.join(root, "src/Use.cpp") + "\n")
            arguments += ["--skip-sources", os.path.join(root, "skipped")]
        result = subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools/thread_safety_analysis.py")] + arguments +
            (["--header-units"] if header_units else []),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, check=False)
        return result.returncode, result.stdout

    def test_unguarded_access_fails_and_is_named(self):
        cases = [
            # source, header, header units, source skipped, fails, named unit, units
            ("", self.GUARDED, True, False, True, "src/Use.cpp", 2),
            ("", self.GUARDED, False, False, True, "src/Use.cpp", 1),
            ("", self.GUARDED, True, True, False, None, 1),
            (self.GUARDED, "", True, False, True, "build/header_check/Counter.cpp", 2),
            (self.GUARDED, "", False, False, False, None, 1),
            (self.GUARDED, self.GUARDED, True, False, False, None, 2),
        ]
        for source, header, header_units, skip, fails, named, units in cases:
            with self.subTest(source=source, header=header, header_units=header_units, skip=skip), \
                    tempfile.TemporaryDirectory() as root:
                status, output = self.analyse(root, source, header, header_units, skip)
                if fails:
                    self.assertNotEqual(status, 0, output)
                    self.assertIn("requires holding mutex 'mutex_'", output)
                    self.assertIn("== " + os.path.join(root, named), output)
                    self.assertIn("failed in 1 of %d units" % units, output)
                else:
                    self.assertEqual(status, 0, output)
                    self.assertIn("passed in %d units" % units, output)


class ThreadSafetyAnalysisUnityTest(unittest.TestCase):
    """A unity build's unit stands for the sources it includes: it is
    analysed when one of them lies under the source folders, and left out
    when another build's unit of the same sources is."""

    def analyse(self, root, skipped):
        build = os.path.join(root, "build")
        write(os.path.join(root, "src/Use.cpp"), ThreadSafetyAnalysisTest.COUNTER.replace(
            "#pragma once\n", "") % "")
        write(os.path.join(root, "src/Other.cpp"), "int Other() { return 1; }\n")
        unit = os.path.join(build, "src/CMakeFiles/T.dir/Unity/unity_0_cxx.cxx")
        write(unit, '/* generated by CMake */\n\n#include "%s/src/Use.cpp"\n\n#include "%s/src/Other.cpp"\n'
              % (root, root))
        commands = [{"directory": build, "file": unit,
                     "command": "/usr/bin/c++ -I%s/src -std=c++20 -o u.o -c %s" % (ROOT, unit)}]
        write(os.path.join(build, "compile_commands.json"), json.dumps(commands))
        arguments = ["--build", build, "--source", os.path.join(root, "src"), "--jobs", "2"]
        if skipped:
            other = os.path.join(root, "build-other/src/CMakeFiles/T.dir/Unity/unity_0_cxx.cxx")
            write(other, open(unit, encoding="utf-8").read())
            write(os.path.join(root, "skipped"), other + "\n")
            arguments += ["--skip-sources", os.path.join(root, "skipped")]
        result = subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools/thread_safety_analysis.py")] + arguments,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, check=False)
        return result.returncode, result.stdout, unit

    def test_a_batch_is_analysed_for_its_sources_and_left_to_a_build_that_compiles_them(self):
        with tempfile.TemporaryDirectory() as root:
            status, output, unit = self.analyse(root, skipped=False)
            self.assertNotEqual(status, 0, output)
            self.assertIn("requires holding mutex 'mutex_'", output)
            self.assertIn("== " + unit, output)
        with tempfile.TemporaryDirectory() as root:
            status, output, _ = self.analyse(root, skipped=True)
            self.assertEqual(status, 0, output)
            self.assertIn("passed in 0 units", output)


class CommandHelpTest(unittest.TestCase):
    """./dev <command> --help prints that command's help and does nothing
    else: no install, no configure, no build, no folder made, whatever the
    command would do with its arguments."""

    TOOLS = ["apt-get", "sudo", "cmake", "ninja", "npm", "node", "python3", "ctest", "dpkg-query", "clang-format"]

    def test_every_command_prints_its_help_and_runs_nothing(self):
        status, names = run_dev("command_names")
        self.assertEqual(status, 0, names)
        commands = names.split()
        self.assertIn("peers", commands)
        self.assertIn("hub", commands)
        with tempfile.TemporaryDirectory() as scratch:
            # Every program a command would start records that it ran.
            tools = os.path.join(scratch, "bin")
            calls = os.path.join(scratch, "calls")
            for tool in self.TOOLS:
                write(os.path.join(tools, tool), "#!/bin/sh\necho %s \"$@\" >> %s\n" % (tool, calls))
                os.chmod(os.path.join(tools, tool), 0o755)
            build = os.path.join(scratch, "build")
            env = dict(os.environ, PATH=tools + ":/usr/bin:/bin", ORVIK_BUILD_DIR=build)
            for command in commands:
                for flag in ["--help", "-h"]:
                    with self.subTest(command=command, flag=flag):
                        result = subprocess.run([DEV, command, flag], env=env, stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
                                                timeout=60)
                        self.assertEqual(result.returncode, 0, result.stdout)
                        self.assertTrue(result.stdout.startswith("usage: ./dev " + command), result.stdout)
                        self.assertFalse(os.path.exists(calls), open(calls).read() if os.path.exists(calls) else "")
                        self.assertFalse(os.path.exists(build))
                        self.assertFalse(os.path.exists(os.path.join(ROOT, flag)))
            # An unknown command is refused with the list of them.
            result = subprocess.run([DEV, "nope", "--help"], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertEqual(result.returncode, 2)
            self.assertIn("peers", result.stdout)


if __name__ == "__main__":
    unittest.main()
