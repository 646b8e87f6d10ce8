"""Histories of three daemons of the module in processes of their own on one
hub-backed kelsum, as users would drive them: each appends lines to a log
and increments a counter under "exclusive" opens, reads the log under
"shared" ones, and writes slots of two files under byte-range locks (slots
of one block, and slots 32 MiB apart), while a nemesis kills a daemon
(SIGKILL) and starts it again on its folders, or stops one (SIGSTOP) past
the hub's collector's wait and resumes it. Every operation is recorded with
the times of its calls on the monotonic clock the processes share, and the
history, with what each daemon reads of every file once all is settled, is
checked by `histories.check`.

`run_history(daemons, seed, seconds)` runs one; the seed chooses the
operations, their files and slots, and the nemesis's moves and victims (the
interleaving is the machine's own)."""

import os
import random
import signal
import threading
import time
import uuid

import histories
from daemons import CALL_DEADLINE, WorkerGone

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
# The mix of operations, by weight; ORVIK_MODULE_HISTORY_KINDS (names
# separated by commas) keeps only those it names, to look at one kind of
# fault at a time.
KINDS = {"append": 3, "increment": 3, "read": 1, "range": 3}
if os.environ.get("ORVIK_MODULE_HISTORY_KINDS"):
    KINDS = {kind: KINDS[kind] for kind in os.environ["ORVIK_MODULE_HISTORY_KINDS"].split(",")}
# A refused open is tried again after a pause (the hub refuses at once for a
# while after the first refusal's wait).
RETRY_PAUSE = (0.05, 0.3)


class Client:
    """One daemon's part of a history: a thread that makes operations one
    after the other until the history's end, and starts the daemon again
    when the nemesis has killed it."""

    def __init__(self, process, rng, directory, locked, history, guard):
        self.process = process
        self.name = process.name
        self.rng = rng
        self.directory = directory
        self.locked = locked
        self.history = history
        self.guard = guard
        # "running", or what the nemesis did to it: "killed", "stopped".
        self.state = "running"
        self.killed_at = None
        self.count = 0
        self.lives = 1
        self.thread = None
        self.failure = None

    def start(self, until):
        self.thread = threading.Thread(target=self.run, args=(until,), name=self.name)
        self.thread.start()

    def run(self, until):
        try:
            while time.monotonic() < until:
                self.operate(self.rng.choices(list(KINDS), weights=list(KINDS.values()))[0], until)
        except BaseException as error:  # the history fails with it
            self.failure = error

    def operate(self, kind, until):
        self.count += 1
        op = {"id": f"{self.name}{self.count}", "client": self.name, "kind": kind}
        arguments = []
        if kind in ("append", "read"):
            op.update(file=self.directory + "/log", lock=("shared" if kind == "read" else "exclusive"))
            if kind == "append":
                op["line"] = f"{op['id']} {uuid.uuid4().hex[:8]}\n".encode()
                arguments = [op["line"]]
        elif kind == "increment":
            op.update(file=self.directory + "/counter", lock="exclusive")
        else:
            name = self.rng.choice(sorted(RANGE_FILES))
            first = self.rng.randrange(RANGE_SLOTS)
            count = self.rng.randint(1, RANGE_SLOTS - first)
            slots = sorted(self.rng.sample(range(first, first + count), self.rng.randint(1, count)))
            op.update(file=f"{self.directory}/{name}", lock=self.rng.choice(["write", "exclusive"]), offset=first,
                      slots=count, writes={slot: histories.slot_pattern(op["id"], slot, SLOT_SIZE) for slot in slots})
            arguments = [SLOT_SIZE, RANGE_FILES[name], first, count, slots, op["id"]]
        if not self.locked:
            op["lock"] = None
        while True:
            began = time.monotonic()
            try:
                answer = self.process.worker("history_operation", kind, op["file"], op["lock"], *arguments)
            except (WorkerGone, TimeoutError, OSError, ValueError) as gone:
                self.after_kill(op, began, gone)
                return
            if not answer.get("refused"):
                break
            if time.monotonic() > until:
                return
            time.sleep(self.rng.uniform(*RETRY_PAUSE))
        op.update(start=answer["start"], granted=answer["granted"], releasing=answer["releasing"], end=answer["end"])
        for field in ("before", "after"):
            if answer.get(field) is not None:
                op[field] = {int(slot): data for slot, data in answer[field].items()}
        for field in ("read", "value"):
            if field in answer:
                op[field] = answer[field]
        if answer.get("error"):
            op.update(outcome="failed", error=answer["error"], end=answer["failed"])
        else:
            op["outcome"] = "ok"
        self.history.append(op)

    def after_kill(self, op, began, gone):
        """The operation whose process the nemesis killed may have done all,
        some or nothing: it is recorded as unknown, ending at the kill,
        unless it began after the kill (nothing reached the process). The
        daemon starts again on its folders."""
        with self.guard:
            killed_at = self.killed_at
        if killed_at is None:
            raise AssertionError(f"{self.name}, which no nemesis killed: {gone}") from gone
        if began < killed_at:
            op.update(outcome="unknown", start=began, granted=None, releasing=None, end=killed_at,
                      error=f"killed: {gone}"[:200])
            self.history.append(op)
        self.process.kill()
        self.process.start_linked()
        self.lives += 1
        with self.guard:
            self.state, self.killed_at = "running", None


class Nemesis:
    """Every few seconds kills a running daemon or stops one past the
    collector's wait, until the history's end."""

    def __init__(self, rng, clients, history, guard, pause=(2.0, 6.0)):
        self.rng = rng
        self.clients = clients
        self.history = history
        self.guard = guard
        self.pause = pause
        self.thread = None
        self.moves = []

    def start(self, until):
        self.thread = threading.Thread(target=self.run, args=(until,), name="nemesis")
        self.thread.start()

    def run(self, until):
        # The first move is a stop, so that even a short history has one.
        move = "stop"
        while True:
            time.sleep(self.rng.uniform(*self.pause))
            if time.monotonic() + (STOP_SECONDS if move == "stop" else 0) > until:
                return
            victim = self.rng.choice(self.clients)
            with self.guard:
                if victim.state != "running":
                    continue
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
            self.history.append({"kind": "event", "client": victim.name, "what": f"SIG{move.upper()}",
                                 "start": began, "end": time.monotonic()})
            self.moves.append(move)
            move = self.rng.choice(["kill", "kill", "stop"])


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


def run_history(daemons, seed, seconds, locked=True, nemesis=True):
    """One history of `seconds` on the three daemons (DaemonProcess, linked),
    in a directory of its own; answers it, with every daemon's final reading
    of each file, and a summary (operations by kind and outcome, moves of
    the nemesis)."""
    rng = random.Random(seed)
    directory = f"/history-{seed}-{uuid.uuid4().hex[:6]}"
    first = daemons[0]
    first.fs("create_dir", directory)
    files = ["log", "counter"] + sorted(RANGE_FILES)
    for name in files:
        first.write_file(f"{directory}/{name}", b"")
    first.fs("sync_all")
    for daemon in daemons[1:]:
        daemon.fs("sync_all")
        for name in files:
            daemon.fs("get_entry", f"{directory}/{name}")

    history = []
    guard = threading.Lock()
    clients = [Client(daemon, random.Random(rng.random()), directory, locked, history, guard) for daemon in daemons]
    until = time.monotonic() + seconds
    for client in clients:
        client.start(until)
    chaos = None
    if nemesis:
        chaos = Nemesis(random.Random(rng.random()), clients, history, guard)
        chaos.start(until)
    for worker in [client.thread for client in clients] + ([chaos.thread] if chaos else []):
        worker.join(seconds + 4 * CALL_DEADLINE)
        assert not worker.is_alive(), f"seed {seed}: {worker.name} still runs long after the history's end"
    for client in clients:
        if client.failure is not None:
            raise AssertionError(f"seed {seed}: {client.name} failed") from client.failure

    ended = time.monotonic()
    # Settled: every daemon's changes sent, then each reads every file
    # under a lock (or, in the control, after the others' syncs).
    for daemon in daemons:
        daemon.fs("sync_all")
    for daemon in daemons:
        daemon.fs("sync_all")
        for name in ("log", "counter"):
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
    ops = [entry for entry in history if entry.get("outcome")]
    summary = {"operations": len(ops), "moves": list(chaos.moves) if chaos else [],
               "overrun": round(ended - until, 1), "settling": round(time.monotonic() - ended, 1),
               "restarts": sum(client.lives - 1 for client in clients)}
    for op in ops:
        key = f"{op['kind']} {op['outcome']}"
        summary[key] = summary.get(key, 0) + 1
    return history, summary
