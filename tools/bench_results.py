#!/usr/bin/env python3
"""The record of one run of ./dev bench: every benchmark's numbers and its
ratios, in one JSON file per run, so that a change's effect can be read
against the last run on the same machine.

Input: the files Google Benchmark wrote with --benchmark_out_format=json, one
per program. Output: <results>/<machine>/<UTC time>.json, holding for every
program and benchmark its times (nanoseconds per iteration), its rates
(items and bytes per second, user counters) and two ratios:
  - "vs_baseline": {baseline: its real time over the baseline's}, for each
    raw baseline of it in the same program and run: a benchmark whose name
    is the same but for one part (between "/" or "_") that starts with
    "Raw" (BM_LmdbGet_Raw is the baseline of BM_LmdbGet, Create/RawLmdb
    that of Create/Store);
  - "vs_last_run": its real time over its real time in the newest earlier
    run of the same machine (above 1: slower than then).
A machine is named by its host name and CPU model, so that runs on other
hardware are never compared. Prints the benchmarks whose time moved most.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import socket
import sys

TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Fields of a benchmark entry that are neither times nor rates.
NOT_RATES = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
             "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
             "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message"}
PART_RE = re.compile(r"[/_]")


def machine_name():
    """Host name and a short digest of the CPU model."""
    model = platform.processor() or ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    digest = hashlib.sha256(model.encode("utf-8")).hexdigest()[:8]
    host = re.sub(r"[^A-Za-z0-9.-]", "_", socket.gethostname()) or "host"
    return "%s-%s" % (host, digest)


def split_parts(name):
    """The parts of a benchmark name and the separators between them."""
    parts, separators, start = [], [], 0
    for match in PART_RE.finditer(name):
        parts.append(name[start:match.start()])
        separators.append(match.group())
        start = match.end()
    parts.append(name[start:])
    return parts, separators


def without_part(parts, separators, i):
    """The name of `parts` with part i and the separator before it (after
    it, for the first) taken out."""
    rest = parts[:i] + parts[i + 1:]
    cut = i - 1 if i > 0 else 0
    seps = separators[:cut] + separators[cut + 1:]
    out = rest[0] if rest else ""
    for separator, part in zip(seps, rest[1:]):
        out += separator + part
    return out


def baseline_key(name):
    """(the name without its Raw part, that part's place) of a baseline, or
    None for a benchmark that is none."""
    parts, separators = split_parts(name)
    for i, part in enumerate(parts):
        if part.startswith("Raw"):
            return without_part(parts, separators, i), i
    return None


def lookup_keys(name):
    """The keys of the baselines `name` is compared with: the same name but
    for one part where the baseline has its Raw part, or the name itself with
    the baseline's Raw part added anywhere (BM_LmdbGet beside BM_LmdbGet_Raw,
    BM_Encrypt/4096 beside BM_Encrypt_RawEvp/4096)."""
    parts, separators = split_parts(name)
    keys = [(without_part(parts, separators, i), i) for i in range(len(parts))]
    keys += [(name, i) for i in range(len(parts) + 1)]
    return keys


def entry_numbers(entry):
    unit = TIME_UNITS.get(entry.get("time_unit", "ns"), 1.0)
    rates = {k: v for k, v in entry.items() if k not in NOT_RATES and isinstance(v, (int, float))}
    return {
        "real_time_ns": entry["real_time"] * unit,
        "cpu_time_ns": entry["cpu_time"] * unit,
        "iterations": entry.get("iterations", 0),
        "rates": rates,
    }


def program_results(report):
    """{benchmark name: numbers} of one program's report; aggregates
    (mean, median of repetitions) keep their own names, failed runs are left
    out."""
    results = {}
    for entry in report.get("benchmarks", []):
        if entry.get("error_occurred"):
            continue
        results[entry["name"]] = entry_numbers(entry)
    add_baseline_ratios(results)
    return results


def add_baseline_ratios(results):
    """Each benchmark's real time over that of every baseline it has (a
    program may hold several raw baselines of one case)."""
    baselines = {}
    for name in results:
        key = baseline_key(name)
        if key is not None:
            baselines.setdefault(key, []).append(name)
    for name, numbers in results.items():
        if baseline_key(name) is not None:
            continue
        ratios = {}
        for key in lookup_keys(name):
            for baseline in baselines.get(key, []):
                if results[baseline]["real_time_ns"] > 0:
                    ratios[baseline] = round(numbers["real_time_ns"] / results[baseline]["real_time_ns"], 4)
        if ratios:
            numbers.setdefault("ratios", {})["vs_baseline"] = ratios


def newest_run(directory, before):
    """The newest run file in `directory` older than `before` (a file name),
    or None."""
    if not os.path.isdir(directory):
        return None
    runs = sorted(f for f in os.listdir(directory) if f.endswith(".json") and f < before)
    if not runs:
        return None
    with open(os.path.join(directory, runs[-1]), encoding="utf-8") as f:
        run = json.load(f)
    run["file"] = runs[-1]
    return run


def build_run(reports, machine, started, previous):
    run = {"machine": machine, "started": started, "programs": {}}
    if previous is not None:
        run["previous_run"] = previous["file"]
    for program, report in reports.items():
        results = program_results(report)
        before = (previous or {}).get("programs", {}).get(program, {})
        for name, numbers in results.items():
            last = before.get(name)
            if last and last.get("real_time_ns", 0) > 0:
                numbers.setdefault("ratios", {})["vs_last_run"] = round(
                    numbers["real_time_ns"] / last["real_time_ns"], 4)
        run["programs"][program] = results
    return run


def largest_moves(run, count):
    moves = []
    for program, results in run["programs"].items():
        for name, numbers in results.items():
            ratio = numbers.get("ratios", {}).get("vs_last_run")
            if ratio:
                moves.append((abs(ratio - 1.0), ratio, program, name))
    moves.sort(reverse=True)
    return moves[:count]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True, help="the folder of the runs, one subfolder per machine")
    parser.add_argument("--machine", default=None, help="the machine's name (default: host and CPU model)")
    parser.add_argument("--started", default=None, help="the run's UTC time, YYYYmmddTHHMMSSZ (default: now)")
    parser.add_argument("outputs", nargs="+", help="Google Benchmark JSON outputs, named <program>.json")
    args = parser.parse_args(argv)

    machine = args.machine or machine_name()
    started = args.started or datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    reports = {}
    for path in args.outputs:
        program = os.path.splitext(os.path.basename(path))[0]
        try:
            with open(path, encoding="utf-8") as f:
                reports[program] = json.load(f)
        except (OSError, ValueError) as error:
            print("%s: no report (%s)" % (path, error), file=sys.stderr)
    directory = os.path.join(args.results, machine)
    name = started + ".json"
    run = build_run(reports, machine, started, newest_run(directory, name))
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, name)
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        json.dump(run, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(target + ".tmp", target)
    print("Benchmark results of this run: %s" % target)
    if "previous_run" in run:
        print("Against the last run on this machine (%s), the largest changes of real time:" % run["previous_run"])
        for _, ratio, program, bench in largest_moves(run, 15):
            print("  %6.2fx  %s %s" % (ratio, program, bench))
    else:
        print("No earlier run on this machine to compare with.")
    return 0 if len(reports) == len(args.outputs) else 1


if __name__ == "__main__":
    sys.exit(main())
