"""Holes in files of the in-memory kelsum cost no memory: a one-byte write at
4 GiB or at 1 TiB, or an end of file moved that far, leaves the bytes before
it reading as zeros without the process holding them. Each case runs in a
process of its own (hole_worker.py) whose resident size is watched from here:
a process that grows past the bound is killed at once, so a store that fills
holes fails the test instead of exhausting the machine."""

import json
import os
import subprocess
import sys
import threading
import time

GIB = 1 << 30
TIB = 1 << 40
# What a hole may add to the process's peak at most: the written chunk, the
# read buffers and the allocator's slack, nowhere near the hole's size.
GROWTH_BOUND = 256 << 20
# Before the worker reports its resident size once linked.
START_BOUND = 2 * GIB
DEADLINE_SECONDS = 120

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hole_worker.py")


def resident_bytes(pid):
    try:
        with open("/proc/{}/status".format(pid)) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:
        pass
    return 0


def run_worker(settings, webservice, cases):
    """The worker's JSON lines, and the resident size at which it was killed
    (None when it was not)."""
    job = {"settings": settings, "token": webservice.token, "workspace_id": webservice.workspace_id,
           "kelsum_id": webservice.kelsum_id, "cases": cases}
    process = subprocess.Popen([sys.executable, WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = []
    killed = []
    bound = [START_BOUND]
    done = threading.Event()

    def watch():
        deadline = time.monotonic() + DEADLINE_SECONDS
        while not done.wait(0.05):
            resident = resident_bytes(process.pid)
            if resident > bound[0] or time.monotonic() > deadline:
                killed.append(resident)
                process.kill()
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        process.stdin.write(json.dumps(job) + "\n")
        process.stdin.close()
        for line in process.stdout:
            record = json.loads(line)
            if record.get("ready"):
                bound[0] = record["peak_rss"] + GROWTH_BOUND
            lines.append(record)
        process.wait()
    finally:
        done.set()
        watcher.join()
        if process.poll() is None:
            process.kill()
            process.wait()
    return lines, (killed[0] if killed else None), process.returncode


def test_holes_read_as_zeros_and_take_no_memory(settings, webservice):
    cases = [["write", 4 * GIB], ["write", TIB], ["end", 4 * GIB], ["end", TIB]]
    lines, killed_at, status = run_worker(settings, webservice, cases)
    assert killed_at is None, "the worker grew to {} bytes resident after {}".format(killed_at, lines)
    assert status == 0, lines
    ready, results = lines[0], lines[1:]
    assert len(results) == len(cases)
    for (how, at), result in zip(cases, results):
        if how == "write":
            assert result["size"] == at + 1
            assert result["before_end"] == "000000" + "21", (how, at)
        else:
            assert result["size"] == at
            assert result["before_end"] == "00000000", (how, at)
        assert result["inside_length"] == 1 << 20 and result["inside_zero"], (how, at)
        assert result["peak_rss"] - ready["peak_rss"] < GROWTH_BOUND, (how, at, result, ready)
