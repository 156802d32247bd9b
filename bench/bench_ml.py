"""The front end lomvar_ml against the module lomvar on the same data, side by side.

Per size n (d = 5, 30 Gaussian blobs, three groups 5:3:2 with intervals [5, 9], [4, 8],
[3, 6], k = 20, L = n / (4k)):
- fit: wall time of `lomvar.Lomvar.fit` (float64 input) and of
  `RepresentativeKCenter.fit`, each with the engine's own running time; the difference
  is what the front end adds (validation, labels, centring, the float64 radius);
- result access: one read of `Lomvar.cluster_labels` (a new list each time) against one
  read of `labels_` (an ndarray);
- Ctrl-C: the time from a signal (an interval timer, at a random moment of the fit) to
  the KeyboardInterrupt, median and maximum over several fits (a module that holds the
  interpreter lock for its whole fit raises only after the fit has ended);
- other threads: wake-ups of a Python thread sleeping 2 ms during the solve.

    python bench/bench_ml.py                  # n = 100,000 and 1,000,000
    python bench/bench_ml.py 200000 --threads 4 --interrupts 10
"""

import argparse
import signal
import statistics
import threading
import time

import numpy as np

import lomvar
from lomvar_ml import RepresentativeKCenter

D = 5
K = 20
REP_INTERVALS = [(5, 9), (4, 8), (3, 6)]


def data(n):
    rng = np.random.default_rng(n)
    blob_centers = rng.uniform(-50.0, 50.0, size=(30, D))
    X = blob_centers[rng.integers(0, 30, size=n)] + rng.normal(size=(n, D)) * 3.0
    return X, rng.choice(3, size=n, p=[0.5, 0.3, 0.2])


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def ticks_during(action):
    """(wall time of action, wake-ups of a 2 ms sleeper meanwhile)."""
    ticks = 0
    done = threading.Event()

    def sleeper():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.002)

    thread = threading.Thread(target=sleeper)
    thread.start()
    try:
        wall = timed(action)
    finally:
        done.set()
        thread.join()
    return wall, ticks


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def interrupt_latencies(fit, duration, count, seed):
    """Seconds from a signal to the KeyboardInterrupt, for `count` fits interrupted at a
    random moment. The signal comes from the kernel (an interval timer), as Ctrl-C does,
    so it does not need the interpreter lock to be sent; its Python handler raises
    KeyboardInterrupt. Fits that end before the signal are not counted."""
    rng = np.random.default_rng(seed)
    latencies = []
    previous = signal.signal(signal.SIGALRM, _raise_interrupt)
    try:
        for _ in range(count):
            delay = rng.uniform(0.05, 0.9) * duration
            due = time.perf_counter() + delay
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                fit()
                try:
                    time.sleep(max(0.0, due - time.perf_counter()) + 0.5)
                except KeyboardInterrupt:
                    pass
            except KeyboardInterrupt:
                latencies.append(max(0.0, time.perf_counter() - due))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return latencies


def row(n, threads, interrupts):
    X, groups = data(n)
    L = n // (4 * K)
    base = lomvar.Lomvar(K, L, REP_INTERVALS)
    est = RepresentativeKCenter(K, privacy_bound=L, rep_intervals=REP_INTERVALS, n_jobs=threads)

    base_wall, base_ticks = ticks_during(lambda: base.fit(X, groups, verbose=0, thread_count=threads))
    est_wall, est_ticks = ticks_during(lambda: est.fit(X, sensitive_features=groups))
    base_engine, est_engine = base.running_time, est.running_time_
    radii = (base.radius, est.radius_)

    base_read = min(timed(lambda: base.cluster_labels) for _ in range(3))
    est_read = min(timed(lambda: est.labels_) for _ in range(3))

    base_latency = interrupt_latencies(
        lambda: base.fit(X, groups, verbose=0, thread_count=threads), base_wall, 2, n)
    est_latency = interrupt_latencies(
        lambda: est.fit(X, sensitive_features=groups), est_wall, interrupts, n)

    print(f"\nn = {n:,}, {threads} threads (radius: lomvar {radii[0]:.6g}, lomvar_ml {radii[1]:.6g})")
    print(f"| {'':34} | {'lomvar.Lomvar':>16} | {'RepresentativeKCenter':>21} |")
    print(f"|{'-' * 36}|{'-' * 18}|{'-' * 23}|")

    def line(label, a, b):
        print(f"| {label:34} | {a:>16} | {b:>21} |")

    line("fit, wall", f"{base_wall:.3f} s", f"{est_wall:.3f} s")
    line("engine running time", f"{base_engine:.3f} s", f"{est_engine:.3f} s")
    line("outside the engine", f"{base_wall - base_engine:.3f} s", f"{est_wall - est_engine:.3f} s")
    line("one read of the labels", f"{base_read * 1e3:.1f} ms", f"{est_read * 1e6:.2f} µs")
    line("2 ms sleeper wake-ups during fit", f"{base_ticks} of ~{int(base_wall / 0.002)}",
         f"{est_ticks} of ~{int(est_wall / 0.002)}")
    for label, values in (("Ctrl-C latency, median", statistics.median),
                          ("Ctrl-C latency, max", max)):
        line(label, f"{values(base_latency):.3f} s" if base_latency else "-",
             f"{values(est_latency):.3f} s" if est_latency else "-")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[100_000, 1_000_000])
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--interrupts", type=int, default=8)
    args = parser.parse_args()
    import os

    threads = args.threads or max(len(os.sched_getaffinity(0)), 2)
    for n in args.sizes:
        row(n, threads, args.interrupts)


if __name__ == "__main__":
    main()
