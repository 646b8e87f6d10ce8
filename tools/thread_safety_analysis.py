#!/usr/bin/env python3
"""Clang's thread-safety analysis over the system's own sources, as the main
build compiles them: each unit of its compile commands (compile_commands.json)
that lies under one of the given source folders, or is a stand-alone unit of
one of their headers, is parsed by clang with -fsyntax-only -Wthread-safety
-Werror=thread-safety. Nothing is generated or linked, so the analysis costs
a fraction of a build of its own. The main build's precompiled headers are
GCC's, which clang cannot read: their text is included instead.

Units that another build compiles with the analysis on (--skip-sources, a
file of their source paths, one a line) are left out. A unit of a unity
build (a batch of sources that includes each of them) stands for the
sources it includes, in the selection and in that file alike.

Exits non-zero when any unit fails, after printing each failing unit's
diagnostics, one unit after the other.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ANALYSIS_FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
# Only the analysis decides: what clang says on top of GCC about the rest is
# not this check's business, and would drown its errors.
QUIET_FLAGS = ["-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
UNITY_RE = re.compile(r"/Unity/unity_\d+_cxx\.cxx$")


def unit_sources(path):
    """The sources a unit compiles: those a unity batch includes, or itself."""
    if not UNITY_RE.search(path):
        return [path]
    with open(path, encoding="utf-8") as f:
        return [os.path.normpath(source) for source in INCLUDE_RE.findall(f.read())]


def pch_text(header, cache):
    """The headers a CMake precompiled-header stub (cmake_pch.hxx) includes."""
    if header not in cache:
        with open(header, encoding="utf-8") as f:
            cache[header] = INCLUDE_RE.findall(f.read())
    return cache[header]


def analysis_command(entry, compiler, pch_cache):
    """The clang command of one compile command: the same defines, include
    paths and language flags, no output, the analysis on."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    command = [compiler]
    i = 1
    while i < len(words):
        word = words[i]
        if word in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if word in ("-c", "-MD", "-MMD", "-Winvalid-pch"):
            i += 1
            continue
        if word == "-include" and i + 1 < len(words) and words[i + 1].endswith("cmake_pch.hxx"):
            for header in pch_text(words[i + 1], pch_cache):
                command += ["-include", header]
            i += 2
            continue
        command.append(word)
        i += 1
    return command + ANALYSIS_FLAGS + QUIET_FLAGS


def selected(entries, roots, header_units, skipped):
    """The entries with a source under `roots`, and with `header_units` the
    stand-alone header units of the build (their paths hold a header_check
    folder); none whose sources are all in `skipped`."""
    chosen = []
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        sources = unit_sources(path)
        if all(source in skipped for source in sources):
            continue
        if any(source.startswith(root + os.sep) for source in sources for root in roots) or (
                header_units and os.sep + "header_check" + os.sep in path):
            chosen.append((path, entry))
    return sorted(chosen, key=lambda item: item[0])


def analyse(path, entry, compiler, pch_cache):
    result = subprocess.run(analysis_command(entry, compiler, pch_cache), cwd=entry["directory"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            text=True, check=False)
    return path, result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build whose compile_commands.json is read")
    parser.add_argument("--source", action="append", required=True,
                        help="a folder whose units are analysed (repeatable)")
    parser.add_argument("--header-units", action="store_true",
                        help="also the stand-alone units of the headers")
    parser.add_argument("--skip-sources",
                        help="a file naming the sources another build analyses, one a line")
    parser.add_argument("--compiler", default="clang++")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    with open(os.path.join(args.build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    roots = [os.path.abspath(root) for root in args.source]
    skipped = set()
    if args.skip_sources:
        with open(args.skip_sources, encoding="utf-8") as f:
            skipped = {source for line in f if line.strip()
                       for source in unit_sources(os.path.normpath(line.strip()))}
    units = selected(entries, roots, args.header_units, skipped)
    if not units and not skipped:
        print("No units to analyse under %s" % ", ".join(roots), file=sys.stderr)
        return 1
    pch_cache = {}
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for path, status, output in pool.map(lambda unit: analyse(*unit, args.compiler, pch_cache), units):
            if status != 0:
                failed.append(path)
                sys.stdout.write("== %s\n%s" % (path, output))
    if failed:
        print("The thread-safety analysis failed in %d of %d units." % (len(failed), len(units)))
        return 1
    print("The thread-safety analysis passed in %d units." % len(units))
    return 0


if __name__ == "__main__":
    sys.exit(main())
