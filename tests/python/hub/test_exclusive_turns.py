"""Two equal programs take turns on one counter file with "exclusive" opens
(open, read, write, close, repeat; a refused open tried again after a short
pause), each with a daemon in a process of its own on the hub-backed
kelsum, both for the same SECONDS; the first daemon has held the file just
before. A daemon that lets the file's lock go while the other daemon waits
for it does not take it straight back ahead of the waiter: the hub serves
the daemons in the order they came to want the file, so each gets about as
many turns as the other (within 2:1), and the counter holds every
increment. The split is printed (pytest -s)."""

import os
import time

from daemons import CALL_DEADLINE, shared_file

SECONDS = float(os.environ.get("ORVIK_EXCLUSIVE_TURNS_SECONDS", "30"))
# As a program that waits its turn pauses between tries.
PAUSE = 0.05


def test_programs_taking_turns_with_exclusive_opens_share_the_file(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, "turns", b"0", ".txt")
    assert a.worker("increment_exclusive", path) == 0

    start = time.monotonic() + 2
    for daemon in (a, b):
        daemon.send("worker", "counter_turns", path, start, SECONDS, PAUSE)
    (a_turns, a_refused), (b_turns, b_refused) = (daemon.receive(deadline=SECONDS + CALL_DEADLINE)
                                                  for daemon in (a, b))
    split = f"a {a_turns} turns ({a_refused} refused opens), b {b_turns} turns ({b_refused} refused opens)"
    print(f"\n{SECONDS:.0f} s of turns: {split}")
    assert b.worker("increment_exclusive", path) == 1 + a_turns + b_turns, split
    assert min(a_turns, b_turns) > 0, split
    assert max(a_turns, b_turns) <= 2 * min(a_turns, b_turns), split
