"""Histories of three daemons in processes of their own on one hub-backed
kelsum (module_histories.py): appends and a counter under "exclusive" opens,
reads under "shared" ones, byte-range writers that open the file for each
round or keep one handle open across many, makes of names of a small pool in
one directory, and a nemesis that kills a daemon and starts it again or
stops one past the hub's collector's wait, at any moment or right after a
close, an unlock or a create returned. Checked at the end (histories.py):
every acknowledged append is in the log once, the counter counts every
acknowledged increment, every read holds what was acknowledged before it,
every slot a range holder reads is its own or the last acknowledged
writer's, no two holders that exclude each other held at once, and each
name is made once and stands once. Controls without the locks must fail
the checker: the daemons' changes without file locks, and makes apart from
the hub, without the directory's lock.

Here one short history runs (CI_SECONDS of operations, one stop and a kill
or two) with a seed of its own, which a failure prints. `./dev
module-histories SECONDS SEED` runs histories of up to HISTORY_SECONDS each,
seed after seed from SEED, until SECONDS have passed or one fails
(ORVIK_MODULE_HISTORY_SECONDS, ORVIK_MODULE_HISTORY_SEED)."""

import collections
import os
import random
import time

import pytest

import histories
import kelsum_peers
import module_histories
from conftest import _daemons_on

CI_SECONDS = 25
HISTORY_SECONDS = 60
CONTROL_SECONDS = 10
LONG_SECONDS = float(os.environ.get("ORVIK_MODULE_HISTORY_SECONDS", "0"))
FIRST_SEED = os.environ.get("ORVIK_MODULE_HISTORY_SEED")


@pytest.fixture(scope="module")
def history_peers(tmp_path_factory):
    programs = kelsum_peers.Programs.from_environment()
    with kelsum_peers.running_kelsum(tmp_path_factory.mktemp("peers-histories"), programs,
                                     hub_collectors=module_histories.COLLECTORS,
                                     hub_options=module_histories.HUB_OPTIONS, cuttable_hub=True,
                                     trust_in_process=False) as running:
        yield running


@pytest.fixture
def three_daemons(tmp_path, history_peers):
    with _daemons_on(tmp_path, history_peers) as make:
        yield [make(name, history_peers.token) for name in "abc"]


def report(seed, summary):
    print(f"module history seed {seed}: {summary}", flush=True)


def test_histories_keep_what_the_locks_protect(three_daemons):
    if not LONG_SECONDS:
        seed = int(FIRST_SEED) if FIRST_SEED else random.SystemRandom().randrange(1, 1 << 31)
        history, summary = module_histories.run_history(three_daemons, seed, CI_SECONDS)
        report(seed, summary)
        histories.assert_sound(history, seed)
        return
    seed = int(FIRST_SEED or "1")
    end = time.monotonic() + LONG_SECONDS
    while time.monotonic() < end:
        seconds = min(HISTORY_SECONDS, max(CI_SECONDS, end - time.monotonic()))
        print(f"module history seed {seed}: {seconds:.0f} s", flush=True)
        history, summary = module_histories.run_history(three_daemons, seed, seconds)
        report(seed, summary)
        histories.assert_sound(history, seed)
        seed += 1


def workloads_at_fault(history):
    """The workloads whose operations the checker's faults name first: an
    operation's kind, "range kept" for the rounds of kept handles."""
    ops = {entry["id"]: entry for entry in history if entry.get("id")}
    found = collections.Counter()
    for fault in histories.check(history):
        op = ops.get(fault.ids[0]) if fault.ids else None
        if op is not None:
            found[op["kind"] + (" kept" if op.get("kept") else "")] += 1
    return found


def test_without_the_locks_the_checker_finds_lost_changes(three_daemons):
    # The control: without locks the daemons' changes overwrite each other,
    # also those of writers that keep their handle open.
    seed = int(FIRST_SEED or "1")
    history, summary = module_histories.run_history(three_daemons, seed, CONTROL_SECONDS, locked=False,
                                                    nemesis=False)
    report(seed, summary)
    found = workloads_at_fault(history)
    print(f"module history seed {seed} without the locks: faults by workload {dict(found)}", flush=True)
    assert found["range kept"], f"no fault of the kept handles' rounds without their locks: {dict(found)}"
    assert set(found) & {"append", "increment", "read", "range"}, f"no fault without the locks: {dict(found)}"


def test_makes_apart_from_the_hub_make_one_name_twice(three_daemons, history_peers):
    # The control of the makes: cut off from the hub, a make is made apart,
    # without the directory's lock, and two daemons' makes of one name both
    # succeed.
    seed = int(FIRST_SEED or "1")
    history, summary = module_histories.run_history(three_daemons, seed, CONTROL_SECONDS, locked=False,
                                                    nemesis=False, kinds={"make": 1},
                                                    apart=history_peers.hub_link)
    report(seed, summary)
    rules = collections.Counter(fault.rule for fault in histories.check(history))
    print(f"module history seed {seed} apart from the hub: faults {dict(rules)}", flush=True)
    assert rules["name made twice"], f"no name made twice apart from the hub: {dict(rules)}"
