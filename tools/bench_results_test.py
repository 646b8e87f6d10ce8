#!/usr/bin/env python3
"""Tests of tools/bench_results.py: one file per run, the ratios against a
program's raw baselines, and against the last run of the same machine only."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_results  # noqa: E402


def report(*entries):
    """A Google Benchmark JSON report of (name, real time, time unit)."""
    return {"context": {}, "benchmarks": [
        {"name": name, "run_name": name, "run_type": "iteration", "iterations": 10, "real_time": time,
         "cpu_time": time, "time_unit": unit, "items_per_second": 1000.0 / time}
        for name, time, unit in entries]}


class BenchResultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.results = os.path.join(self.dir, "results")

    def run_with(self, started, machine, reports):
        outputs = []
        for program, data in reports.items():
            path = os.path.join(self.dir, started + "-" + machine, program + ".json")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(data, f)
            outputs.append(path)
        status = bench_results.main(["--results", self.results, "--machine", machine, "--started", started]
                                    + outputs)
        self.assertEqual(status, 0)
        with open(os.path.join(self.results, machine, started + ".json"), encoding="utf-8") as f:
            return json.load(f)

    def test_ratios_against_baselines_and_the_last_run_of_the_same_machine(self):
        first = self.run_with("20260101T000000Z", "a", {
            "bench_KeyStore": report(("BM_LmdbGet_Raw", 10, "ns"), ("BM_LmdbGet", 2.5, "us")),
            "bench_FileNodes": report(("Create/RawLmdb", 4, "ms"), ("Create/Store", 8, "ms"),
                                      ("Lookup/Store", 3, "ms"))})
        store = first["programs"]["bench_KeyStore"]["BM_LmdbGet"]
        self.assertEqual(store["real_time_ns"], 2500)
        self.assertEqual(store["ratios"], {"vs_baseline": {"BM_LmdbGet_Raw": 250.0}})
        self.assertEqual(first["programs"]["bench_FileNodes"]["Create/Store"]["ratios"],
                         {"vs_baseline": {"Create/RawLmdb": 2.0}})
        # No baseline of its own, and nothing to compare with yet.
        self.assertNotIn("ratios", first["programs"]["bench_FileNodes"]["Lookup/Store"])
        self.assertNotIn("previous_run", first)

        # Another machine's run is never the last run of this one.
        self.run_with("20260102T000000Z", "b", {"bench_KeyStore": report(("BM_LmdbGet", 1, "ns"))})
        second = self.run_with("20260103T000000Z", "a", {
            "bench_KeyStore": report(("BM_LmdbGet_Raw", 10, "ns"), ("BM_LmdbGet", 5, "us"))})
        self.assertEqual(second["previous_run"], "20260101T000000Z.json")
        self.assertEqual(second["programs"]["bench_KeyStore"]["BM_LmdbGet"]["ratios"],
                         {"vs_baseline": {"BM_LmdbGet_Raw": 500.0}, "vs_last_run": 2.0})
        self.assertEqual(second["programs"]["bench_KeyStore"]["BM_LmdbGet_Raw"]["ratios"], {"vs_last_run": 1.0})
        self.assertEqual(sorted(os.listdir(os.path.join(self.results, "a"))),
                         ["20260101T000000Z.json", "20260103T000000Z.json"])

    def test_baselines_are_paired_by_one_differing_part(self):
        results = {name: {"real_time_ns": time} for name, time in [
            ("BM_Encrypt_RawEvpFetched/4096", 2), ("BM_Encrypt_RawEvpImplicit/4096", 4),
            ("BM_Encrypt/4096", 8), ("BM_Encrypt/65536", 8), ("BM_Decrypt_Orvik/4096", 8)]}
        bench_results.add_baseline_ratios(results)
        self.assertEqual(results["BM_Encrypt/4096"]["ratios"]["vs_baseline"],
                         {"BM_Encrypt_RawEvpFetched/4096": 4.0, "BM_Encrypt_RawEvpImplicit/4096": 2.0})
        # Other arguments, another operation: not the same case.
        self.assertNotIn("ratios", results["BM_Encrypt/65536"])
        self.assertNotIn("ratios", results["BM_Decrypt_Orvik/4096"])

    def test_a_failed_benchmark_is_left_out(self):
        failed = report(("BM_Good", 1, "ns"), ("BM_Broken", 1, "ns"))
        failed["benchmarks"][1]["error_occurred"] = True
        run = self.run_with("20260101T000000Z", "a", {"bench_X": failed})
        self.assertEqual(sorted(run["programs"]["bench_X"]), ["BM_Good"])


if __name__ == "__main__":
    unittest.main()
