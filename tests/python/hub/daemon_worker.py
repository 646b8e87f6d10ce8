"""One daemon of the module in a process of its own, driven over its standard
streams by `daemons.DaemonProcess`: each request is one JSON line naming a
call on the daemon or on its linked file system, each answer one JSON line
with the result or the exception the call raised. Bytes cross as base64.

Run as: python3 daemon_worker.py SETTINGS_JSON TOKEN"""

import base64
import collections
import faulthandler
import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback

import orvik_native


def encode(value):
    if isinstance(value, (bytes, bytearray)):
        return {"bytes": base64.b64encode(bytes(value)).decode()}
    if isinstance(value, dict):
        return {"dict": {key: encode(item) for key, item in value.items()}}
    if isinstance(value, (list, tuple)):
        return {"list": [encode(item) for item in value]}
    if value is None or isinstance(value, (bool, int, float, str)):
        return {"value": value}
    return {"value": str(value)}


def decode(value):
    if isinstance(value, dict) and "bytes" in value:
        return base64.b64decode(value["bytes"])
    return value


class Worker:
    def __init__(self, settings, token):
        self.daemon = orvik_native.Daemon(settings)
        self.token = token
        self.fs = None
        # (call, desk) of a history operation's stop (`stopping_after`).
        self.stop_after = None
        # What `then_signal` sends once its answer is out.
        self.signal_after_answer = None

    def target(self, name):
        if name == "daemon":
            return self.daemon
        if name == "fs":
            if self.fs is None:
                raise RuntimeError("the worker's daemon is not linked")
            return self.fs
        if name == "worker":
            return self
        raise ValueError(f"no such target: {name}")

    # Steps that take several calls of the module, so a test makes one round
    # trip for them.
    def start(self):
        self.daemon.start()
        self.daemon.authenticate(self.token)

    def link(self, workspace_id, kelsum_name):
        self.fs = self.daemon.link_kelsum(workspace_id, kelsum_name, "", "")

    def unlink(self):
        self.daemon.unlink_kelsum()
        self.fs = None

    def link_then(self, workspace_id, kelsum_name, steps):
        """Links, then runs `steps` (each [worker method, *args]) at once, in
        this process, so that nothing of the test's own round trips lies
        between the link's return and them: one {"ok": result} or {"error":
        type name, "message": text} per step, with the seconds it took."""
        self.link(workspace_id, kelsum_name)
        outcomes = []
        for method, *args in steps:
            began = time.monotonic()
            try:
                outcome = {"ok": getattr(self, method)(*[decode(arg) for arg in args])}
            except Exception as error:  # the outcome is the answer
                outcome = {"error": type(error).__name__, "message": str(error)}
            outcome["seconds"] = time.monotonic() - began
            outcomes.append(outcome)
        return outcomes

    def write_file(self, path, data):
        handle = self.fs.create(path)
        try:
            written = self.fs.write(handle, data, 0)
        finally:
            self.fs.close(handle)
        return written

    def replace_file(self, path, data):
        """A file's new content as many programs write it: the old file is
        deleted, then one of the same name is created and written."""
        self.fs.delete(path)
        return self.write_file(path, data)

    def write_file_steps(self, path, data):
        """`write_file`, telling how far it got: the steps that succeeded, in
        order, and the error that ended it (None when none did)."""
        done = []
        try:
            handle = self.fs.create(path)
            done.append("create")
            try:
                self.fs.write(handle, data, 0)
                done.append("write")
            finally:
                self.fs.close(handle)
                done.append("close")
        except Exception as error:  # the outcome is the answer
            return {"done": done, "error": f"{type(error).__name__}: {error}"}
        return {"done": done, "error": None}

    def write_through_open(self, path, mode, data, offset):
        """One open of the file in `mode` ("w" truncates it), one write of
        `data` at `offset` and the close, with no lock, as a program that
        rewrites or patches a file does."""
        handle = self.fs.open(path, mode)
        try:
            self.fs.write(handle, data, offset)
        finally:
            self.fs.close(handle)

    def set_end_of_file_through_handle(self, path, size):
        """The file's new end set through a handle opened for reading and
        writing, as a program that truncates an open file does."""
        handle = self.fs.open(path, "r+b")
        try:
            self.fs.set_end_of_file_by_handle(handle, size)
        finally:
            self.fs.close(handle)

    def read_file(self, path):
        handle = self.fs.open(path, "rb")
        try:
            return self.fs.read(handle)
        finally:
            self.fs.close(handle)

    # Turns that daemons take on one file, each a whole open, change and
    # close, so a test makes one round trip for each.
    def append_exclusive(self, path, data):
        """Appends `data` through an "exclusive" open of the file in mode "a"."""
        handle = self.fs.open(path, "a", "exclusive")
        try:
            self.fs.write(handle, data)
        finally:
            self.fs.close(handle)

    def append_range_locked(self, path, data, span):
        """Appends `data` at the file's end under an exclusive byte-range lock
        of its first `span` bytes, the end read under the lock."""
        handle = self.fs.open(path, "r+")
        try:
            assert self.fs.lock_byte_range(handle, 0, span, "exclusive")
            try:
                end = self.fs.get_entry(path)["size"]
                self.fs.write(handle, data, end)
            finally:
                self.fs.unlock_byte_range(handle, 0, span)
        finally:
            self.fs.close(handle)

    def range_rounds(self, path, offset, length, rounds, lock_type, tag):
        """`rounds` times: locks `length` bytes at `offset` of the file with a
        byte-range lock of `lock_type`, writes them (`tag` and the round's
        number, repeated) and unlocks; answers the last round's bytes."""
        handle = self.fs.open(path, "r+")
        try:
            data = b""
            for number in range(rounds):
                data = (f"{tag}{number:05d}".encode() * length)[:length]
                assert self.fs.lock_byte_range(handle, offset, length, lock_type)
                try:
                    self.fs.write(handle, data, offset)
                finally:
                    self.fs.unlock_byte_range(handle, offset, length)
        finally:
            self.fs.close(handle)
        return data

    def read_range(self, path, offset, length):
        handle = self.fs.open(path, "rb")
        try:
            return self.fs.read(handle, length, offset)
        finally:
            self.fs.close(handle)

    def then_signal(self, name, method, *args):
        """Runs the worker's `method`; once it returned, this process sends
        itself the signal `name` as soon as the answer is out, before
        anything of the test or of the daemon's own rhythm comes between:
        "SIGKILL" ends it there, "SIGSTOP" stops it until the test wakes it.
        A method that raised answers its failure and sends nothing."""
        answer = getattr(self, method)(*args)
        self.signal_after_answer = getattr(signal, name)
        return answer

    def change_under_a_read_lock(self, path, lock_type, how, size):
        """Opens the file "r" with `lock_type`, changes it beside that
        handle, as the file is the lock's whichever call changes it (`how`:
        "set_end_of_file" by path to `size`, or "second handle": `size`
        bytes written through a handle opened without a lock and closed),
        then closes the locked handle."""
        handle = self.fs.open(path, "r", lock_type)
        try:
            if how == "set_end_of_file":
                self.fs.set_end_of_file(path, size)
            else:
                beside = self.fs.open(path, "r+")
                try:
                    self.fs.write(beside, b"c" * size, 0)
                finally:
                    self.fs.close(beside)
        finally:
            self.fs.close(handle)

    def writes_racing_a_close(self, path, threads, before_close, size):
        """Appends through one "exclusive" open of the file in mode "a" from
        `threads` threads of the program, each a line of its own of `size`
        bytes after the other, until a write fails; the main thread closes
        the handle once `before_close` writes were acknowledged. Answers
        {"acknowledged": [line's first word, when it was acknowledged],
        "failures": {"type errno": count}, "close_returned": when}, on the
        monotonic clock."""
        handle = self.fs.open(path, "a", "exclusive")
        acknowledged = []
        failures = collections.Counter()
        counted = threading.Condition()

        def append(number):
            for line in itertools.count():
                name = f"t{number}-{line:06d}"
                data = (name + " " + "w" * size)[:size - 1].encode() + b"\n"
                try:
                    self.fs.write(handle, data)
                except Exception as error:  # the outcome is the answer
                    with counted:
                        failures[f"{type(error).__name__} {getattr(error, 'errno', None)}"] += 1
                        counted.notify_all()
                    return
                when = time.monotonic()
                with counted:
                    acknowledged.append([name, when])
                    counted.notify_all()

        writers = [threading.Thread(target=append, args=(number,)) for number in range(threads)]
        for writer in writers:
            writer.start()
        with counted:
            counted.wait_for(lambda: len(acknowledged) >= before_close or failures)
        try:
            self.fs.close(handle)
        finally:
            close_returned = time.monotonic()
            for writer in writers:
                writer.join()
        return {"acknowledged": acknowledged, "failures": dict(failures), "close_returned": close_returned}

    def close_handle(self, handle):
        """The file system's close of `handle`, as a worker method (for
        `then_signal`)."""
        self.fs.close(handle)

    def change_then(self, change, path, data, then):
        """One change without a lock (`change`: "delete_dir" of the tree at
        `path`, or "rewrite" of the file at `path` with `data` through an
        open "w"), then at once `then`: "unlink" or "stop", with no
        `sync_all` between."""
        if change == "delete_dir":
            self.fs.delete_dir(path, True)
        else:
            self.write_through_open(path, "w", data, 0)
        if then == "unlink":
            self.unlink()
        else:
            self.stop()

    def increment_exclusive(self, path):
        """Reads the decimal counter the file holds under an "exclusive" open,
        writes it back one higher, and answers the value read."""
        handle = self.fs.open(path, "r+", "exclusive")
        try:
            value = int(self.fs.read(handle).decode() or "0")
            self.fs.set_end_of_file_by_handle(handle, 0)
            self.fs.write(handle, str(value + 1).encode(), 0)
        finally:
            self.fs.close(handle)
        return value

    def counter_turns(self, path, start, seconds, pause):
        """Increments the counter as `increment_exclusive` does, turn after
        turn, from the monotonic clock's `start` (every process of the
        machine reads the same) for `seconds`, an open refused with
        BlockingIOError tried again after `pause` seconds, as a program
        that waits its turn does; answers [turns, refusals]."""
        time.sleep(max(0.0, start - time.monotonic()))
        turns = refusals = 0
        while time.monotonic() < start + seconds:
            try:
                self.increment_exclusive(path)
                turns += 1
            except BlockingIOError:
                refusals += 1
                time.sleep(pause)
        return [turns, refusals]

    def locked_turns(self, paths, start, seconds, pause, tag):
        """Turn after turn, from the monotonic clock's `start` for
        `seconds`: each turn an "exclusive" open of each of `paths` in
        order, a counter (a path ending ".count") incremented as
        `increment_exclusive` does, any other file given the line "`tag`
        <turn>" at its end; an open refused with BlockingIOError tried again
        after `pause` seconds. Answers {"turns", "refused", "longest": the
        most seconds one open waited from its first try to its grant}."""
        time.sleep(max(0.0, start - time.monotonic()))
        turns = refused = 0
        longest = 0.0
        while time.monotonic() < start + seconds:
            for path in paths:
                first_try = time.monotonic()
                while True:
                    try:
                        if path.endswith(".count"):
                            self.increment_exclusive(path)
                        else:
                            self.append_exclusive(path, f"{tag} {turns}\n".encode())
                        break
                    except BlockingIOError:
                        refused += 1
                        time.sleep(pause)
                longest = max(longest, time.monotonic() - first_try)
            turns += 1
        return {"turns": turns, "refused": refused, "longest": longest}

    # The operations of the history tests (module_histories.py), each one
    # round trip, timed on the monotonic clock that every process of the
    # machine reads: "start" before the call that takes the lock, "granted"
    # once it returned, "releasing" before the call that lets it go, "end"
    # once the last call returned. A call that raised ends the operation
    # with its "error" and "errno" (the times it got to kept); a lock
    # refused at once answers "refused", nothing done. `lock` None takes no
    # lock (the tests' control).
    def history_operation(self, kind, path, lock, *arguments):
        record = {"start": None, "granted": None, "releasing": None, "end": None}
        handle = None
        try:
            record["start"] = time.monotonic()
            if kind == "range":
                handle = self.fs.open(path, "r+")
                self._history_range(handle, lock, record, *arguments)
            else:
                try:
                    handle = self.fs.open(path, "r" if kind == "read" else "r+", lock or "")
                except Exception as error:  # only a refusal is answered so
                    if "Locking exception" in str(error):
                        return {"refused": True}
                    raise
                record["granted"] = time.monotonic()
                content = self.fs.read(handle)
                if kind == "increment":
                    record["value"] = int(content.decode() or "0")
                    self.fs.set_end_of_file_by_handle(handle, 0)
                    self.fs.write(handle, str(record["value"] + 1).encode(), 0)
                else:
                    record["read"] = content
                    if kind == "append":
                        self.fs.write(handle, arguments[0], len(content))
                record["releasing"] = time.monotonic()
            closing, handle = handle, None
            self.fs.close(closing)
            record["end"] = time.monotonic()
            self._returned("close", record)
        except Exception as error:  # the outcome is the answer
            self._failed(record, error)
            if handle is not None:
                try:
                    self.fs.close(handle)
                except Exception:  # the first failure is the one told
                    pass
        return record

    def history_round(self, handle, lock, *arguments):
        """One round of a byte-range writer that keeps `handle` open across
        its rounds, as programs use byte-range locks (`_history_range`): it
        ends once the unlock returned, which acknowledges what it wrote."""
        record = {"start": time.monotonic(), "granted": None, "releasing": None, "end": None}
        try:
            self._history_range(handle, lock, record, *arguments)
        except Exception as error:  # the outcome is the answer
            self._failed(record, error)
        return record

    def _history_range(self, handle, lock, record, size, stride, first, count, slots, name):
        """Under a lock of slots `first`..`first + count - 1` (each `size`
        bytes, one every `stride`), reads them, fills `slots` of them with
        this operation's pattern (its `name` and the slot's number), reads
        them again and unlocks."""
        from histories import slot_pattern

        offset, length = first * stride, (count - 1) * stride + size
        if lock is not None:
            self.fs.lock_byte_range(handle, offset, length, lock)
        record["granted"] = time.monotonic()

        def read_slots():
            return {str(slot): self.fs.read(handle, size, slot * stride) for slot in range(first, first + count)}

        record["before"] = read_slots()
        record["writes"] = {}
        for slot in slots:
            pattern = slot_pattern(name, slot, size)
            self.fs.write(handle, pattern, slot * stride)
            record["writes"][str(slot)] = pattern
        record["after"] = read_slots()
        record["releasing"] = time.monotonic()
        if lock is not None:
            self.fs.unlock_byte_range(handle, offset, length)
        # The end of a round; an operation that closes the handle after it
        # ends at the close.
        record["end"] = time.monotonic()
        self._returned("unlock", record)

    def history_make(self, kind, path, data, source=None, synced=False):
        """Makes the new name `path` as `make_name` does, `source` written
        with `data` first for a move; "made" is when the make's own call
        returned, and with `synced` "synced" when a `sync_all` after it
        returned (the make at the hub, its barrier passed); a failure of that
        sync alone ("unsure") may be another change's news. The rest as
        above."""
        record = {"start": None, "made": None, "end": None}
        try:
            if source is not None:
                self.write_file(source, data)
            record["start"] = time.monotonic()

            def made(call):
                record["made"] = time.monotonic()
                self._returned(call, record)

            self.make_name(kind, path, data, source, made)
            record["end"] = time.monotonic()
        except Exception as error:  # the outcome is the answer
            self._failed(record, error)
            return record
        if synced:
            try:
                self.fs.sync_all()
                record["synced"] = record["end"] = time.monotonic()
            except Exception as error:  # the sync tells what a loss dropped
                record["unsure"] = f"{type(error).__name__}: {error}"
        return record

    def history_pair(self, first, second, lock):
        """Increments two counters at once, as `history_operation` does one:
        both opened under `lock` ("exclusive"; None in the control), in this
        order, both read, each cut to nothing and written back one higher,
        then `second` closed and `first` after it. Answers one record per
        file ([first's, second's]), each granted once both opens returned and
        ended at its own close."""
        records = [{"start": None, "granted": None, "releasing": None, "end": None} for _ in range(2)]
        handles = [None, None]
        try:
            for record in records:
                record["start"] = time.monotonic()
            for index, path in enumerate((first, second)):
                try:
                    handles[index] = self.fs.open(path, "r+", lock or "")
                except Exception as error:  # only a refusal is answered so
                    if "Locking exception" in str(error):
                        for handle in handles:
                            if handle is not None:
                                self.fs.close(handle)
                        return {"refused": True}
                    raise
            granted = time.monotonic()
            for index, record in enumerate(records):
                record["granted"] = granted
                record["value"] = int(self.fs.read(handles[index]).decode() or "0")
            for index, record in enumerate(records):
                self.fs.set_end_of_file_by_handle(handles[index], 0)
                self.fs.write(handles[index], str(record["value"] + 1).encode(), 0)
            for index in (1, 0):
                records[index]["releasing"] = time.monotonic()
                closing, handles[index] = handles[index], None
                self.fs.close(closing)
                records[index]["end"] = time.monotonic()
                self._returned("close", records[index])
        except Exception as error:  # the outcome is the answer
            for index, record in enumerate(records):
                if record["end"] is None:
                    self._failed(record, error)
            for handle in handles:
                if handle is not None:
                    try:
                        self.fs.close(handle)
                    except Exception:  # the first failure is the one told
                        pass
        return {"pair": records}

    def history_delete(self, path, lock):
        """Deletes `path` under its `lock` ("exclusive"; None in the control),
        as a program that holds a file and removes it does: open, delete,
        close, the close its barrier. "deleted" is when the delete returned;
        a file that is not there is "absent"."""
        record = {"start": time.monotonic(), "granted": None, "deleted": None, "releasing": None, "end": None}
        handle = None
        try:
            try:
                handle = self.fs.open(path, "r+", lock or "")
            except FileNotFoundError:
                record["absent"] = True
                record["end"] = time.monotonic()
                return record
            except IsADirectoryError:
                record["absent"] = True
                record["end"] = time.monotonic()
                return record
            except Exception as error:  # only a refusal is answered so
                if "Locking exception" in str(error):
                    return {"refused": True}
                raise
            record["granted"] = time.monotonic()
            self.fs.delete(path)
            record["deleted"] = record["releasing"] = time.monotonic()
            closing, handle = handle, None
            self.fs.close(closing)
            record["end"] = time.monotonic()
            self._returned("close", record)
        except Exception as error:  # the outcome is the answer
            self._failed(record, error)
            if handle is not None:
                try:
                    self.fs.close(handle)
                except Exception:  # the first failure is the one told
                    pass
        return record

    def history_names(self, directory):
        """[name, whether a directory, content] of each entry of
        `directory`: a file's bytes, or those of a directory's file
        "inside" (None where it has none)."""
        entries = []
        for entry in self.fs.read_dir(directory):
            path = f"{directory}/{entry['name']}"
            if entry["is_dir"]:
                inside = path + "/inside"
                content = self.read_file(inside) if self.fs.file_exists(inside) else None
            else:
                content = self.read_file(path)
            entries.append([entry["name"], bool(entry["is_dir"]), content])
        return sorted(entries)

    @staticmethod
    def _failed(record, error):
        record.update(error=f"{type(error).__name__}: {error}", errno=getattr(error, "errno", None),
                      failed=time.monotonic())

    # The nemesis's stop right after a call returns: `stopping_after` runs
    # one history operation during which the process stops itself (SIGSTOP)
    # as soon as the operation's first call `call` ("close", "unlock",
    # "create") has returned, before anything else of the daemon runs on its
    # own (its background synchronisation is a second away); it tells the
    # nemesis at the datagram socket `desk` first, which wakes it. The
    # record's "stopped" is when the call returned.
    def stopping_after(self, call, desk, method, *args):
        self.stop_after = (call, desk)
        try:
            return getattr(self, method)(*args)
        finally:
            self.stop_after = None

    def _returned(self, call, record):
        stop = self.stop_after
        if stop is None or stop[0] != call:
            return
        self.stop_after = None
        stopped = time.monotonic()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notice:
                notice.sendto(json.dumps({"pid": os.getpid(), "stopped": stopped}).encode(), stop[1])
        except OSError:
            return  # nobody would wake it: the history is over
        record["stopped"] = stopped
        os.kill(os.getpid(), signal.SIGSTOP)

    def read_locked(self, path, span=None):
        """The file's bytes, read through an open with a "shared" lock, or,
        with `span`, under a shared byte-range lock of its first `span`
        bytes (which the lock of an open does not wait for)."""
        if span is None:
            handle = self.fs.open(path, "r", "shared")
        else:
            handle = self.fs.open(path, "r")
        try:
            if span is None:
                return self.fs.read(handle)
            assert self.fs.lock_byte_range(handle, 0, span, "shared")
            try:
                return self.fs.read(handle)
            finally:
                self.fs.unlock_byte_range(handle, 0, span)
        finally:
            self.fs.close(handle)

    def make_name(self, kind, path, data, source=None, made=None):
        """Makes the new name `path` one way a program does, in one round
        trip: "create" and "open_w" write `data` into the file they make,
        "create_dir" writes it into a file "inside" of the new directory,
        "move" moves `source` onto the name. `made`, given, is called with
        the make's own call ("create", "open", "create_dir", "move") as soon
        as it returned."""
        made = made or (lambda call: None)
        if kind == "move":
            self.fs.move(source, path)
            made("move")
            return
        if kind == "create_dir":
            self.fs.create_dir(path)
            made("create_dir")
            self.write_file(path + "/inside", data)
            return
        handle = self.fs.create(path) if kind == "create" else self.fs.open(path, "w")
        made("create" if kind == "create" else "open")
        try:
            self.fs.write(handle, data, 0)
        finally:
            self.fs.close(handle)

    def run_task(self, task, result, check, data):
        """A worker's turn at a task under an "exclusive" open of the task
        file, which the worker that runs the task marks "done" before its
        close; the task's output is the file `result`. The worker finds the
        task done by the mark ("mark"), by its create of the result meeting
        the file ("create"), or by the result listed after a `sync_all`
        ("sync"); else it writes `data` into the result. Answers whether this
        turn ran the task."""
        handle = self.fs.open(task, "r+", "exclusive")
        try:
            if check == "mark" and self.fs.read(handle):
                return False
            if check == "sync":
                self.fs.sync_all()
                if self.fs.file_exists(result):
                    return False
            try:
                made = self.fs.create(result)
            except FileExistsError:
                if check == "create":
                    return False
                raise
            try:
                self.fs.write(made, data, 0)
            finally:
                self.fs.close(made)
            self.fs.write(handle, b"done", 0)
            return True
        finally:
            self.fs.close(handle)

    def finish_task(self, handle, result, data):
        """The end of a task run under the open `handle` of its task file
        (`run_task`): its output into the new file `result`, then the mark
        and the close."""
        try:
            made = self.fs.create(result)
            try:
                self.fs.write(made, data, 0)
            finally:
                self.fs.close(made)
            self.fs.write(handle, b"done", 0)
        finally:
            self.fs.close(handle)

    def make_files(self, directory, count, data):
        """The directory with `count` files f0, f1, ... holding `data` (empty:
        created and closed, nothing written), made in one round trip."""
        self.fs.create_dir(directory)
        for number in range(count):
            if data:
                self.write_file(f"{directory}/f{number}", data)
            else:
                self.fs.close(self.fs.create(f"{directory}/f{number}"))

    def make_and_delete_files(self, directory, count):
        """`count` files made in the directory (created and closed) and
        deleted again, one after the other, in one round trip."""
        for number in range(count):
            path = f"{directory}/g{number}"
            self.fs.close(self.fs.create(path))
            self.fs.delete(path)

    def link_http_file(self, path, url, size):
        """An HTTP link file at `path`, made through the daemon's connect
        API; the size spares the look-up of the URL."""
        self.daemon.get_connect().link_http_file(path, url, size)

    def names(self, path):
        return sorted(entry["name"] for entry in self.fs.read_dir(path))

    def tree(self, path="/"):
        """Every path below `path`, directories with a trailing slash."""
        found = []
        for entry in self.fs.read_dir(path):
            child = path.rstrip("/") + "/" + entry["name"]
            if entry["is_dir"]:
                found.append(child + "/")
                found.extend(self.tree(child))
            else:
                found.append(child)
        return sorted(found)

    def spawned_descriptors(self):
        """What a child process started now inherits, as it lists its own
        descriptors (the targets of those above standard error), and the
        TCP connections this process holds meanwhile (local and remote
        port of each), so that a test sees what the child could have got."""
        # Nothing is closed for the child: it gets whatever is inheritable.
        listing = subprocess.run(["/bin/ls", "-l", "/proc/self/fd"], close_fds=False, stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
        inherited = []
        for line in listing.splitlines():
            if " -> " not in line:
                continue
            left, target = line.split(" -> ", 1)
            if int(left.split()[-1]) > 2 and not target.startswith("/proc/"):
                inherited.append(target)
        return {"inherited": inherited, "connections": tcp_connections()}

    def stop(self):
        if self.daemon.is_running():
            self.daemon.stop()

    # The termination signal (SIGTERM, which the daemon's REST route
    # app/exit sends its own process), handled as a program handles it:
    # "note" notes that it came and goes on, "exit" ends the program with
    # status 7 wherever it stands, every object of the module still alive.
    def catch_termination(self, how):
        self.terminated = False

        def handle(number, frame):
            if how == "exit":
                sys.exit(7)
            self.terminated = True

        signal.signal(signal.SIGTERM, handle)

    def was_terminated(self):
        return self.terminated

    # A program that takes its termination as an event: SIGTERM blocked in
    # its main thread, then awaited there (sigtimedwait); the signal number
    # taken, or None when none came within `seconds`.
    def block_termination(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})

    def await_termination(self, seconds):
        taken = signal.sigtimedwait({signal.SIGTERM}, seconds)
        return None if taken is None else taken.si_signo

    # The threads of this process that take `signals` (numbers) when the
    # kernel hands a signal sent to the process to one of its threads:
    # every thread but the program's own (its main thread and those of its
    # threading module), each as its thread id and the mask /proc shows.
    def foreign_threads_taking(self, signals):
        own = {threading.main_thread().native_id} | {thread.native_id for thread in threading.enumerate()}
        taking = []
        for tid in os.listdir("/proc/self/task"):
            if int(tid) in own:
                continue
            try:
                with open(f"/proc/self/task/{tid}/status") as status:
                    blocked = next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
            except (FileNotFoundError, ProcessLookupError):
                continue  # it ended meanwhile
            if any(not blocked & (1 << (number - 1)) for number in signals):
                taking.append((int(tid), f"{blocked:x}"))
        return taking

    # The link's Connect object, kept as a program keeps it, and a call on it.
    def keep_connect(self):
        self.connect = self.daemon.get_connect()

    def connect_call(self, method, *args):
        return getattr(self.connect, method)(*args)

    # A call of the file system on a thread of the program's own, while its
    # main thread goes on: the test ends the link under it.
    def call_in_thread(self, method, *args):
        fs = self.fs
        self.threaded = {}

        def run():
            try:
                self.threaded["ok"] = encode(getattr(fs, method)(*args))
            except BaseException as error:  # every failure crosses to the test
                self.threaded["error"] = type(error).__name__
                self.threaded["message"] = str(error)

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def thread_outcome(self, deadline):
        """The threaded call's result or failure; "running" while it has not
        ended within `deadline` seconds."""
        self.thread.join(deadline)
        return "running" if self.thread.is_alive() else self.threaded


    # Threads of the program calling the module in a loop, each call on
    # whichever link is current, while a test takes the link away and back
    # under them: get_connect (which reads the link's settings from its
    # actors), get_status, and read_dir and open on the FileSystem object.
    CALLER_KINDS = ("get_connect", "get_status", "read_dir", "open")

    def start_callers(self, count):
        self.calling = True
        self.call_outcomes = collections.Counter()
        self.slowest_call = 0.0
        self.calls_answered = threading.Condition()

        def call(kind):
            if kind == "get_connect":
                self.daemon.get_connect()
            elif kind == "get_status":
                self.daemon.get_status()
            else:
                fs = self.fs
                if fs is None:
                    return "no FileSystem object"
                if kind == "read_dir":
                    fs.read_dir("/")
                else:
                    fs.close(fs.open("/kept", "r"))
            return "ok"

        def run(first):
            for number in itertools.count(first):
                if not self.calling:
                    return
                kind = self.CALLER_KINDS[number % len(self.CALLER_KINDS)]
                began = time.monotonic()
                try:
                    outcome = call(kind)
                except Exception as error:  # the outcome is the answer
                    outcome = f"{type(error).__name__}: {error}"
                took = time.monotonic() - began
                with self.calls_answered:
                    self.call_outcomes[f"{kind}: {outcome}"] += 1
                    self.slowest_call = max(self.slowest_call, took)
                    self.calls_answered.notify_all()

        self.callers = [threading.Thread(target=run, args=(number,)) for number in range(count)]
        for caller in self.callers:
            caller.start()

    def await_answers(self, count, deadline):
        """Waits until every kind of call has answered `count` more times,
        so that the link goes while calls of every kind run on it; False at
        the deadline."""

        def answered():
            return [self.call_outcomes[f"{kind}: ok"] for kind in self.CALLER_KINDS]

        with self.calls_answered:
            before = answered()
            return self.calls_answered.wait_for(
                lambda: all(now >= then + count for now, then in zip(answered(), before)), deadline)

    def stop_callers(self):
        """{"outcomes": {"kind: outcome": count}, "slowest": seconds}."""
        self.calling = False
        for caller in self.callers:
            caller.join()
        return {"outcomes": dict(self.call_outcomes), "slowest": self.slowest_call}

    def relink(self, workspace_id, kelsum_name):
        """The program's own unlink, when it holds the link, and a new link."""
        if self.daemon.is_linked():
            self.unlink()
        self.link(workspace_id, kelsum_name)


def tcp_connections():
    """[local port, remote port] of each established TCP connection whose
    socket this process holds."""
    sockets = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    connections = []
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                # State 01: established.
                if fields[3] == "01" and fields[9] in sockets:
                    connections.append([int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)])
    return connections


def answer(stream, payload):
    stream.write(json.dumps(payload) + "\n")
    stream.flush()


def main():
    settings = json.loads(sys.argv[1])
    token = sys.argv[2]
    # Ctrl-C raises KeyboardInterrupt here as in a program run from a
    # terminal, also when the tests were started with SIGINT ignored (a
    # shell's background job): Python leaves an ignored SIGINT ignored, and
    # the tests of interrupted calls would see the calls run to their end.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Where every thread of the program stands, on the test's demand (a
    # program that does not end when it should).
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    out = sys.stdout
    # Whatever the module or the daemon prints must not mix with the answers.
    sys.stdout = sys.stderr
    worker = Worker(settings, token)
    answer(out, {"ready": True})
    for line in sys.stdin:
        request = json.loads(line)
        try:
            method = getattr(worker.target(request["target"]), request["method"])
            reply = {"ok": encode(method(*[decode(arg) for arg in request.get("args", [])]))}
        except SystemExit:
            # The program's own end (a handler's sys.exit), wherever the
            # signal found it: as in any program, not a failure of the call.
            raise
        except BaseException as error:  # every other failure crosses to the test
            reply = {"error": type(error).__name__, "message": str(error), "errno": getattr(error, "errno", None),
                     "filename": getattr(error, "filename", None), "trace": traceback.format_exc()}
        # Outside the call's handlers: a signal whose handler ends the
        # program may come once the test has read the answer (the REST exit
        # right after the call that set the handler).
        answer(out, reply)
        if worker.signal_after_answer is not None:
            number, worker.signal_after_answer = worker.signal_after_answer, None
            os.kill(os.getpid(), number)
        if request.get("method") == "stop" and request.get("target") == "worker":
            break


if __name__ == "__main__":
    main()
