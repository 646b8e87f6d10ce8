"""An unlink or a stop while another thread of the program waits in the
module, as a program that ends its work meets it: daemon A, in a process of
its own, holds a byte-range lock; daemon B, in another, waits for it in a
blocking lock_byte_range on a thread of its program, and B's main thread
unlinks (or stops). The waiting call is withdrawn: the unlink returns within
a second while A still holds the lock (a blocking lock otherwise polls for
more than two minutes before it gives up, and each of its attempts waits at
the hub for seconds before the hub answers it), the thread's call raises
RuntimeError as every call after an unlink does, and B links again."""

import uuid

import pytest

from daemons import wait_until

# B's unlink must answer while A still holds the lock, which it does until
# the end of the test; the blocking lock polls for about two minutes, and
# the hub holds each of its attempts for about 4 s before it answers. The
# unlink waits for neither.
ANSWER_DEADLINE = 1
# B's locking client has taken the request and waits in its retries.
WAITING = "WaitType: Blocking"


@pytest.mark.parametrize("end", ["unlink", "stop"])
def test_an_unlink_withdraws_a_blocking_lock_of_another_thread(daemon_processes, end):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b").start_linked()
    path = f"/waited-{end}-{uuid.uuid4().hex[:8]}.db"
    a.write_file(path, b"w" * 100)
    a.fs("sync_all")
    wait_until(lambda: b.fs("file_exists", path), f"{path} reaches b")
    held = a.fs("open", path, "r+")
    assert a.fs("lock_byte_range", held, 0, 100, "exclusive") is True

    waiting = b.logs().count(WAITING)
    handle = b.fs("open", path, "r+")
    b.worker("call_in_thread", "lock_byte_range", handle, 0, 100, "exclusive", True)
    wait_until(lambda: b.logs().count(WAITING) > waiting, f"b waits for {path}", pause=0.02)

    if end == "unlink":
        b.call("worker", "unlink", deadline=ANSWER_DEADLINE)
    else:
        b.call("daemon", "stop", deadline=ANSWER_DEADLINE)
    outcome = b.worker("thread_outcome", ANSWER_DEADLINE)
    assert outcome != "running"
    assert outcome.get("error") == "RuntimeError", outcome
    assert "no longer usable" in outcome["message"], outcome

    # Nothing of B's call stays: once A lets go, B, linked again, takes the lock.
    a.fs("unlock_byte_range", held, 0, 100)
    a.fs("close", held)
    if end == "stop":
        b.worker("start")
    b.link()
    again = b.fs("open", path, "r+")
    wait_until(lambda: b.fs("lock_byte_range", again, 0, 100, "exclusive", False), f"b takes {path}",
               deadline=60, pause=0.1)
