"""The checker of lock histories (histories.py) on histories made by hand:
what it must accept and the faults it must name."""

import pytest

import histories

SLOT = 8


def op(number, client, kind, times, outcome="ok", lock="exclusive", path=None, **fields):
    """An operation that began at times[0], was granted at times[1], began
    to let go at times[2] and ended at times[3]."""
    start, granted, releasing, end = times
    default = {"append": "/log", "increment": "/counter", "read": "/log", "range": "/ranges"}[kind]
    return dict(id=f"op{number}", client=client, kind=kind, file=path or default, outcome=outcome, lock=lock,
                start=start, granted=granted, releasing=releasing, end=end, **fields)


def line(name):
    return f"{name}\n".encode()


def pattern(name):
    return name.encode().ljust(SLOT, b"#")


def final(path, **fields):
    return dict(kind="final", file=path, start=100.0, **fields)


def rules(history):
    return sorted({fault.rule for fault in histories.check(history)})


SOUND = [
    op(1, "a", "append", (0, 1, 2, 3), line=line("a1"), read=b""),
    op(2, "b", "append", (3.5, 4, 5, 6), line=line("b1"), read=line("a1")),
    # Killed after its grant: its line may or may not be there.
    op(3, "c", "append", (6.5, None, None, 8), outcome="unknown", line=line("c1"), read=None),
    op(4, "a", "read", (9, 10, 11, 12), lock="shared", read=line("a1") + line("b1")),
    op(5, "b", "read", (9.5, 10.5, 10.8, 12), lock="shared", read=line("a1") + line("b1")),
    op(6, "a", "increment", (0, 1, 2, 3), value=0),
    op(7, "b", "increment", (2.5, 4, 5, 6), value=1),
    op(8, "c", "increment", (6.5, 7, None, 9), outcome="unknown", value=2),
    op(9, "a", "increment", (10, 11, 12, 13), value=2),
    # Disjoint slots side by side, then a holder of both.
    op(10, "a", "range", (0, 1, 3, 4), lock="write", offset=0, slots=1, writes={0: pattern("a0")},
       before={0: bytes(SLOT)}, after={0: pattern("a0")}),
    op(11, "b", "range", (0, 1, 3, 4), lock="exclusive", offset=1, slots=1, writes={1: pattern("b1")},
       before={1: bytes(SLOT)}, after={1: pattern("b1")}),
    op(12, "c", "range", (5, 6, 7, 8), lock="write", offset=0, slots=2, writes={1: pattern("c1")},
       before={0: pattern("a0"), 1: pattern("b1")}, after={0: pattern("a0"), 1: pattern("c1")}),
    dict(kind="event", client="c", what="SIGKILL", start=8.0, end=8.0),
    final("/log", content=line("a1") + line("b1") + line("c1")),
    final("/counter", content=b"4"),
    final("/ranges", slots={0: pattern("a0"), 1: pattern("c1"), 2: bytes(SLOT)}),
]


def test_a_sound_history_passes():
    assert histories.check(SOUND) == []
    histories.assert_sound(SOUND, seed=1)


def replaced(history, number, **fields):
    """The history with operation `number` (or the final of a path given as
    a string) changed."""
    changed = []
    for entry in history:
        if entry.get("id") == f"op{number}" or (entry.get("kind") == "final" and entry["file"] == number):
            entry = dict(entry, **fields)
        changed.append(entry)
    return changed


@pytest.mark.parametrize("history, rule", [
    # The log ends without an acknowledged line, or with one twice.
    (replaced(SOUND, "/log", content=line("a1") + line("c1")), "acknowledged append lost"),
    (replaced(SOUND, "/log", content=line("a1") + line("b1") + line("b1")), "append twice"),
    (replaced(SOUND, "/log", content=line("a1") + line("b1") + line("zz")), "append never made"),
    # A holder reads the log without a line acknowledged before it began.
    (replaced(SOUND, 2, read=b""), "acknowledged append unread"),
    (replaced(SOUND, 4, read=line("a1")), "acknowledged append unread"),
    # ...or with one begun only after its grant.
    (replaced(SOUND, 1, read=line("b1")), "append from the future"),
    # Two acknowledged increments read one value: one is lost.
    (replaced(SOUND, 9, value=1), "increment lost"),
    (replaced(SOUND, 7, value=0), "increment lost"),
    # The counter ends below the acknowledged increments, or above all.
    (replaced(SOUND, "/counter", content=b"2"), "counter wrong"),
    (replaced(SOUND, "/counter", content=b"5"), "counter wrong"),
    (replaced(SOUND, "/counter", content=b"garbage"), "counter wrong"),
    # An increment reads more than was begun before it.
    (replaced(SOUND, 7, value=3), "counter from the future"),
    # Exclusive holders at once: of the whole file, and of overlapping
    # ranges; a shared holder beside an exclusive one.
    (replaced(SOUND, 2, start=0.5, granted=1.5), "two holders at once"),
    (replaced(SOUND, 5, lock="exclusive"), "two holders at once"),
    (replaced(SOUND, 11, offset=0, slots=2), "two holders at once"),
    # A range holder reads a slot another acknowledged write replaced
    # before it began, or zeros after one, or a torn slot; or reads its own
    # write back otherwise.
    (replaced(SOUND, 12, before={0: bytes(SLOT), 1: pattern("b1")}), "range byte lost"),
    (replaced(SOUND, 12, before={0: pattern("a0"), 1: pattern("a0")}), "range byte lost"),
    (replaced(SOUND, 12, before={0: pattern("a0")[:2] + pattern("b1")[:6], 1: pattern("b1")}), "range byte lost"),
    (replaced(SOUND, 12, after={0: pattern("a0"), 1: pattern("b1")}), "range byte lost"),
    # The file ends with an older writer's slot, losing the newer one's.
    (replaced(SOUND, "/ranges", slots={0: pattern("a0"), 1: pattern("b1")}), "range byte lost"),
])
def test_a_fault_is_named(history, rule):
    assert rule in rules(history)


def test_what_a_killed_or_refused_operation_did_may_count_or_not():
    # The unknown append absent, the unknown increment not counted.
    assert rules(replaced(SOUND, "/log", content=line("a1") + line("b1"))) == []
    assert rules(replaced(SOUND, "/counter", content=b"3")) == []
    # A holder that lost its lock (its close failed) may have overlapped.
    assert rules(replaced(SOUND, 2, start=0.5, granted=1.5, outcome="failed", error="OSError: lock lost")) == []
    # Its read is not trusted either.
    assert rules(replaced(SOUND, 4, read=line("a1"), outcome="failed", error="OSError")) == []


def test_slots_beyond_the_end_read_as_zeros():
    # Nothing was there before: the file ended before slot 2, and once slot
    # 3 is written it holds zeros.
    grows = op(15, "a", "range", (20, 21, 22, 23), lock="write", offset=2, slots=2, writes={3: pattern("a3")},
               before={2: b"", 3: b""}, after={2: bytes(SLOT), 3: pattern("a3")})
    assert rules(replaced(SOUND + [grows], "/ranges", slots={0: pattern("a0"), 1: pattern("c1"), 2: b"",
                                                             3: pattern("a3")})) == []
    assert rules(replaced(SOUND + [grows], "/ranges", slots={0: pattern("a0"), 1: pattern("c1"), 2: b"",
                                                             3: b""})) == ["range byte lost"]


def test_an_unacknowledged_write_never_wins_over_a_later_acknowledged_one():
    killed = op(13, "a", "range", (4.2, 4.3, None, 4.5), outcome="unknown", lock="write", offset=0, slots=1,
                writes={0: pattern("lost")}, before=None, after=None)
    history = SOUND + [killed]
    # Before the later holder's grant it may show...
    assert rules(replaced(history, 12, before={0: pattern("lost"), 1: pattern("b1")},
                          after={0: pattern("lost"), 1: pattern("c1")})) == []
    # ...but not once an acknowledged write surely came after it.
    later = op(14, "b", "range", (9, 10, 11, 12), lock="write", offset=0, slots=1, writes={0: pattern("b0")},
               before={0: pattern("a0")}, after={0: pattern("b0")})
    resurrected = replaced(history + [later], "/ranges", slots={0: pattern("lost"), 1: pattern("c1")})
    assert rules(resurrected) == ["range byte lost"]


def test_a_failure_names_its_seed_and_shows_the_operations():
    with pytest.raises(histories.HistoryFault) as failure:
        histories.assert_sound(replaced(SOUND, 2, read=b""), seed=4242)
    text = str(failure.value)
    assert "seed 4242: 1 faults (1 acknowledged append unread)" in text
    shown = text.split("\n")
    assert any(" op1 append /log" in row for row in shown) and any(" op2 append /log" in row for row in shown)
    # The events near the operations are shown with them, the rest not.
    assert not any(" op9 " in row for row in shown)
