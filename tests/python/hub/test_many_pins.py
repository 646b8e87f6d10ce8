"""More pins than one setting value holds, a daemon in a process of its own on
the hub-backed kelsum: the daemon pins each file of a directory through its
REST route, one root each, until the list of its pinned roots is longer than
one setting value (64 KiB) holds; it is killed with SIGKILL and started
again, and every root is still pinned and listed. A list kept whole in one
value was taken as stored and read back as absent at the next start: every
pin was lost."""

import os

# A root is stored as its id ("2:10400", node and counter) with a few bytes
# of framing, some 10 bytes in all: 6,300 roots fill 64 KiB.
PINS = int(os.environ.get("ORVIK_MANY_PINS", "7000"))
TOP = "/many-pins"
# Making the files and pinning each of them are thousands of steps.
LONG_CALL = 600


def pinned_paths(daemon):
    return sorted(entry["path"].strip("/") for entry in daemon.rest("GET", "pin")["pinnedEntries"])


def test_pins_past_one_setting_value_are_all_kept_after_a_kill(daemon_processes):
    a = daemon_processes("a", debug=True).start_linked()
    a.make_files(TOP, PINS, deadline=LONG_CALL)
    for number in range(PINS):
        a.rest("PUT", "pin", path=f"{TOP}/f{number}")
    expected = sorted(f"{TOP.strip('/')}/f{number}" for number in range(PINS))
    assert pinned_paths(a) == expected
    a.kill()
    a.start_linked()
    loaded = pinned_paths(a)
    # The count first: the lists are too long to print.
    assert len(loaded) == PINS
    assert loaded == expected
    for path in (f"{TOP}/f0", f"{TOP}/f{PINS - 1}"):
        assert a.rest("GET", "pin", path=path)["pinned"], path
