"""An unlink or a stop while another thread of the program waits in the
module, as a program that ends its work meets it: daemon A, in a process of
its own, holds a lock; daemon B, in another, waits for it on a thread of its
program, and B's main thread unlinks (or stops). The waiting call is
withdrawn: the unlink returns within a second while A still holds the lock
(a blocking lock otherwise polls for more than two minutes before it gives
up, and each attempt waits at the hub for seconds before the hub answers
it), the thread's call raises RuntimeError as every call after an unlink
does, and B links again. Each way of waiting: a blocking byte-range lock,
an exclusive open, which waits at the hub before it is refused, and an open
that creates a file in a directory whose lock A holds in its own create."""


import pytest

from daemons import shared_file, wait_until
from lock_waits import WAITS, CreatingOpen

CALLS = dict(WAITS, **{"open-create": CreatingOpen})

# B's unlink must answer while A still holds the lock, which it does until
# then; the blocking lock polls for about two minutes, and the hub holds
# each attempt for about 4 s before it answers. The unlink waits for neither.
ANSWER_DEADLINE = 1
# How long taking a lock back may take: a lock the hub refuses is asked
# for over about 4 s, and the lingering client lock of the other daemon
# goes once the hub tells it someone waits.
TAKE_DEADLINE = 60


@pytest.mark.parametrize("end", ["unlink", "stop"])
@pytest.mark.parametrize("wait", sorted(CALLS))
def test_an_unlink_withdraws_a_wait_for_a_lock_of_another_thread(daemon_processes, wait, end):
    # With its debug routes: A's own create is held at a debug point.
    a = daemon_processes("a", debug=True).start_linked()
    b = daemon_processes("b").start_linked()
    path = shared_file(a, b, f"waited-{wait}-{end}", b"w" * 100)
    mine = CALLS[wait](a, path)
    mine.hold()

    try:
        theirs = CALLS[wait](b, path)
        waiting = b.logs().count(theirs.WAITING)
        theirs.wait_in_thread()
        wait_until(lambda: b.logs().count(theirs.WAITING) > waiting, f"b waits for {path}", pause=0.02)

        if end == "unlink":
            b.call("worker", "unlink", deadline=ANSWER_DEADLINE)
        else:
            b.call("daemon", "stop", deadline=ANSWER_DEADLINE)
        outcome = b.worker("thread_outcome", ANSWER_DEADLINE)
        assert outcome != "running"
        assert outcome.get("error") == "RuntimeError", outcome
        assert "no longer usable" in outcome["message"], outcome
    finally:
        # A create held at a debug point goes on whatever became of B's
        # call, so that A's lock ends with A and not in the hub's sweep.
        a.reset_condition(CreatingOpen.CONDITION)

    # Only now does A let go, while the hub may still hold B's withdrawn
    # attempt and grant it: nothing of B's call stays. B, linked again,
    # takes the lock, and then A takes it back from B.
    mine.give_back()
    mine.end()
    if end == "stop":
        b.worker("start")
    b.link()
    again = CALLS[wait](b, path)
    wait_until(again.take, f"b takes {path}", deadline=TAKE_DEADLINE, pause=0.1)
    again.give_back()
    again.end()
    mine = CALLS[wait](a, path)
    wait_until(mine.take, f"a takes {path} back from b", deadline=TAKE_DEADLINE, pause=0.1)
    mine.give_back()
    mine.end()
