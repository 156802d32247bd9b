"""Phase 4 at n = 100,000, d = 5 for k = 5, 10, 20, 40, 80, and how often a clustering ends
without new centers.

Builds the C++ timing program (CMake option LOMVAR_BUILD_BENCH) into build/bench and runs
it. Phases 1 to 3 prepare the input once per k and are not timed; the phase-4 columns are
the whole phase (neighborhoods, one task per clustering, results) at each thread count.
Two data sets: Gaussian blobs with three colors 5:3:2, and the same with a rare fourth
color that lives in one blob only and needs k/8 centers, which makes the first flows reach
far and leaves many more opening lists to evaluate.

    python bench/bench_phase4.py                     # both tables and the absent count
    python bench/bench_phase4.py --k 5,10,20         # chosen k
    python bench/bench_phase4.py --threads 1,4,15    # chosen thread counts
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
PROGRAM = BUILD / "bench" / "lomvar_phase4_bench"


def build():
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), *generator,
                    "-DCMAKE_BUILD_TYPE=Release", "-DLOMVAR_BUILD_TESTS=OFF",
                    "-DLOMVAR_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    jobs = str(min(6, os.cpu_count() or 1))
    subprocess.run(["cmake", "--build", str(BUILD), "-j", jobs, "--target", "lomvar_phase4_bench"],
                   check=True, stdout=subprocess.DEVNULL)


def run(*arguments):
    sys.stdout.flush()
    subprocess.run([str(PROGRAM), *arguments], check=True)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", default="100000")
    parser.add_argument("--k", default="5,10,20,40,80")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--instances", default="300")
    args = parser.parse_args()
    build()
    run("time", "--n", args.n, "--k", args.k, "--threads", args.threads)
    run("time", "--n", args.n, "--k", args.k, "--threads", args.threads, "--rare")
    run("absent", "--instances", args.instances)


if __name__ == "__main__":
    main()
