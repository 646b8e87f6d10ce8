"""Equal programs take turns with "exclusive" opens (open, change, close,
repeat; a refused open tried again after a short pause), each with a daemon
in a process of its own on the hub-backed kelsum, all for the same SECONDS,
the first daemon having held the files just before. A daemon that lets a
file's lock go while another daemon waits for it does not take it straight
back ahead of the waiter: the hub serves the daemons in the order they came
to want the file, and a waiter's turn comes within about one hand-over time
whatever else the holder holds, so each gets about as many turns as the
others (within 2:1), and the files hold every turn. Three cases: two
daemons each turn incrementing one counter; two daemons each turn
incrementing a counter and then appending to a log, two locks a turn; three
daemons appending to one log. The split is printed (pytest -s)."""

import os
import time

import pytest

from daemons import CALL_DEADLINE, shared_file, wait_until

SECONDS = float(os.environ.get("ORVIK_EXCLUSIVE_TURNS_SECONDS", "30"))
# As a program that waits its turn pauses between tries.
PAUSE = 0.05
# The longest one open may wait for its turn, for each daemon ahead of it
# in line: the holder keeps a lock about a hand-over time (a second) after
# its grant, then hands it on at its next close; the rest is the margin of
# a loaded machine.
WAIT_PER_DAEMON_AHEAD = 2


@pytest.mark.parametrize("daemons, files", [(2, ("count",)), (2, ("count", "log")), (3, ("log",))],
                         ids=["two daemons, one counter", "two daemons, a counter and a log",
                              "three daemons, one log"])
def test_programs_taking_turns_with_exclusive_opens_share_the_files(daemon_processes, daemons, files):
    taking = [daemon_processes(name).start_linked() for name in "abc"[:daemons]]
    first = taking[0]
    paths = [shared_file(first, taking[1], "turns", b"0" if kind == "count" else b"", f".{kind}")
             for kind in files]
    for other in taking[2:]:
        for path in paths:
            wait_until(lambda: other.fs("file_exists", path), f"{path} reaches {other.name}")
    for path in paths:
        if path.endswith(".count"):
            first.worker("increment_exclusive", path)
        else:
            first.worker("append_exclusive", path, b"first\n")

    start = time.monotonic() + 2
    for daemon in taking:
        daemon.send("worker", "locked_turns", paths, start, SECONDS, PAUSE, daemon.name)
    outcomes = {daemon.name: daemon.receive(deadline=SECONDS + CALL_DEADLINE) for daemon in taking}
    split = ", ".join(f"{name} {o['turns']} turns ({o['refused']} refused opens, longest wait {o['longest']:.2f} s)"
                      for name, o in outcomes.items())
    print(f"\n{SECONDS:.0f} s of turns of {daemons} daemons over {'+'.join(files)}: {split}")
    turns = {name: outcome["turns"] for name, outcome in outcomes.items()}
    total = sum(turns.values())
    for path in paths:
        if path.endswith(".count"):
            assert first.worker("increment_exclusive", path) == 1 + total, split
        else:
            lines = first.worker("read_locked", path).decode().splitlines()
            for name, count in turns.items():
                assert sum(line.startswith(name + " ") for line in lines) == count, (name, split)
    assert min(turns.values()) > 0, split
    assert max(turns.values()) <= 2 * min(turns.values()), split
    assert max(outcome["longest"] for outcome in outcomes.values()) <= WAIT_PER_DAEMON_AHEAD * (daemons - 1), split
