"""Histories of three daemons in processes of their own on one hub-backed
kelsum (module_histories.py): appends and a counter under "exclusive" opens,
reads under "shared" ones, byte-range writers, and a nemesis that kills a
daemon and starts it again or stops one past the hub's collector's wait.
Checked at the end (histories.py): every acknowledged append is in the log
once, the counter counts every acknowledged increment, every read holds
what was acknowledged before it, every slot a range holder reads is its own
or the last acknowledged writer's, and no two holders that exclude each
other held at once. A control without the locks must fail the checker.

Here one short history runs (CI_SECONDS of operations, one stop and a kill
or two) with a seed of its own, which a failure prints. `./dev
module-histories SECONDS SEED` runs histories of up to HISTORY_SECONDS each,
seed after seed from SEED, until SECONDS have passed or one fails
(ORVIK_MODULE_HISTORY_SECONDS, ORVIK_MODULE_HISTORY_SEED)."""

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
                                     hub_options=module_histories.HUB_OPTIONS, trust_in_process=False) as running:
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


@pytest.mark.xfail(strict=True, raises=histories.HistoryFault,
                   reason="the control: without locks the daemons' changes overwrite each other")
def test_without_the_locks_the_checker_finds_lost_changes(three_daemons):
    seed = int(FIRST_SEED or "1")
    history, summary = module_histories.run_history(three_daemons, seed, CONTROL_SECONDS, locked=False,
                                                    nemesis=False)
    report(seed, summary)
    histories.assert_sound(history, seed)
