"""Long runs as a user lives them: Ctrl-C ends a fit and leaves the estimator unfitted,
other Python threads run while the engine works, and the log goes to the logger
"lomvar_ml", never to standard output."""

import _thread
import logging
import threading
import time

import numpy as np
import pytest

import lomvar_ml.estimator
from lomvar_ml import RepresentativeKCenter, _native
from lomvar_ml._logging import ProgressBar

RNG = np.random.default_rng(11)
LARGE_X = RNG.normal(size=(200_000, 4))
LARGE_GROUPS = RNG.integers(0, 3, size=len(LARGE_X))


def large_model():
    return RepresentativeKCenter(
        30, privacy_bound=2000, rep_intervals=[(5, 15)] * 3, n_jobs=2, verbose=1
    )


class InterruptAtPhase2(ProgressBar):
    """Sends a SIGINT-like interrupt from a timer thread as phase 2 starts.

    The progress step is delivered on the calling thread while the engine goes on working;
    waiting here until the timer has fired makes sure that the interrupt is pending before
    the fit can return, however fast the engine or busy the machine is."""

    fired: list[float] = []

    def callback(self, step, steps, name):
        super().callback(step, steps, name)
        if name == "phase 2" and not self.fired:
            self.fired.append(time.perf_counter())
            timer = threading.Timer(0.01, _thread.interrupt_main)
            timer.start()
            timer.join()


def test_ctrl_c_ends_a_large_fit_and_leaves_it_unfitted(monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="lomvar_ml")
    monkeypatch.setattr(lomvar_ml.estimator, "ProgressBar", InterruptAtPhase2)
    InterruptAtPhase2.fired.clear()
    model = large_model()
    with pytest.raises(KeyboardInterrupt):
        model.fit(LARGE_X, sensitive_features=LARGE_GROUPS)
    assert InterruptAtPhase2.fired, "the fit must have reached phase 2"
    assert not [name for name in vars(model) if name.endswith("_")]
    # The interpreter and the engine are usable at once.
    small = RepresentativeKCenter(3, privacy_bound=5).fit(LARGE_X[:100])
    assert small.n_centers_ >= 1


def test_other_threads_run_while_the_engine_solves():
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.002)

    model = large_model().set_params(verbose=0)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.perf_counter()
        model.fit(LARGE_X, sensitive_features=LARGE_GROUPS)
        end = start + model.running_time_
    finally:
        done.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    # The ticker wakes every few milliseconds unless the solve holds the interpreter lock
    # (then it would wake about once, at the end).
    assert len(during) >= max(5, 0.1 * model.running_time_ / 0.002)


def small_fit(verbose):
    X = RNG.normal(size=(500, 2))
    return RepresentativeKCenter(4, privacy_bound=10, verbose=verbose).fit(X)


@pytest.mark.parametrize("verbose", [0, 1, 2])
def test_nothing_reaches_standard_output(verbose, capfd):
    small_fit(verbose)
    captured = capfd.readouterr()
    assert captured.out == ""
    # With verbose > 0 the progress bar (tqdm, in the test extras) names the steps.
    assert ("lomvar_ml: rerun" in captured.err) == (verbose > 0)


def test_verbose_fit_logs_the_engine_log_without_color_codes(caplog):
    caplog.set_level(logging.DEBUG, logger="lomvar_ml")
    small_fit(1)
    records = [r for r in caplog.records if r.name == "lomvar_ml"]
    info = [r.getMessage() for r in records if r.levelno == logging.INFO]
    assert info and not any("\x1b" in line or "\n" in line for line in info)
    steps = [r.getMessage() for r in records if r.levelno == logging.DEBUG]
    assert "step 1 of 6: phase 1" in steps and "step 6 of 6: rerun" in steps


def test_quiet_fit_logs_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger="lomvar_ml")
    small_fit(0)
    assert [r for r in caplog.records if r.name == "lomvar_ml"] == []


def test_verbose_fit_without_logging_configured_shows_on_standard_error(capfd):
    logger = logging.getLogger("lomvar_ml")
    root = logging.getLogger()
    saved = root.handlers[:]
    root.handlers.clear()
    try:
        assert not logger.hasHandlers()
        small_fit(1)
    finally:
        root.handlers[:] = saved
    captured = capfd.readouterr()
    assert captured.out == "" and "phase" in captured.err.lower()
    assert not logger.handlers and logger.level == logging.NOTSET


def test_a_failing_log_callable_ends_the_solve_with_its_exception():
    X = RNG.normal(size=(300, 2)).astype(np.float32)
    space = _native.Space(X, np.zeros(300, dtype=np.int64))

    def broken(text):
        raise LookupError("log receiver failed")

    with pytest.raises(LookupError, match="log receiver failed"):
        _native.solve(space, 3, 5, [], thread_count=2, verbose=1, log=broken)
