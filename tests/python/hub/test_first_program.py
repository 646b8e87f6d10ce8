"""The README's first program, as a user runs it: the README's copy is the
file tools/examples/first_program.py, and the file, run as a program of its
own with the built module on its path, links the hub-backed kelsum, writes,
reads back, removes and unlinks."""

import json
import os
import pathlib
import subprocess
import sys

import kelsum_peers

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
    run = subprocess.run([sys.executable, str(PROGRAM), str(settings), kelsum_peers.KELSUM], env=environment,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout == "hello, kelsum\n"
