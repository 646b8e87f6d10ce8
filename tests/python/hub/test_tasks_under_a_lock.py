"""Workers that share tasks, each worker a daemon in a process of its own on
the hub-backed kelsum: a task is a file, a worker takes it under an
"exclusive" open, runs it unless the previous holder of the lock did, and
leaves its output in a result file before it closes the task. What a lock's
grant brings up to date is what a worker relies on: the locked file (the
previous holder's mark in it) and, for a create, the entries of the
directory whose lock the create takes (the previous holder's result file);
anything else once the worker has synchronised. Every task runs once.

For each task one worker holds the task while the other asks for it, and
finishes it only once it knows that the other waits: it then hands the lock
on at its close, at once, before the other could have heard of the result
file by its own synchronisation. The file runs TASKS tasks of each way of
checking (4 unless ORVIK_TASKS_UNDER_A_LOCK says), each about a second (the
holder hears of the waiting worker at its next renewal)."""

import os
import uuid

from daemons import RemoteError, wait_until

TASKS = int(os.environ.get("ORVIK_TASKS_UNDER_A_LOCK", "4"))
# How a worker finds a task done: the mark in the task file, its create of
# the result file meeting the previous holder's, or the result listed once
# the worker has synchronised.
CHECKS = ("mark", "create", "sync")
# The holder's renewal tells it that another node asks for a lock it holds.
ASKED = "Marking client lock of interest "


def test_every_task_runs_once_whichever_worker_holds_it_first(daemon_processes):
    workers = []
    for name in "ab":
        worker = daemon_processes(name)
        # The holder's log tells when it has heard of the waiting worker.
        worker.settings["logLevel"] = "trace"
        workers.append(worker.start_linked())
    a = workers[0]
    base = f"/tasks-{uuid.uuid4().hex[:8]}"
    a.fs("create_dir", base)
    for check in CHECKS:
        a.fs("create_dir", f"{base}/{check}")
        for task in range(TASKS):
            a.write_file(f"{base}/{check}/task{task}", b"")
    a.fs("sync_all")
    for worker in workers:
        for check in CHECKS:
            wait_until(lambda: len(worker.names(f"{base}/{check}")) == TASKS, f"the tasks reach {worker.name}")
    failed = []
    for check in CHECKS:
        for task in range(TASKS):
            task_path, result = f"{base}/{check}/task{task}", f"{base}/{check}/task{task}.result"
            holder, other = workers if task % 2 == 0 else workers[::-1]
            handle = holder.fs("open", task_path, "r+", "exclusive")
            asked = holder.logs().count(ASKED)
            other.send("worker", "run_task", task_path, result, check, f"{other.name} ran it".encode())
            wait_until(lambda: holder.logs().count(ASKED) > asked, f"{holder.name} hears that {other.name} waits")
            holder.worker("finish_task", handle, result, f"{holder.name} ran it".encode())
            try:
                outcome = other.receive()
            except RemoteError as error:
                outcome = f"{error.kind}: {error.message}"
            if outcome is not False:
                failed.append(f"{check} task {task}: {other.name} after {holder.name}: {outcome}")
    for worker in workers:
        worker.fs("sync_all")
    # Nothing ran twice behind the workers' backs either: one result each.
    expected = sorted([f"task{task}" for task in range(TASKS)] + [f"task{task}.result" for task in range(TASKS)])
    for check in CHECKS:
        names = sorted(a.names(f"{base}/{check}"))
        if names != expected:
            failed.append(f"{check}: lists {names}")
    assert not failed, f"{len(failed)} failures of {TASKS * len(CHECKS)} tasks: {failed}"
