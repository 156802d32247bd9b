"""Where the engine meets the machine's limits: huge thread counts, wide point files and
huge `expected` hints, and how fast Ctrl-C ends a large fit.

Three tables, each with its baseline in the same run:
- `fit` of 20,000 points (d = 3, k = 10, L = 100) with 2 threads (the baseline), the CPU
  count, and 2,000 and 30,000 threads (pools start at most 4 workers per CPU);
- peak address space (VmPeak) of a child that loads a point file: a 2 MB file of
  narrow lines (the baseline) against a 2 MB file of one line with 10^6 columns, and a 40 KB
  one-line file with `expected=2**64 - 1`;
- the delay from a KeyboardInterrupt (raised by a timer thread) to the end of a 1,000,000
  point fit, at several moments of the fit, next to the fit's full time.

    python bench/bench_limits.py
"""
import _thread
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import lomvar

LOAD = """
import sys, lomvar
lomvar.Lomvar(1).load_space_from_file(sys.argv[1], expected=int(sys.argv[2]), verbose=0)
print(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmPeak")))
"""


def thread_table():
    rng = np.random.default_rng(0)
    data, colors = rng.normal(size=(20_000, 3)), rng.integers(0, 3, 20_000)
    print("| thread_count | fit time | radius |\n|---|---|---|")
    for threads in (2, os.cpu_count(), 2_000, 30_000):
        model = lomvar.Lomvar(10, 100, [(2, 5)] * 3)
        start = time.perf_counter()
        model.fit(data, colors, verbose=0, thread_count=threads)
        print(f"| {threads} | {time.perf_counter() - start:.3f} s | {model.radius} |")


def load_table():
    print("\n| file | expected | peak address space |\n|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        cases = [
            ("2 MB, 500,000 lines of 1 column", "1,0\n" * 500_000, 1000),
            ("2 MB, one line of 10^6 columns", ",".join(["1"] * 1_000_000) + ",0\n", 1000),
            ("40 KB, one line of 20,000 columns", ",".join(["1"] * 20_000) + ",0\n", 2**64 - 1),
        ]
        for name, content, expected in cases:
            path = os.path.join(folder, "points.csv")
            with open(path, "w") as out:
                out.write(content)
            result = subprocess.run([sys.executable, "-c", LOAD, path, str(expected)],
                                    capture_output=True, text=True)
            peak = f"{int(result.stdout) / 1024:.0f} MB" if result.returncode == 0 else \
                result.stderr.strip().splitlines()[-1]
            print(f"| {name} | {expected} | {peak} |")


def interrupt_table():
    n, k = 1_000_000, 20
    rng = np.random.default_rng(1)
    data, colors = rng.normal(size=(n, 5)).astype(np.float32), rng.integers(0, 3, n)

    def model():
        return lomvar.Lomvar(k, n // (4 * k), [(5, 8)] * 3)

    start = time.perf_counter()
    model().fit(data, colors, verbose=0)
    full = time.perf_counter() - start
    print(f"\n| interrupt at | delay to KeyboardInterrupt |\n|---|---|\n| (no interrupt) | full fit {full:.2f} s |")
    for fraction in (0.1, 0.3, 0.5, 0.7, 0.9):
        fired = []
        timer = threading.Timer(full * fraction,
                                lambda: (fired.append(time.perf_counter()), _thread.interrupt_main()))
        timer.start()
        try:
            model().fit(data, colors, verbose=0)
            delay = "finished first"
        except KeyboardInterrupt:
            delay = f"{time.perf_counter() - fired[0]:.3f} s"
        timer.join()
        print(f"| {fraction:.0%} of the fit | {delay} |")


if __name__ == "__main__":
    thread_table()
    load_table()
    interrupt_table()
