"""The signals a program handles as events (SIGINT, SIGTERM, SIGHUP, ...)
reach the program's own threads, not the module's. The kernel hands a
signal sent to a process to any of its threads that does not block it,
and Python runs its handler on the main thread only: one taken by a thread
of the module leaves the main thread asleep in its blocking call (a read of
its input), so that a program whose handler ends it waits on (the REST
exit's test once waited two minutes for such a program to end). The
daemon, in a process of its own, linked, after the calls that start the
module's threads: the client's, the lock service's, the REST API's, the
waits of a call on a thread of its own."""

import signal

from daemons import shared_file

# A signal still pending in the process is taken at once.
AWAIT_SECONDS = 10

PROGRAM_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGCHLD, signal.SIGWINCH]


def test_no_thread_of_the_module_takes_the_signals_a_program_handles(daemon_processes):
    a = daemon_processes("a").start_linked()
    b = daemon_processes("b", debug=True).start_linked()
    path = shared_file(a, b, "signals", b"")
    b.worker("increment_exclusive", path)
    b.worker("range_rounds", path, 10, 10, 2, "write", "b")
    b.fs("sync_all")
    b.worker("call_in_thread", "read_dir", "/")
    assert "ok" in b.worker("thread_outcome", 60)
    b.arm("FileSystem.LockedWrites.PagesDropped", "Hold")
    b.disarm("FileSystem.LockedWrites.PagesDropped")
    b.worker("unlink")
    b.link()
    assert b.read_file(path) == b"1" + b"\0" * 9 + b"b00001b000"
    assert b.worker("foreign_threads_taking", [int(number) for number in PROGRAM_SIGNALS]) == []


def test_a_program_that_awaits_sigterm_in_its_main_thread_gets_it(daemon_processes):
    """SIGTERM blocked in the program's main thread and awaited there
    (sigwait), as a program that takes its termination as an event does: a
    thread of the module that took it ended the program by the signal's
    default action."""
    b = daemon_processes("b").start_linked()
    b.write_file("/awaited.txt", b"awaited")
    b.fs("sync_all")
    b.worker("block_termination")
    for trial in range(3):
        b.process.send_signal(signal.SIGTERM)
        assert b.worker("await_termination", AWAIT_SECONDS) == signal.SIGTERM, trial
    assert b.read_file("/awaited.txt") == b"awaited"
