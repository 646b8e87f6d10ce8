"""Deletions inside a directory that another daemon moved reach this daemon,
each daemon in a process of its own on the hub-backed kelsum: B renames a
directory that A has listed, then deletes the files in it one after the
other and two at once, and A's listing loses each of them. A's file-system
actor turns each deletion into a notification of its own: it skips none as
the deletion of an entry whose directory is deleted (its trace line
"... because parent is deleted."), since a directory moved is no directory
deleted. The module gives its kelsum client no host to tell, so that trace
line is what shows a deletion that was not told.

ORVIK_MOVED_DELETE_TRIALS sets the number of trials (a few by default, 50
for a local run)."""

import os

from daemons import RemoteError, wait_until

TRIALS = int(os.environ.get("ORVIK_MOVED_DELETE_TRIALS", "5"))
SKIPPED = " because parent is deleted."
FILES = ["f0.txt", "f1.bin", "f2.txt", "f3.txt"]
# A change reaches a linked daemon within a few synchronisation cycles; far
# longer means it never will.
SEEN_DEADLINE = 30


def content(directory, name):
    return (f"{directory}/{name} ".encode() * 200)[: 2000 + 13 * len(name)]


def names_or_none(daemon, directory):
    """The names in the directory; None while it has not reached the daemon."""
    try:
        return daemon.names(directory)
    except RemoteError as error:
        if error.kind != "FileNotFoundError":
            raise
        return None


def lists(daemon, directory, names):
    wait_until(lambda: names_or_none(daemon, directory) == sorted(names),
               f"{daemon.name} lists {directory} as {names}", deadline=SEEN_DEADLINE)


def test_deletions_inside_a_directory_another_daemon_moved_reach_this_daemon(daemon_processes):
    a = daemon_processes("a")
    # The skipped deletions are logged at trace level only.
    a.settings["logLevel"] = "trace"
    a.start_linked()
    b = daemon_processes("b").start_linked()
    base = "/moved-deletes"
    b.fs("create_dir", base)
    b.fs("sync_all")
    wait_until(lambda: base.lstrip("/") in a.names("/"), f"a lists {base}", deadline=SEEN_DEADLINE)
    lists(a, base, [])
    for trial in range(TRIALS):
        old, new = f"{base}/d{trial}", f"{base}/d{trial}-renamed"
        b.fs("create_dir", old)
        for name in FILES:
            b.write_file(f"{old}/{name}", content(old, name))
        b.fs("sync_all")
        lists(a, base, [f"d{n}-renamed" for n in range(trial)] + [f"d{trial}"])
        lists(a, old, FILES)

        b.fs("move", old, new)
        b.fs("sync_all")
        lists(a, new, FILES)
        # One at a time, then the last two in one synchronisation.
        left = list(FILES)
        for name in FILES[:2]:
            b.fs("delete", f"{new}/{name}")
            b.fs("sync_all")
            left.remove(name)
            lists(a, new, left)
        for name in FILES[2:]:
            b.fs("delete", f"{new}/{name}")
        b.fs("sync_all")
        lists(a, new, [])
        assert not a.fs("file_exists", f"{new}/{FILES[0]}")
        skipped = [line for line in a.logs().splitlines() if SKIPPED in line]
        assert not skipped, f"trial {trial}: deletions a did not tell: {skipped[:4]}"
    lists(a, base, [f"d{n}-renamed" for n in range(TRIALS)])
