"""Histories of three daemons of the module in processes of their own on one
hub-backed kelsum, as users would drive them: each appends lines to a log
and increments a counter under "exclusive" opens, increments two counters
held at once (both opened "exclusive", each cut and written back in several
calls, closed one after the other), reads the log under "shared" ones,
writes slots of two files under byte-range locks (slots of one block, and
slots 32 MiB apart), opening and closing the file each time or keeping one
handle open across many rounds, makes names of a small pool in one
directory under its lock (create, create_dir, open "w", a move onto the
name; half of them followed by a sync_all, their barrier) and deletes names
made before under their file's lock, while a nemesis kills a daemon
(SIGKILL) and starts it again on its folders, or stops one (SIGSTOP) past
the hub's collector's wait and resumes it: at any moment, or right after a
close, an unlock or a create returned. Every operation is recorded with the times of its calls on
the monotonic clock the processes share, and the history, with what each
daemon reads of every file and lists of the directory once all is settled,
is checked by `histories.check`.

`run_history(daemons, seed, seconds)` runs one; the seed chooses the
operations, their files, slots and names, and the nemesis's moves and
victims (the interleaving is the machine's own)."""

import collections
import errno
import json
import os
import random
import select
import shutil
import signal
import socket
import tempfile
import threading
import time
import uuid

import histories
from daemons import CALL_DEADLINE, RemoteError, WorkerGone

# The hub tells its clients its collector's wait, which is at least what a
# client honours (10 s); a stop lasts past it and one sweep.
SILENCE_MS = 10000
COLLECTORS = {"file-lock-sweep": 500, "file-lock-silence": SILENCE_MS, "layout-gc-period": 1000}
HUB_OPTIONS = ("--publish-file-lock-silence", "1")
STOP_SECONDS = SILENCE_MS / 1000 + 2

# The range files: slots of SLOT_SIZE bytes, one every stride.
SLOT_SIZE = 64
RANGE_FILES = {"near.bin": 256, "far.bin": 32 << 20}
RANGE_SLOTS = 4
# A kept handle serves this many rounds (at most) before it is closed.
KEPT_ROUNDS = (3, 12)
# The makes: each chooses one of MAKE_WINDOW fresh names, and a name leaves
# the window once MAKE_TRIES makes have chosen it, so that the clients'
# makes of one name meet often and each name is made once.
MAKES = ("create", "create_dir", "open_w", "move")
MAKE_WINDOW = 2
MAKE_TRIES = 3
# The mix of operations, by weight ("range" opens and closes the file,
# "kept" is a round on a handle kept open); ORVIK_MODULE_HISTORY_KINDS
# (names separated by commas) keeps only those it names, to look at one
# kind of fault at a time.
KINDS = {"append": 3, "increment": 3, "pair": 2, "read": 1, "range": 3, "kept": 3, "make": 2, "delete": 1}
if os.environ.get("ORVIK_MODULE_HISTORY_KINDS"):
    KINDS = {kind: KINDS[kind] for kind in os.environ["ORVIK_MODULE_HISTORY_KINDS"].split(",")}
# The call of each kind after which the nemesis may stop the daemon at once.
STOP_CALLS = {"append": "close", "increment": "close", "pair": "close", "read": "close", "range": "close",
              "kept": "unlock", "make": "create", "delete": "close"}
# The counters a pair increments at once, in the order it opens them.
PAIR = ("pair-a", "pair-b")
# A refused open is tried again after a pause (the hub refuses at once for a
# while after the first refusal's wait).
RETRY_PAUSE = (0.05, 0.3)


class Shared:
    """What the clients and the nemesis of one history share: its
    directories, whether it locks, the mix, the record and its guard, the
    pool of names and the nemesis's desk."""

    def __init__(self, directory, locked, kinds):
        self.directory = directory
        self.made = directory + "/made"
        self.locked = locked
        self.kinds = kinds
        self.history = []
        # Guards the clients' states, the pool and the stop a client takes.
        self.guard = threading.Lock()
        self.pool = NamePool()
        self.desk = StopDesk()


class NamePool:
    """The names the makes of a history choose from (MAKE_WINDOW,
    MAKE_TRIES); used under the shared guard."""

    def __init__(self):
        self.first = 0
        self.chosen = collections.Counter()

    def choose(self, rng):
        index = self.first + rng.randrange(MAKE_WINDOW)
        self.chosen[index] += 1
        while self.chosen[self.first] >= MAKE_TRIES:
            self.first += 1
        return f"n{index}"

    def retired(self, rng):
        """A name no make chooses any more, which a delete may take; None
        before the first leaves the window."""
        return f"n{rng.randrange(self.first)}" if self.first else None


class StopDesk:
    """Where the nemesis hears of its stops right after a call: a datagram
    socket that the worker which stops itself tells first (`stopped`: when
    the call returned), and where a client whose operation ended without
    that call returning says so (`stopped` None)."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="orvik-stops-")
        self.path = os.path.join(self.directory, "desk")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)

    def notice(self, seconds):
        """The next notice, or None when none came within `seconds`."""
        ready, _, _ = select.select([self.socket], [], [], max(0.0, seconds))
        return json.loads(self.socket.recv(4096)) if ready else None

    def not_stopped(self, pid):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notice:
            notice.sendto(json.dumps({"pid": pid, "stopped": None}).encode(), self.path)

    def close(self):
        self.socket.close()
        shutil.rmtree(self.directory, ignore_errors=True)


# What reaches the client when the nemesis has killed its process mid-call.
GONE = (WorkerGone, TimeoutError, OSError, ValueError)


class Client:
    """One daemon's part of a history: a thread that makes operations one
    after the other until the history's end, and starts the daemon again
    when the nemesis has killed it."""

    def __init__(self, process, rng, shared):
        self.process = process
        self.name = process.name
        self.rng = rng
        self.shared = shared
        self.guard = shared.guard
        # "running", or what the nemesis did to it: "killed", "stopped".
        self.state = "running"
        self.killed_at = None
        # The call after which the nemesis asks to stop this daemon at once,
        # until an operation that makes it takes the stop.
        self.armed = None
        self.count = 0
        self.lives = 1
        # The range handles kept open across rounds, by path: their handle,
        # their name in the history and the rounds left.
        self.kept = {}
        self.handles = 0
        self.thread = None
        self.failure = None

    def start(self, until):
        self.thread = threading.Thread(target=self.run, args=(until,), name=self.name)
        self.thread.start()

    def run(self, until):
        kinds = self.shared.kinds
        try:
            while time.monotonic() < until:
                self.operate(self.rng.choices(list(kinds), weights=list(kinds.values()))[0], until)
        except BaseException as error:  # the history fails with it
            self.failure = error

    def operate(self, kind, until):
        self.count += 1
        op = {"id": f"{self.name}{self.count}", "client": self.name, "kind": kind}
        directory = self.shared.directory
        if kind == "delete":
            with self.guard:
                name = self.shared.pool.retired(self.rng)
            if name is None:
                return
            op.update(file=self.shared.made, name=name, lock=self.lock("exclusive"))
            call = ["history_delete", f"{self.shared.made}/{name}", op["lock"]]
        elif kind == "pair":
            op.update(lock=self.lock("exclusive"))
            call = ["history_pair", *(f"{directory}/{name}" for name in PAIR), op["lock"]]
        elif kind in ("append", "read", "increment"):
            op.update(file=f"{directory}/{'counter' if kind == 'increment' else 'log'}",
                      lock=self.lock("shared" if kind == "read" else "exclusive"))
            call = ["history_operation", kind, op["file"], op["lock"]]
            if kind == "append":
                op["line"] = f"{op['id']} {uuid.uuid4().hex[:8]}\n".encode()
                call.append(op["line"])
        elif kind in ("range", "kept"):
            name = self.rng.choice(sorted(RANGE_FILES))
            first = self.rng.randrange(RANGE_SLOTS)
            count = self.rng.randint(1, RANGE_SLOTS - first)
            slots = sorted(self.rng.sample(range(first, first + count), self.rng.randint(1, count)))
            op.update(kind="range", file=f"{directory}/{name}", lock=self.lock(self.rng.choice(["write", "exclusive"])),
                      offset=first, slots=count,
                      writes={slot: histories.slot_pattern(op["id"], slot, SLOT_SIZE) for slot in slots})
            ranges = [SLOT_SIZE, RANGE_FILES[name], first, count, slots, op["id"]]
            # A kept handle's round is called once its handle is known.
            call = ["history_operation", "range", op["file"], op["lock"], *ranges]
        else:
            how = self.rng.choice(MAKES)
            with self.guard:
                name = self.shared.pool.choose(self.rng)
                if self.armed == "create":
                    # The stop the nemesis waits for follows a create.
                    how = "create"
            op.update(file=self.shared.made, name=name, how=how, content=histories.make_content(op["id"]))
            call = ["history_make", how, f"{self.shared.made}/{name}", op["content"],
                    f"{self.shared.made}/from-{op['id']}" if how == "move" else None, self.rng.random() < 0.5]
        stop = self.take_stop(STOP_CALLS[kind])
        answer = {}
        try:
            while True:
                began = float("inf")
                try:
                    if kind == "kept":
                        kept = self.kept_handle(op["file"])
                        op["kept"] = kept["name"]
                        call = ["history_round", kept["handle"], op["lock"], *ranges]
                    began = time.monotonic()
                    stopping = ["stopping_after", stop, self.shared.desk.path] if stop else []
                    answer = self.process.worker(*stopping, *call)
                except GONE as gone:
                    self.after_kill(op, began, gone)
                    return
                if not answer.get("refused"):
                    break
                if time.monotonic() > until:
                    return
                time.sleep(self.rng.uniform(*RETRY_PAUSE))
        finally:
            # A pair's stop is told in the record of the close it followed.
            if stop and not any(part.get("stopped") for part in [answer, *answer.get("pair", [])]):
                self.shared.desk.not_stopped(self.process.process.pid)
        self.record(op, answer, stop)

    def record(self, op, answer, stop):
        if "pair" in answer:
            # One increment of each counter, each acknowledged by its own close.
            for name, part in zip(PAIR, answer["pair"]):
                self.record(dict(op, id=f"{op['id']}.{name[-1]}", kind="increment",
                                 file=f"{self.shared.directory}/{name}", pair=op["id"]), part, stop)
            return
        for field in ("start", "granted", "releasing", "end", "made", "value", "read", "synced", "unsure",
                      "deleted", "absent"):
            if field in answer:
                op[field] = answer[field]
        for field in ("before", "after"):
            if answer.get(field) is not None:
                op[field] = {int(slot): data for slot, data in answer[field].items()}
        if answer.get("stopped"):
            op["stopped"] = f"after its {stop}"
        if answer.get("error"):
            op.update(outcome="failed", error=answer["error"], errno=answer.get("errno"), end=answer["failed"])
        else:
            op["outcome"] = "ok"
        if op.get("kept"):
            kept = self.kept[op["file"]]
            kept["left"] -= 1
            if answer.get("error"):
                # Its lock was lost, or its daemon's calls fail: the handle
                # ends, and the next round opens another.
                kept["left"] = 0
        self.shared.history.append(op)

    def lock(self, mode):
        """The lock an operation takes: none in the control."""
        return mode if self.shared.locked else None

    def kept_handle(self, path):
        """The handle kept open on `path`: the one in use, or a new one once
        that has served its rounds or failed (closed first)."""
        kept = self.kept.get(path)
        if kept is not None and kept["left"] <= 0:
            del self.kept[path]
            try:
                self.process.fs("close", kept["handle"])
            except RemoteError:
                pass  # its lock was lost: the close still closed it
            kept = None
        if kept is None:
            self.handles += 1
            kept = {"handle": self.process.fs("open", path, "r+"), "name": f"{self.name}h{self.handles}",
                    "left": self.rng.randint(*KEPT_ROUNDS)}
            self.kept[path] = kept
        return kept

    def take_stop(self, call):
        """The stop the nemesis armed, when it follows `call`: taken by the
        operation about to run."""
        with self.guard:
            if self.armed != call:
                return None
            self.armed = None
            return call

    def after_kill(self, op, began, gone):
        """The operation whose process the nemesis killed may have done all,
        some or nothing: it is recorded as unknown, ending at the kill,
        unless it began after the kill (nothing reached the process). The
        daemon starts again on its folders, its handles gone."""
        with self.guard:
            killed_at = self.killed_at
        if killed_at is None:
            where = self.process.where_it_stands(native=True) if isinstance(gone, TimeoutError) else ""
            raise AssertionError(f"{self.name}, which no nemesis killed: {gone}\n{where}") from gone
        if began < killed_at:
            op.update(outcome="unknown", start=began, granted=None, releasing=None, end=killed_at,
                      error=f"killed: {gone}"[:200])
            if op["kind"] == "pair":
                for name in PAIR:
                    self.shared.history.append(dict(op, id=f"{op['id']}.{name[-1]}", kind="increment",
                                                    file=f"{self.shared.directory}/{name}", pair=op["id"]))
            else:
                self.shared.history.append(op)
        self.kept.clear()
        self.process.kill()
        self.process.start_linked()
        self.lives += 1
        with self.guard:
            self.state, self.killed_at = "running", None


class Nemesis:
    """Every few seconds kills a running daemon, stops one past the
    collector's wait, or stops one past it right after one of its calls
    (a close, an unlock, a create) returned, until the history's end."""

    def __init__(self, rng, clients, shared, pause=(2.0, 6.0)):
        self.rng = rng
        self.clients = clients
        self.shared = shared
        self.history = shared.history
        self.guard = shared.guard
        self.pause = pause
        # The calls its stops may follow: those the history's mix makes.
        self.stop_calls = sorted({STOP_CALLS[kind] for kind in shared.kinds})
        self.thread = None
        self.moves = []
        self.failure = None

    def start(self, until):
        self.thread = threading.Thread(target=self.run, args=(until,), name="nemesis")
        self.thread.start()

    def run(self, until):
        try:
            self.move_until(until)
        except BaseException as error:  # the history fails with it
            self.failure = error

    def move_until(self, until):
        # The first move is a stop, so that even a short history has one.
        move = self.rng.choice(["stop", "stop after"])
        while True:
            time.sleep(self.rng.uniform(*self.pause))
            if time.monotonic() + (STOP_SECONDS if move != "kill" else 0) > until:
                return
            victim = self.rng.choice(self.clients)
            if move == "stop after":
                done = self.stop_after(victim, self.rng.choice(self.stop_calls), until)
            else:
                done = self.signal(victim, move)
            if done:
                self.moves.append(done)
                move = self.rng.choice(["kill", "kill", "stop", "stop after"])

    def signal(self, victim, move):
        with self.guard:
            if victim.state != "running":
                return None
            victim.state = "killed" if move == "kill" else "stopped"
            pid = victim.process.process.pid
            os.kill(pid, signal.SIGKILL if move == "kill" else signal.SIGSTOP)
            began = time.monotonic()
            if move == "kill":
                victim.killed_at = began
        if move == "stop":
            time.sleep(STOP_SECONDS)
            with self.guard:
                os.kill(pid, signal.SIGCONT)
                victim.state = "running"
        self.event(victim, f"SIG{move.upper()}", began)
        return move

    def stop_after(self, victim, call, until):
        """Arms the victim's next operation that makes `call` to stop its
        process as soon as the call returned (the next again while the call
        raises), and wakes it past the collector's wait; nothing once the
        history is too near its end for a stop."""
        with self.guard:
            if victim.state != "running":
                return None
            pid = victim.process.process.pid
        while True:
            with self.guard:
                victim.armed = call
            notice = self.shared.desk.notice(until - STOP_SECONDS - time.monotonic())
            if notice is None:
                with self.guard:
                    taken, victim.armed = victim.armed is None, None
                if not taken:
                    return None
                # Its operation runs: it stops, or says it ended without it.
                notice = self.shared.desk.notice(2 * CALL_DEADLINE)
                assert notice is not None, f"{victim.name} neither stopped after its {call} nor said it did not"
            assert notice["pid"] == pid, f"a notice of {notice['pid']}, not of {victim.name} ({pid})"
            if notice["stopped"] is not None:
                break
        with self.guard:
            victim.state = "stopped"
        began = notice["stopped"]
        time.sleep(max(0.0, began + STOP_SECONDS - time.monotonic()))
        with self.guard:
            os.kill(pid, signal.SIGCONT)
            victim.state = "running"
        self.event(victim, f"SIGSTOP after {call}", began)
        return f"stop after {call}"

    def event(self, victim, what, began):
        self.history.append({"kind": "event", "client": victim.name, "what": what, "start": began,
                             "end": time.monotonic()})


def _retry_refused(call, what):
    """The answer of a history operation, its refusals tried again."""
    end = time.monotonic() + CALL_DEADLINE
    while True:
        answer = call()
        if not answer.get("refused"):
            assert not answer.get("error"), f"{what}: {answer['error']}"
            return answer
        assert time.monotonic() < end, f"{what}: refused for {CALL_DEADLINE} s"
        time.sleep(0.2)


def _settle(daemon):
    """A sync of `daemon` that returns once everything it holds is at the
    hub: a daemon that woke past its lease as the history ended tells once,
    at its first sync, what the drop of its lost locks took (ENOLCK)."""
    try:
        daemon.fs("sync_all")
    except RemoteError as error:
        if error.errno != errno.ENOLCK:
            raise
        daemon.fs("sync_all")


def run_history(daemons, seed, seconds, locked=True, nemesis=True, kinds=None, apart=None):
    """One history of `seconds` on the three daemons (DaemonProcess, linked),
    in a directory of its own, of the operations `kinds` weigh (KINDS);
    answers it, with every daemon's final reading of each file and listing
    of the makes' directory, and a summary (operations by kind and outcome,
    moves of the nemesis). With `apart` (a hub link) the daemons are cut
    off from the hub while the operations run, as the tests' control of
    makes without the directory's lock."""
    rng = random.Random(seed)
    directory = f"/history-{seed}-{uuid.uuid4().hex[:6]}"
    shared = Shared(directory, locked, kinds or KINDS)
    try:
        return _run(daemons, seed, seconds, shared, rng, nemesis, apart)
    finally:
        shared.desk.close()


def _run(daemons, seed, seconds, shared, rng, nemesis, apart):
    directory, history, locked = shared.directory, shared.history, shared.locked
    first = daemons[0]
    first.fs("create_dir", directory)
    first.fs("create_dir", shared.made)
    files = ["log", "counter", *PAIR] + sorted(RANGE_FILES)
    for name in files:
        first.write_file(f"{directory}/{name}", b"")
    first.fs("sync_all")
    for daemon in daemons[1:]:
        daemon.fs("sync_all")
        for name in files + ["made"]:
            daemon.fs("get_entry", f"{directory}/{name}")

    clients = [Client(daemon, random.Random(rng.random()), shared) for daemon in daemons]
    if apart is not None:
        apart.cut()
    until = time.monotonic() + seconds
    chaos = None
    try:
        for client in clients:
            client.start(until)
        if nemesis:
            chaos = Nemesis(random.Random(rng.random()), clients, shared)
            chaos.start(until)
        for worker in [client.thread for client in clients] + ([chaos.thread] if chaos else []):
            worker.join(seconds + 4 * CALL_DEADLINE)
            assert not worker.is_alive(), f"seed {seed}: {worker.name} still runs long after the history's end"
    finally:
        if apart is not None:
            apart.restore()
    # The nemesis's failure first: a nemesis gone leaves its victim stopped,
    # whose client then fails only for want of an answer.
    for actor in ([chaos] if chaos else []) + clients:
        if actor.failure is not None:
            raise AssertionError(f"seed {seed}: {actor.thread.name} failed") from actor.failure

    ended = time.monotonic()
    # Settled: every daemon's changes sent, then each reads every file
    # under a lock (or, in the control, after the others' syncs).
    for daemon in daemons:
        if apart is not None:
            daemon.sync_all_once_back()
        _settle(daemon)
    for daemon in daemons:
        _settle(daemon)
        for name in ("log", "counter", *PAIR):
            path = f"{directory}/{name}"
            answer = _retry_refused(lambda: daemon.worker("history_operation", "read", path,
                                                          "shared" if locked else None), f"final read of {path}")
            history.append({"kind": "final", "file": path, "start": answer["start"], "content": answer["read"],
                            "client": daemon.name})
        for name, stride in RANGE_FILES.items():
            path = f"{directory}/{name}"
            answer = _retry_refused(lambda: daemon.worker(
                "history_operation", "range", path, "read" if locked else None, SLOT_SIZE, stride, 0,
                RANGE_SLOTS, [], "final"), f"final read of {path}")
            history.append({"kind": "final", "file": path, "start": answer["start"], "client": daemon.name,
                            "slots": {int(slot): data for slot, data in answer["before"].items()}})
        history.append({"kind": "final", "file": shared.made, "start": time.monotonic(), "client": daemon.name,
                        "names": daemon.worker("history_names", shared.made)})
    return history, _summary(history, clients, chaos, until, ended)


def _summary(history, clients, chaos, until, ended):
    """The operations by kind and outcome ("range kept ok", "make create
    failed EEXIST"), the nemesis's moves, and how long the history ran
    over its time and took to settle."""
    moves = list(chaos.moves) if chaos else []
    summary = {"operations": 0, "kills": moves.count("kill"),
               "stops": sum(move.startswith("stop") for move in moves),
               "moves": moves, "overrun": round(ended - until, 1), "settling": round(time.monotonic() - ended, 1),
               "restarts": sum(client.lives - 1 for client in clients)}
    for op in history:
        if not op.get("outcome"):
            continue
        summary["operations"] += 1
        kind = op["kind"] + (" kept" if op.get("kept") else "") + (f" {op['how']}" if op.get("how") else "")
        outcome = op["outcome"] + (f" {errno.errorcode.get(op['errno'], op['errno'])}" if op.get("errno") else "")
        summary[f"{kind} {outcome}"] = summary.get(f"{kind} {outcome}", 0) + 1
    return summary
