"""The checker of histories of calls that clients of one kelsum made on
shared files under locks: plain data in, the faults it shows out, so that it
is tested on its own with histories made by hand (test_histories.py) and
runs at the end of the history tests through the module.

A history is a list of operations, each a dictionary:

- "id" (unique), "client" (who made it), "kind": "append", "increment",
  "read" or "range", "file" (the path it worked on);
- "outcome": "ok" (every call of it returned), "unknown" (its process was
  killed during it) or "failed" (a call of it raised: "error" says what);
- times on one monotonic clock that every client's process reads: "start"
  (before the call that took the lock), "granted" (once it returned),
  "releasing" (before the call that let the lock go), "end" (once the last
  call returned; for an operation that did not end, when its failure was
  seen: the kill, the exception). A time the operation did not reach is
  None;
- "lock": the lock it took: "exclusive" or "shared" (of the open, for
  appends, increments and reads), "write" or "exclusive" (of its byte range,
  for ranges), or None (a control without locks);
- an append: "line" (the bytes it appended), "read" (the file's bytes it
  read under its lock before appending);
- an increment: "value" (the counter it read), the file holding the number
  in decimal;
- a read: "read" (the file's bytes);
- a range: "offset" and "slots" (its first slot and their number),
  "writes" ({slot: bytes} it wrote), "before" and "after" ({slot: bytes}
  it read under its lock before and after writing); "kept" names the
  handle of a writer that keeps it open across its rounds, each round an
  operation that ends once its unlock returned;
- a make ("make", its "file" the directory): "name" (the name it makes),
  "how" ("create", "create_dir", "open_w", "move"), "content" (what it
  writes into the file it makes, or into the file "inside" of the
  directory), "made" (when its make's own call returned, or None),
  "synced" (when a sync_all after it returned: its barrier) or "unsure"
  (that sync failed, maybe telling of another change): a make whose call
  returned made the name (an "open_w" made it or opened the one another
  made), one that raised FileExistsError met another's, and one whose call
  or a later call of it (its file's write or close) raised ENOLCK was
  dropped with a lost lock and made nothing. A make that made its name
  stands for good once its barrier returned, or when its client lost no
  lock (no kill, no stop) after it; one whose client did may be lost, as a
  local disk loses what no fsync covered, but never comes back later;
- a delete ("delete", its "file" the directory): "name", "lock",
  "deleted" (when the delete returned), "absent" (the name was not there):
  an acknowledged delete (its close returned) leaves the name gone;

Beside the operations, "final" entries ({"kind": "final", "file", "start",
and "content" for an append or counter file, "slots" {slot: bytes} for a
range file, "names" [[name, whether a directory, content]] for the makes'
directory}) are what clients read once everything settled; "event"
entries (a kill, a stop) only help read an excerpt.

Range files are made of slots of one size; each write fills whole slots
with one writer's pattern, so a slot read back is one writer's pattern (or
the file's first content, zeros) or a fault.

`check(history)` answers the faults found, each a `Fault` naming the rule,
what it saw and the ids of the operations that show it; `excerpt(history,
fault)` is the part of the history that shows it, as text."""

import collections
import dataclasses
import errno

# Which two holders of one file (or of overlapping byte ranges) may hold at
# once: shared whole-file locks, and read range locks. Every other pair
# excludes each other.
_COMPATIBLE = {("shared", "shared"), ("read", "read")}


@dataclasses.dataclass
class Fault:
    rule: str
    what: str
    ids: list
    # The file whose final readings show it, if they do.
    file: str = None
    # The name of the makes' directory it is about, if it is.
    name: str = None
    # (file, from, to): the file's other operations in that time are shown
    # too (a write of another slot of the block, say).
    between: tuple = None

    def __str__(self):
        return f"{self.rule}: {self.what}"


class HistoryFault(AssertionError):
    """A history broke its rules: the faults and their excerpts."""


def slot_pattern(name, slot, size):
    """What operation `name` writes into `slot` of a range file: its name
    and the slot's number, filled up to the slot's `size`."""
    return f"{name}:{slot}:".encode().ljust(size, b"#")


def make_content(name):
    """What make `name` writes into the file it makes (of one length for
    every make, so that writes of one name replace each other whole)."""
    return f"{name}".encode().ljust(16, b"#")


def _ok(op):
    return op["outcome"] == "ok"


def _definitely_before(first, second):
    """Whether `first` ended before `second` began (with loose ends, the
    order both surely had)."""
    return first.get("end") is not None and second.get("start") is not None and first["end"] < second["start"]


def _possibly_before(first, second, second_time="granted"):
    """Whether `first` may have taken effect before `second` took its lock:
    it began before `second`'s lock was granted (or `second` never got it)."""
    bound = second.get(second_time)
    if bound is None:
        bound = second.get("end")
    return first.get("start") is not None and (bound is None or first["start"] < bound)


def _lines(data):
    return data.splitlines(keepends=True)


def _by_file(ops, kind):
    """The operations of `kind`, per file, in their order."""
    by_file = collections.defaultdict(list)
    for op in ops:
        if op["kind"] == kind:
            by_file[op["file"]].append(op)
    return by_file

def _check_appends(ops, finals, faults):
    by_file = _by_file(ops, "append")
    readers = collections.defaultdict(list)
    for op in ops:
        # What an operation read under a lock it then found lost may be stale.
        if op["kind"] in ("append", "read") and op.get("read") is not None and _ok(op):
            readers[op["file"]].append(op)
    for path, appends in by_file.items():
        made = {op["line"]: op for op in appends}
        for reader in readers[path]:
            seen = _lines(reader["read"])
            counts = collections.Counter(seen)
            for line, count in counts.items():
                if count > 1:
                    faults.append(Fault("append twice", f"{reader['id']} read {line!r} {count} times",
                                        [reader["id"], made[line]["id"]] if line in made else [reader["id"]]))
                if line not in made:
                    faults.append(Fault("append never made", f"{reader['id']} read {line!r}, which no append wrote",
                                        [reader["id"]]))
                elif line != reader.get("line") and not _possibly_before(made[line], reader):
                    faults.append(Fault("append from the future",
                                        f"{reader['id']} read {line!r} of {made[line]['id']}, begun after its grant",
                                        [reader["id"], made[line]["id"]]))
            for op in appends:
                if _ok(op) and op is not reader and _definitely_before(op, reader) and op["line"] not in counts:
                    faults.append(Fault("acknowledged append unread",
                                        f"{reader['id']} read {path} without {op['line']!r}, which {op['id']} "
                                        "acknowledged before it began", [reader["id"], op["id"]]))
        for final in finals.get(path, []):
            seen = collections.Counter(_lines(final["content"]))
            for line, count in seen.items():
                if line not in made:
                    faults.append(Fault("append never made",
                                        f"{path} ends {_as_read(final)}with {line!r}, which no append wrote", [],
                                        path))
                elif count != 1:
                    faults.append(Fault("append twice", f"{path} ends {_as_read(final)}with {line!r} {count} times",
                                        [made[line]["id"]], path))
            for op in appends:
                if _ok(op) and op["line"] not in seen:
                    faults.append(Fault("acknowledged append lost",
                                        f"{path} ends {_as_read(final)}without {op['line']!r}, which {op['id']} "
                                        "acknowledged", [op["id"]], path))


def _reachable(base, cut_short):
    """The values a counter at `base` may hold after `cut_short` increments
    cut short (killed, stopped past their lease, failed) took effect in some
    order: each left it as it found it, cut it to nothing, or raised it by
    one; its changes up to some point of its own order, as a local disk
    keeps them after a crash. No cut, then some raises; or, after the last
    cut, fewer raises than there were increments."""
    values = set(range(base, base + cut_short + 1))
    values.update(range(cut_short))
    return values


def _check_counters(ops, finals, faults):
    for path, increments in _by_file(ops, "increment").items():
        # Exclusive holders one after the other: the order of their grants.
        acknowledged = sorted((op for op in increments if _ok(op)), key=lambda op: op["granted"])
        unsure = [op for op in increments if not _ok(op) and op.get("start") is not None]

        def between(after, before):
            """The increments cut short that may have taken effect once
            `after` held the counter and before `before` took it."""
            return [op for op in unsure if (after is None or op.get("end") is None or op["end"] > after["granted"])
                    and (before is None or _possibly_before(op, before))]

        readers = collections.defaultdict(list)
        for op in acknowledged:
            readers[op["value"]].append(op)
        previous = None
        for op in acknowledged:
            short = between(previous, op)
            base = 0 if previous is None else previous["value"] + 1
            if op["value"] in _reachable(base, len(short)):
                previous = op
                continue
            same = readers[op["value"]]
            if len(same) > 1 and op["value"] >= len(short):
                faults.append(Fault("increment lost", f"{len(same)} acknowledged increments of {path} read "
                                    f"{op['value']}", [other["id"] for other in same]))
            elif op["value"] < base:
                faults.append(Fault("stale counter",
                                    f"{op['id']} read {op['value']} after an acknowledged increment to {base} and "
                                    f"{len(short)} cut short", [op["id"]] + ([previous["id"]] if previous else [])
                                    + [other["id"] for other in short[-2:]]))
            else:
                faults.append(Fault("counter from the future",
                                    f"{op['id']} read {op['value']}, only {base} acknowledged and {len(short)} cut "
                                    "short before it", [op["id"]]))
            previous = op
        for final in finals.get(path, []):
            text = final["content"].decode(errors="replace")
            value = int(text or "0") if text.isdigit() or not text else None
            short = between(previous, None)
            base = 0 if previous is None else previous["value"] + 1
            if value is None or value not in _reachable(base, len(short)):
                faults.append(Fault("counter wrong",
                                    f"{path} ends {_as_read(final)}at {text!r}: acknowledged up to {base}, "
                                    f"{len(short)} cut short since",
                                    ([previous["id"]] if previous else []) + [op["id"] for op in short[-3:]], path))


def _holds(ops):
    """(file, [first slot, last slot] or None, lock, from, to, op) of every
    acknowledged operation under a lock: the time it surely held it."""
    for op in ops:
        # A delete holds the file it deletes, not the directory it names.
        if op["kind"] == "delete":
            continue
        if _ok(op) and op.get("lock") and op.get("granted") is not None and op.get("releasing") is not None:
            slots = None
            mode = op["lock"]
            if op["kind"] == "range":
                slots = (op["offset"], op["offset"] + op["slots"] - 1)
                mode = "range " + mode
            yield op["file"], slots, mode, op["granted"], op["releasing"], op


def _check_holders(ops, faults):
    holds = sorted(_holds(ops), key=lambda hold: hold[3])
    for index, (path, slots, mode, begin, finish, op) in enumerate(holds):
        for other_path, other_slots, other_mode, other_begin, other_finish, other in holds[index + 1:]:
            if other_begin >= finish:
                break
            if other_path != path or (slots is None) != (other_slots is None) or other["client"] == op["client"]:
                continue
            if slots is not None and (other_slots[0] > slots[1] or slots[0] > other_slots[1]):
                continue
            if (mode.split()[-1], other_mode.split()[-1]) in _COMPATIBLE:
                continue
            faults.append(Fault("two holders at once",
                                f"{op['id']} ({mode}) and {other['id']} ({other_mode}) held {path}"
                                + (f" slots {max(slots[0], other_slots[0])}-{min(slots[1], other_slots[1])}"
                                   if slots else "") + " at once", [op["id"], other["id"]]))


def _allowed_slot(writes, reader, slot):
    """The patterns `reader` may read in `slot`: of each write that may have
    come before its grant and that no acknowledged write surely between
    replaced; the first content (None) while no acknowledged write surely
    came before."""
    candidates = [w for w in writes if w is not reader and slot in w["writes"] and _possibly_before(w, reader)]
    surely = [w for w in candidates if _ok(w) and _definitely_before(w, reader)]
    allowed = {}
    for w in candidates:
        if not any(_definitely_before(w, later) for later in surely):
            allowed[w["writes"][slot]] = w
    if not surely:
        allowed[None] = None
    return allowed


def _check_ranges(ops, finals, faults):
    by_file = _by_file(ops, "range")
    for path, ranges in by_file.items():
        for reader in filter(_ok, ranges):
            before = reader.get("before") or {}
            for slot, data in before.items():
                allowed = _allowed_slot(ranges, reader, slot)
                got = _slot(data)
                if got not in allowed:
                    since = min([w["start"] for w in allowed.values() if w] + [reader["start"]])
                    faults.append(Fault("range byte lost",
                                        f"{reader['id']} read slot {slot} of {path} as {_show(got)}, not one of "
                                        f"{', '.join(_show(value) for value in allowed)}",
                                        [reader["id"]] + [w["id"] for w in allowed.values() if w]
                                        + _writers_of(ranges, reader, slot),
                                        between=(path, since, reader.get("end") or reader["granted"])))
            for slot, data in (reader.get("after") or {}).items():
                expected = _slot(reader["writes"].get(slot, before.get(slot, b"")))
                if _slot(data) != expected:
                    faults.append(Fault("range byte lost",
                                        f"{reader['id']} read slot {slot} back as {_show(data)} instead of "
                                        f"{_show(expected)}", [reader["id"]]))
        for final in finals.get(path, []):
            for slot, data in final["slots"].items():
                allowed = _allowed_slot(ranges, final, slot)
                got = _slot(data)
                if got not in allowed:
                    faults.append(Fault("range byte lost",
                                        f"slot {slot} of {path} ends {_as_read(final)}as {_show(got)}, not one of "
                                        f"{', '.join(_show(value) for value in allowed)}",
                                        [w["id"] for w in allowed.values() if w]
                                        + _writers_of(ranges, final, slot), path))


def _made_by(op):
    """Whether the make made its name: True once its call returned, False
    when it met the name, or when a call after it (its file's write or
    close) told that it was dropped with a lost lock; None when it may have
    (it was killed, or failed otherwise)."""
    if op["outcome"] == "failed" and op.get("errno") == errno.EEXIST and op.get("made") is None:
        return False
    if op["outcome"] == "failed" and op.get("errno") == errno.ENOLCK:
        return False
    if op.get("made") is not None:
        return True
    return None


def _losses(history):
    """The times each client was killed or stopped: when its locks may have
    gone."""
    losses = collections.defaultdict(list)
    for entry in history:
        if entry.get("kind") == "event":
            losses[entry["client"]].append(entry["start"])
    return losses


def _stands(op, losses):
    """Whether a make that made its name stands for good: at the hub once its
    barrier returned (a sync after it), or made by a daemon that lost no lock
    from then on, whose synchronisation and barriers bring it to the hub.
    A make dropped with a lost lock is the one a local disk loses after a
    crash without fsync."""
    if _made_by(op) is not True:
        return False
    if op.get("synced") is not None:
        return True
    return not op.get("unsure") and not any(loss > op["made"] for loss in losses.get(op["client"], []))


CONFLICTED = "_conflicted"


def _check_names(ops, finals, faults, losses):
    deletes = collections.defaultdict(list)
    for op in ops:
        if op["kind"] == "delete":
            deletes[(op["file"], op["name"])].append(op)
    for path, makes in _by_file(ops, "make").items():
        by_name = collections.defaultdict(list)
        for op in makes:
            by_name[op["name"]].append(op)
        for name, same in by_name.items():
            makers = sorted((op for op in same if op["how"] != "open_w" and _stands(op, losses)),
                            key=lambda op: op["made"])
            # Two makes of one name stand together unless a delete of it may
            # have come between them: one that took effect (it returned its
            # removal) after the first may have made the name and before the
            # second did.
            removals = [op for op in deletes.get((path, name), []) if op.get("deleted") is not None
                        and not (op["outcome"] == "failed" and op.get("errno") == errno.ENOLCK)]
            together = [(first, second) for first, second in zip(makers, makers[1:])
                        if not any(d["deleted"] >= first["start"] and d["start"] <= second["made"] for d in removals)]
            if together:
                twice = sorted({op["id"] for pair in together for op in pair})
                faults.append(Fault("name made twice",
                                    f"{len(twice)} makes that stand made {name} in {path} with no delete between",
                                    twice, name=name))
            for op in same:
                if op["outcome"] != "failed" or op.get("errno") != errno.EEXIST or op.get("made") is not None:
                    continue
                before = [other for other in same if other is not op and _made_by(other) is not False
                          and other.get("start") is not None and other["start"] < op["end"]]
                if not before:
                    faults.append(Fault("make met no maker",
                                        f"{op['id']} met {name} in {path}, which no make begun before made",
                                        [op["id"]] + [other["id"] for other in same if other is not op][:4],
                                        name=name))
        for final in finals.get(path, []):
            listed = collections.defaultdict(list)
            for name, is_dir, content in final["names"]:
                listed[name].append((is_dir, content))
            for name, same in by_name.items():
                entries = listed.get(name, [])
                ids = [op["id"] for op in same]
                # A delete that may have taken effect: not told dropped.
                deleted = [op for op in deletes.get((path, name), []) if op.get("deleted") is not None
                           and not (op["outcome"] == "failed" and op.get("errno") == errno.ENOLCK)]
                acknowledged_delete = [op for op in deleted if _ok(op)]
                standing = [op for op in same if _stands(op, losses)]
                if len(entries) > 1 or (not entries and standing and not deleted):
                    faults.append(Fault("made name not once",
                                        f"{path} ends {_as_read(final)}with {len(entries)} entries {name}, "
                                        f"which {', '.join(op['id'] for op in standing)} made and nothing deleted",
                                        ids, path, name))
                later = [op for op in same if acknowledged_delete
                         and (op.get("end") is None or op["end"] >= min(d["start"] for d in acknowledged_delete))]
                if entries and acknowledged_delete and not later:
                    faults.append(Fault("deleted name stands",
                                        f"{path} ends {_as_read(final)}with {name}, which "
                                        f"{acknowledged_delete[0]['id']} deleted and acknowledged",
                                        ids + [op["id"] for op in acknowledged_delete], path, name))
                possible = [op for op in same if _made_by(op) is not False]
                for is_dir, content in entries:
                    kinds = [op for op in possible if (op["how"] == "create_dir") == is_dir]
                    if not kinds or content not in [None, b""] + [op["content"] for op in kinds]:
                        dropped = [op for op in same if op.get("made") is not None and _made_by(op) is False
                                   and content == op["content"]]
                        faults.append(Fault("dropped make came back" if dropped else "name made by no make",
                                            f"{path} ends {_as_read(final)}with {name} a "
                                            f"{'directory' if is_dir else 'file'} holding {_show(content)}, "
                                            f"which no make that may have made it made", ids, path, name))
            for name in listed:
                if name.endswith(CONFLICTED):
                    # Every make of a name is made under the lock of its
                    # directory, and a make whose daemon died before its
                    # barrier is dropped at its start, never made apart.
                    base = name[:-len(CONFLICTED)]
                    faults.append(Fault("name conflicted", f"{path} ends {_as_read(final)}with {name}",
                                        [op["id"] for op in by_name.get(base, [])], path, base))


def _slot(data):
    """A slot's bytes as the checker compares them: None for zeros (or none:
    beyond the file's end)."""
    return data if data.strip(b"\0") else None


def _writers_of(ranges, reader, slot):
    """The ids of the last few writes of `slot` begun before `reader`'s grant."""
    return [w["id"] for w in ranges if w is not reader and slot in w["writes"] and _possibly_before(w, reader)][-4:]


def _as_read(final):
    return f"(as {', '.join(final['readers'])} read it) "


def _show(pattern):
    if pattern is None:
        return "zeros"
    if isinstance(pattern, bytes):
        return repr(pattern[:16]) + ("..." if len(pattern) > 16 else "")
    return repr(pattern)


def check(history):
    """The faults the history shows, in the order of the rules."""
    ops = [entry for entry in history
           if entry.get("kind") in ("append", "increment", "read", "range", "make", "delete")]
    # The clients that read a file alike at the end are one reading, from
    # the first of them on.
    readings = {}
    for entry in history:
        if entry.get("kind") == "final":
            key = (entry["file"], repr(entry.get("content")), repr(sorted((entry.get("slots") or {}).items())),
                   repr(entry.get("names")))
            if key in readings:
                reading = readings[key]
                reading["readers"].append(entry.get("client", "?"))
                reading["start"] = min(reading["start"], entry["start"])
            else:
                readings[key] = dict(entry, id=f"final {entry['file']}", outcome="final",
                                     readers=[entry.get("client", "?")])
    finals = collections.defaultdict(list)
    for reading in readings.values():
        finals[reading["file"]].append(reading)
    faults = []
    _check_appends(ops, finals, faults)
    _check_counters(ops, finals, faults)
    _check_holders(ops, faults)
    _check_ranges(ops, finals, faults)
    _check_names(ops, finals, faults, _losses(history))
    return faults


def _describe(entry, origin, name=None):
    def at(name):
        value = entry.get(name)
        return f"{'-':>8}" if value is None else f"{value - origin:8.3f}"

    kind = entry.get("kind")
    if kind == "event":
        return f"{at('start')} {'':8} {'':8} {at('end')} {entry['client']:>3} {entry['what']}"
    if kind == "final":
        if "names" in entry:
            read = " ".join(f"{listed}:{'dir' if is_dir else 'file'}:{_show(content)}"
                            for listed, is_dir, content in entry["names"]
                            if name is None or listed in (name, name + CONFLICTED)) or "none of it"
        elif "slots" in entry:
            read = " ".join(f"{slot}:{_show(_slot(data))}" for slot, data in sorted(entry["slots"].items()))
        else:
            read = _show(entry["content"][-48:])
        return f"{at('start')} {'':26} {entry.get('client', '?'):>3} final {entry['file']}: {read}"
    text = f"{at('start')} {at('granted')} {at('releasing')} {at('end')} {entry['client']:>3} {entry['id']} "
    if kind == "make":
        text += f"make {entry['how']} {entry['file']}/{entry['name']} {entry['outcome']} made={at('made').strip()}"
    else:
        text += f"{kind} {entry['file']} lock={entry.get('lock')} {entry['outcome']}"
    if entry.get("kept"):
        text += f" kept {entry['kept']}"
    if kind == "append":
        text += f" line={entry['line']!r}"
    if kind == "increment":
        text += f" value={entry.get('value')}"
    if kind in ("append", "read") and entry.get("read") is not None:
        lines = _lines(entry["read"])
        text += f" read {len(lines)} lines, last {lines[-3:]!r}"
    if kind == "range":
        text += f" slots {entry['offset']}+{entry['slots']} wrote {sorted(entry['writes'])}"
        if entry.get("before"):
            text += " before " + " ".join(f"{slot}:{_show(_slot(data))}"
                                          for slot, data in sorted(entry["before"].items()))
    if entry.get("stopped"):
        text += f" stopped {entry['stopped']}"
    if entry.get("error"):
        text += f" error={entry['error'][:120]!r}"
    return text


def excerpt(history, fault, around=2.0):
    """The operations the fault names (and those of the file it names in
    the time it names), and the events (kills, stops) within `around`
    seconds of them, in the order they began, one line each: start, grant,
    release and end in seconds since the history began."""
    starts = [entry["start"] for entry in history if entry.get("start") is not None]
    origin = min(starts) if starts else 0.0
    named = [entry for entry in history if entry.get("id") in set(fault.ids)]
    if fault.between:
        path, since, until = fault.between
        named += [entry for entry in history if entry.get("outcome") and entry not in named
                  and entry["file"] == path and entry["start"] <= until and (entry.get("end") or until) >= since]
    times = [entry[name] for entry in named for name in ("start", "end") if entry.get(name) is not None]
    low, high = (min(times) - around, max(times) + around) if times else (float("-inf"), float("inf"))
    shown = [entry for entry in history if entry in named or (
        entry.get("kind") == "event" and entry.get("end", entry["start"]) >= low and entry["start"] <= high) or (
        entry.get("kind") == "final" and entry["file"] == fault.file)]
    shown.sort(key=lambda entry: entry.get("start") or 0.0)
    header = "   start  granted releasing    end  who op"
    return "\n".join([str(fault), header] + [_describe(entry, origin, fault.name) for entry in shown])


def assert_sound(history, seed, limit=5):
    """Fails with the seed, the faults and the part of the history that
    shows each of the first `limit` of them."""
    faults = check(history)
    if faults:
        rules = collections.Counter(fault.rule for fault in faults)
        # The first fault of each rule, then the others, up to `limit`.
        firsts = [next(fault for fault in faults if fault.rule == rule) for rule in rules]
        chosen = (firsts + [fault for fault in faults if fault not in firsts])[:limit]
        shown = "\n\n".join(excerpt(history, fault) for fault in chosen)
        counts = ", ".join(f"{count} {rule}" for rule, count in rules.items())
        raise HistoryFault(f"seed {seed}: {len(faults)} faults ({counts}) in a history of {len(history)} entries"
                           f"\n\n{shown}")
