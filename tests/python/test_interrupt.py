"""Ctrl-C during a long computation, and what other threads see meanwhile.

The solving members run without the interpreter lock: a KeyboardInterrupt (from
_thread.interrupt_main or a real SIGINT, sent by a timer thread) ends the call within half
a second, stores no result and leaves no thread of the run behind; other Python threads run
during the computation, and one touching the same model is refused instead of racing."""

import _thread
import os
import signal
import threading
import time

import numpy as np
import pytest

import lomvar
from lomvar_test_support import blobs, clustering_missing_type

N = 1_000_000
K = 20
INTERRUPTS = {
    "interrupt_main": _thread.interrupt_main,
    "SIGINT": lambda: os.kill(os.getpid(), signal.SIGINT),
}


@pytest.fixture(scope="module")
def large():
    rng = np.random.default_rng(11)
    return rng.normal(size=(N, 5)).astype(np.float32), rng.integers(0, 3, size=N)


def os_threads():
    """Threads of the process as the system counts them (the engine's workers included)."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def os_threads_settled(expected, wait=2.0):
    """os_threads() once it is `expected`, or after `wait` seconds: a thread that has been
    joined can still be counted by the system for a moment after it ended (it is removed
    from the count only after the join returned), which a loaded machine makes visible. A
    worker that is never joined stays counted and still fails the comparison."""
    deadline = time.monotonic() + wait
    while (count := os_threads()) != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return count


def call_interrupted(call, interrupt, delay=0.05):
    """Runs `call` while a timer thread interrupts it after `delay` seconds; returns the
    seconds from the interrupt to the KeyboardInterrupt. The calls run on two threads so
    that they last well beyond the delay; an interrupt that arrives after the call has
    ended is caught here, so that it never ends the test session."""
    fired = []

    def fire():
        fired.append(time.monotonic())
        INTERRUPTS[interrupt]()

    timer = threading.Timer(delay, fire)
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        arrived = time.monotonic()
        timer.join()
        return arrived - fired[0]
    try:  # the interrupt is still to come: let it arrive here, not in the next test
        timer.join()
        time.sleep(2)
    except KeyboardInterrupt:
        pass
    pytest.fail("the call ended before the interrupt arrived")


@pytest.mark.parametrize("interrupt", INTERRUPTS)
@pytest.mark.parametrize("member", ["fit", "compute_clustering", "private_assignment_by_centers"])
def test_an_interrupt_ends_a_large_call_promptly_and_stores_nothing(large, member, interrupt):
    data, colors = large
    model = lomvar.Lomvar(K, N // (4 * K), [(5, 8)] * 3)
    calls = {
        "fit": lambda: model.fit(data, colors, verbose=0, thread_count=2),
        "compute_clustering": lambda: model.compute_clustering(verbose=0, thread_count=2),
        "private_assignment_by_centers": lambda: model.private_assignment_by_centers(
            list(range(0, N, N // K)), thread_count=2),
    }
    if member != "fit":
        model.insert(data, colors)
    threads = os_threads()
    latency = call_interrupted(calls[member], interrupt)
    assert latency < 0.5
    assert os_threads_settled(threads) == threads  # every worker joined
    with pytest.raises(clustering_missing_type()):
        model.centers
    assert len(model.colors) == N


def test_a_model_after_an_interrupt_is_as_after_a_failed_call_and_works(large):
    data, colors = large
    model = lomvar.Lomvar(K, N // (4 * K), [(5, 8)] * 3)
    small_data, small_colors = blobs(20)
    call_interrupted(lambda: model.fit(data, colors, verbose=0, thread_count=2), "interrupt_main")
    # As after a failing fit: the new points, no result; the problem statement kept.
    with pytest.raises(clustering_missing_type()):
        model.radius
    assert (model.k, model.privacy_bound, model.rep_intervals) == (K, N // (4 * K), [(5, 8)] * 3)
    model.set_problem_parameters(3, 5, [(1, 1), (1, 1), (1, 1)])
    model.fit(small_data, small_colors, verbose=0)
    fresh = lomvar.Lomvar(3, 5, [(1, 1), (1, 1), (1, 1)])
    fresh.fit(small_data, small_colors, verbose=0)
    assert (model.centers, model.assignment, model.radius) == (
        fresh.centers, fresh.assignment, fresh.radius)


def test_other_threads_run_during_a_fit_and_are_refused_the_same_model(large):
    data, colors = large
    n = 200_000
    model = lomvar.Lomvar(K, n // (4 * K), [(5, 8)] * 3)
    errors, reads = [], []
    fitting = threading.Thread(target=lambda: model.fit(data[:n], colors[:n], verbose=0))
    fitting.start()
    while fitting.is_alive():
        try:
            reads.append(model.k)
        except RuntimeError as error:
            errors.append(str(error))
        time.sleep(0.001)
    fitting.join()
    # This thread ran while the fit held the model: it was refused, not blocked.
    assert errors and set(errors) == {"Already mutably borrowed"}
    assert model.number_of_centers == K


def test_saving_to_a_fifo_without_reader_waits_without_the_lock_and_ends_on_ctrl_c(tmp_path):
    model = lomvar.Lomvar(3, 5, [(1, 1), (1, 1), (1, 1)])
    model.fit(*blobs(20), verbose=0)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)])
    ticker.start()
    # A real signal to this thread: the waiting open() is interrupted as Python's own would be.
    main = threading.get_ident()
    timer = threading.Timer(0.4, lambda: signal.pthread_kill(main, signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        model.save_clustering_to_file(str(fifo))
    assert time.monotonic() - started < 0.9
    timer.join()
    ticker.join()
    assert len(ticks) == 20  # the other thread ran while the save waited
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo"]
    assert model.number_of_centers == 3
