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
    final("/counter", content=b"3"),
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
    # The counter ends below the acknowledged increments, or above all, or
    # with the change of an increment cut short before the last
    # acknowledged one began: its dead holder's change came after the next
    # holder's.
    (replaced(SOUND, "/counter", content=b"2"), "counter wrong"),
    (replaced(SOUND, "/counter", content=b"5"), "counter wrong"),
    (replaced(SOUND, "/counter", content=b"4"), "counter wrong"),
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
    # The unknown append absent.
    assert rules(replaced(SOUND, "/log", content=line("a1") + line("b1"))) == []
    # The unknown increment counted, or cut the counter to nothing before it
    # died, as a local disk keeps a truncation and loses the write after it.
    counted = replaced(replaced(SOUND, 9, value=3), "/counter", content=b"4")
    assert rules(counted) == []
    cut = replaced(replaced(SOUND, 9, value=0), "/counter", content=b"1")
    assert rules(cut) == []
    assert rules(replaced(SOUND, "/counter", content=b"")) == ["counter wrong"]
    last_cut_short = SOUND + [op(13, "c", "increment", (14, 15, None, 16), outcome="unknown", value=3)]
    for content in (b"3", b"4", b""):
        assert rules(replaced(last_cut_short, "/counter", content=content)) == [], content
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


def test_a_round_of_a_kept_handle_is_acknowledged_once_its_unlock_returned():
    # A keeps one handle open across two rounds of slot 0; the second one's
    # unlock raised (its lock was lost while it was stopped), so its write
    # may count or not; the first one's counts for every later holder.
    rounds = [
        op(30, "a", "range", (20, 21, 22, 23), lock="write", offset=0, slots=1, writes={0: pattern("k0")},
           before={0: pattern("a0")}, after={0: pattern("k0")}, kept="ah1"),
        op(31, "a", "range", (24, 24.5, 25, 38), outcome="failed", error="OSError: [Errno 37] the lock was lost",
           errno=37, lock="write", offset=0, slots=1, writes={0: pattern("k1")}, before={0: pattern("k0")},
           after={0: pattern("k1")}, kept="ah1"),
        op(32, "b", "range", (40, 41, 42, 43), lock="write", offset=0, slots=2, writes={},
           before={0: pattern("k0"), 1: pattern("c1")}, after={0: pattern("k0"), 1: pattern("c1")}),
    ]
    history = replaced(SOUND + rounds, "/ranges", slots={0: pattern("k0"), 1: pattern("c1"), 2: bytes(SLOT)})
    assert rules(history) == []
    assert rules(replaced(history, 32, before={0: pattern("k1"), 1: pattern("c1")},
                          after={0: pattern("k1"), 1: pattern("c1")})) == []
    # The next holder, or the file at the end, without the acknowledged round.
    assert rules(replaced(history, 32, before={0: pattern("a0"), 1: pattern("c1")},
                          after={0: pattern("a0"), 1: pattern("c1")})) == ["range byte lost"]
    assert rules(replaced(history, "/ranges", slots={0: pattern("a0"), 1: pattern("c1"), 2: bytes(SLOT)})) == [
        "range byte lost"]
    # Two handles kept by two clients held overlapping ranges at once.
    assert rules(replaced(history, 32, start=21.2, granted=21.5, releasing=22.5, end=22.6)) == [
        "two holders at once"]


def make(number, client, name, how, times, outcome="ok", made=True, path="/made", **fields):
    """A make that began at times[0] and ended at times[1]; `made`: its
    make's own call returned, halfway."""
    start, end = times
    return dict(id=f"op{number}", client=client, kind="make", file=path, name=name, how=how, outcome=outcome,
                start=start, end=end, made=(start + end) / 2 if made else None,
                content=histories.make_content(f"op{number}"), **fields)


def content(number):
    return histories.make_content(f"op{number}")


MET = dict(outcome="failed", made=None, error="FileExistsError: [Errno 17] File exists", errno=17)
UNREACHED = dict(outcome="failed", made=None, error="OSError: [Errno 37] the file lock was lost", errno=37)

MAKES = [
    make(20, "a", "n0", "create", (0, 1)),
    make(21, "b", "n0", "create", (0.5, 2), **MET),
    # An open "w" of the name a made opens it: it writes a file of one name.
    make(22, "c", "n0", "open_w", (2.5, 3)),
    make(23, "b", "n1", "create_dir", (3, 4)),
    make(24, "c", "n1", "move", (3.5, 5), **MET),
    # Its make could not reach the hub while the lock was a's: nothing made.
    make(25, "a", "n2", "create", (5, 6), **UNREACHED),
    make(26, "b", "n2", "create", (6, 7)),
    # Killed: it may have made n3 apart after its daemon started again,
    # and met b's at the hub.
    make(27, "c", "n3", "create", (7, 8), outcome="unknown", made=False, error="killed"),
    make(28, "a", "n3", "create", (8.5, 9)),
    make(29, "b", "n4", "create_dir", (9.5, 10), outcome="unknown", made=False, error="killed"),
    # Made, then its daemon was stopped past its lease before the make
    # reached the hub: its write told it was dropped.
    make(30, "c", "n5", "create", (10.5, 12), outcome="failed", error="OSError: [Errno 37] dropped", errno=37),
    dict(kind="event", client="c", what="SIGSTOP after create", start=11.0, end=23.0),
    make(31, "a", "n5", "create", (23.5, 24)),
    # Made and synced: at the hub, whatever became of its daemon after.
    make(32, "c", "n6", "create_dir", (24.5, 25), synced=25.0),
    dict(kind="event", client="c", what="SIGKILL", start=25.5, end=25.5),
    final("/made", names=[["from-op24", False, content(24)], ["n0", False, content(22)], ["n1", True, content(23)],
                          ["n2", False, content(26)], ["n3", False, content(28)], ["n5", False, content(31)],
                          ["n6", True, content(32)]]),
]


def listing(*replacing, without=()):
    """The final listing of MAKES with entries replaced ([name, is_dir,
    content], the first of that name) and names left out."""
    entries = {entry[0]: entry for entry in MAKES[-1]["names"]}
    for entry in replacing:
        entries[entry[0]] = list(entry)
    return sorted(entry for name, entry in entries.items() if name not in without)


def test_sound_makes_pass():
    assert histories.check(MAKES) == []
    # A killed make may or may not have made its name.
    assert rules(replaced(MAKES, "/made", names=listing(["n4", True, content(29)]))) == []
    assert rules(replaced(MAKES, "/made", names=listing(["n4", True, None]))) == []
    # A made file its maker did not write into yet.
    assert rules(replaced(MAKES, "/made", names=listing(["n2", False, b""]))) == []
    # A make whose daemon lost its locks after it, before its barrier, may
    # be lost: a local disk loses what no fsync covered.
    lost = replaced(MAKES, "/made", names=listing(without=["n5"]))
    assert rules(replaced(replaced(lost, 31, client="c", start=25.2, end=25.4), "/made",
                          names=listing(without=["n5"]))) == []
    # A make dropped and told so, its name made by nobody after it.
    alone = [entry for entry in MAKES if entry.get("id") != "op31"]
    assert rules(replaced(alone, "/made", names=listing(without=["n5"]))) == []
    # A name made, deleted by another client and made again: two makes that
    # stand, one after the other.
    remade = MAKES[:-1] + [
        dict(id="op40", client="c", kind="delete", file="/made", name="n0", lock="exclusive", outcome="ok",
             start=26.0, deleted=26.2, end=26.4),
        make(41, "b", "n0", "move", (27, 28))]
    assert rules(remade + [replaced(MAKES, "/made", names=listing(["n0", False, content(41)]))[-1]]) == []


@pytest.mark.parametrize("history, rule", [
    # Two makes of one name both returned.
    (replaced(MAKES, 21, outcome="ok", made=1.0, error=None, errno=None), "name made twice"),
    (replaced(MAKES, 24, outcome="ok", made=4.0, error=None, errno=None, client="a"), "name made twice"),
    # A make met a name that no make had begun to make.
    (replaced(MAKES, 20, start=2.2, end=2.4, made=2.3), "make met no maker"),
    (replaced(MAKES, 26, **MET), "make met no maker"),
    # A made name is gone, or listed twice, at the end.
    (replaced(MAKES, "/made", names=listing(without=["n2"])), "made name not once"),
    (replaced(MAKES, "/made", names=listing() + [["n1", True, content(23)]]), "made name not once"),
    # A name whose makes all met another's or made nothing stands, or the
    # entry holds what a make that met the name wrote, or is of a kind no
    # make of it made.
    (replaced(MAKES, 26, **MET, start=5.5), "name made by no make"),
    (replaced(MAKES, "/made", names=listing(["n0", False, content(21)])), "name made by no make"),
    (replaced(MAKES, "/made", names=listing(["n2", False, content(25)])), "name made by no make"),
    (replaced(MAKES, "/made", names=listing(["n1", False, content(24)])), "name made by no make"),
    # A name made twice under its lock and renamed at the hub; a killed
    # make that came back after its daemon started again.
    (replaced(MAKES, "/made", names=listing(["n0_conflicted", False, content(21)])), "name conflicted"),
    (replaced(MAKES, "/made", names=listing(["n2_conflicted", False, content(25)])), "name conflicted"),
    (replaced(MAKES, "/made", names=listing(["n3_conflicted", False, content(27)])), "name conflicted"),
    # A make dropped with its lost lock whose entry stands at the end.
    (replaced([entry for entry in MAKES if entry.get("id") != "op31"], "/made",
              names=listing(["n5", False, content(30)])), "dropped make came back"),
    # A make acknowledged at its barrier (a sync after it) that is gone at
    # the end, though its daemon was killed only after; and one whose daemon
    # lost no lock after it.
    (replaced(MAKES, "/made", names=listing(without=["n6"])), "made name not once"),
    (replaced(MAKES, "/made", names=listing(without=["n3"])), "made name not once"),
    # Two makes of one name both acknowledged at their barriers.
    (replaced(MAKES, 31, synced=24.0) + [make(33, "b", "n6", "create_dir", (26, 27), synced=27.0)],
     "name made twice"),
    # A delete of the name that returned before the first make began comes
    # between none of them.
    (replaced(MAKES, 31, synced=24.0) + [
        dict(id="op34", client="a", kind="delete", file="/made", name="n6", lock="exclusive", outcome="ok",
             start=24.1, deleted=24.2, end=24.3),
        make(33, "b", "n6", "create_dir", (26, 27), synced=27.0)], "name made twice"),
])
def test_a_fault_of_makes_is_named(history, rule):
    assert rule in rules(history)


def test_a_failure_names_its_seed_and_shows_the_operations():
    with pytest.raises(histories.HistoryFault) as failure:
        histories.assert_sound(replaced(SOUND, 2, read=b""), seed=4242)
    text = str(failure.value)
    assert "seed 4242: 1 faults (1 acknowledged append unread)" in text
    shown = text.split("\n")
    assert any(" op1 append /log" in row for row in shown) and any(" op2 append /log" in row for row in shown)
    # The events near the operations are shown with them, the rest not.
    assert not any(" op9 " in row for row in shown)


def test_a_lost_range_byte_shows_the_files_other_operations_meanwhile():
    # c reads zeros in slot 0 after a's acknowledged write: b's write of
    # slot 1 of the same block in between is shown with them.
    with pytest.raises(histories.HistoryFault) as failure:
        histories.assert_sound(replaced(SOUND, 12, before={0: bytes(SLOT), 1: pattern("b1")}), seed=7)
    shown = str(failure.value).split("\n")
    assert any(" op11 range /ranges" in row for row in shown), shown
    assert not any(" op9 " in row for row in shown), shown
