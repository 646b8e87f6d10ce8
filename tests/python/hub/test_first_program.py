"""The README's first program, as a user runs it: the README's copy is the
file tools/examples/first_program.py, and the file, run as a program of its
own with the built module on its path, links the hub-backed kelsum, writes,
reads back, removes and unlinks."""

import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import kelsum_peers
from daemons import CALL_DEADLINE
from prerequisites import skip_without_prerequisite

ROOT = pathlib.Path(__file__).resolve().parents[3]
PROGRAM = ROOT / "tools" / "examples" / "first_program.py"


def readme_copy():
    """The program's lines as the README shows them: the indented block
    that follows the line naming the file."""
    lines = (ROOT / "README.md").read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if "`tools/examples/first_program.py`" in line)
    block = []
    for line in lines[start + 1:]:
        if block and line and not line.startswith("    "):
            break
        if line.startswith("    ") or (block and not line):
            block.append(line[4:])
    while block and not block[-1]:
        block.pop()
    return "\n".join(block) + "\n"


def test_the_readme_shows_the_program_as_it_is():
    assert readme_copy() == PROGRAM.read_text()


def test_the_program_links_writes_reads_and_unlinks(peers, tmp_path):
    settings = tmp_path / "settings.json"
    settings.write_text(json.dumps(kelsum_peers.daemon_settings(peers, tmp_path)))
    module_dir = os.path.dirname(__import__("orvik_native").__file__)
    environment = dict(os.environ, ORVIK_TOKEN=peers.token, PYTHONPATH=module_dir)
    run_program(str(settings), kelsum_peers.KELSUM, environment)


def pass_lines(stream, lines):
    """Each line of `stream` into the queue, then None at its end."""
    for line in stream:
        lines.put(line)
    lines.put(None)


def start_peers(tmp_path, *options):
    """tools/demo/peers.py as `./dev peers` runs it, with the built programs;
    returns the process, what it printed up to its Ctrl-C line, and the
    list that gathers what it writes to standard error. Both of its streams
    are read all along, so that neither it nor the peers that share its
    standard error stall on a full pipe; a start that takes longer than the
    tests' deadline fails."""
    programs = kelsum_peers.Programs.from_environment()
    module_dir = os.path.dirname(__import__("orvik_native").__file__)
    process = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "demo" / "peers.py"), "--dir", str(tmp_path / "peers"),
         "--module-dir", module_dir, "--webservice", programs.webservice, "--hub", programs.hub,
         "--kelsum-init", programs.kelsum_init, "--s3rver-launcher", programs.s3rver_launcher, *options],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    errors = []
    lines = queue.Queue()
    threading.Thread(target=lambda: errors.extend(process.stderr), daemon=True).start()
    threading.Thread(target=pass_lines, args=(process.stdout, lines), daemon=True).start()
    printed = {}
    end = time.monotonic() + CALL_DEADLINE
    while True:
        try:
            line = lines.get(timeout=max(0.0, end - time.monotonic()))
        except queue.Empty:
            process.kill()
            raise AssertionError("the peers did not start within %s s: %s" % (CALL_DEADLINE, "".join(errors)[-4000:]))
        if line is None:
            process.wait(timeout=CALL_DEADLINE)
            raise AssertionError("the peers did not start: " + "".join(errors)[-4000:])
        if ": " in line:
            key, value = line.rstrip("\n").split(": ", 1)
            printed[key] = value
        if line.startswith("Ctrl-C stops them all."):
            return Started(process, printed, lines, errors)


class Started:
    def __init__(self, process, printed, lines, errors):
        self.process = process
        self.printed = printed
        self.lines = lines
        self.errors = errors


def stop_peers(started):
    """Ctrl-C, as a user stops them: every peer ends within the deadline."""
    started.process.send_signal(signal.SIGINT)
    try:
        started.process.wait(timeout=CALL_DEADLINE)
    except subprocess.TimeoutExpired:
        started.process.kill()
        raise AssertionError("the peers did not stop within %s s" % CALL_DEADLINE)
    rest = []
    while True:
        line = started.lines.get(timeout=CALL_DEADLINE)
        if line is None:
            break
        rest.append(line)
    assert started.process.returncode == 0, "".join(started.errors)[-4000:]
    assert "Stopped." in "".join(rest)


def run_program(settings_file, kelsum, environment):
    run = subprocess.run([sys.executable, str(PROGRAM), settings_file, kelsum], env=environment,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=CALL_DEADLINE)
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout == "hello, kelsum\n"


@pytest.mark.parametrize("memory", [False, True], ids=["hub", "memory"])
def test_the_program_runs_against_the_peers_that_dev_peers_starts(tmp_path, memory):
    if not memory and not os.path.isdir(kelsum_peers.S3RVER_MODULES):
        skip_without_prerequisite("the S3 server is not installed (./dev deps)")
    started = start_peers(tmp_path, *(["--memory"] if memory else []))
    try:
        printed = started.printed
        settings = json.loads(pathlib.Path(printed["Settings file"]).read_text())
        assert (settings.get("memfs") == "true") == memory
        module_dir = os.path.dirname(__import__("orvik_native").__file__)
        environment = dict(os.environ, ORVIK_TOKEN=printed["Token"], SSL_CERT_FILE=printed["CA file"],
                           PYTHONPATH=module_dir)
        for _ in range(2):
            run_program(printed["Settings file"], printed["Kelsum"], environment)
    finally:
        stop_peers(started)

