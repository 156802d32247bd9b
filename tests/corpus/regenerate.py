"""Rewrites tests/corpus/results.json from the installed `lomvar` module.

    python tests/corpus/regenerate.py                 # rewrite the corpus
    python tests/corpus/regenerate.py --against REV   # and compare with the corpus at a git revision

Run it after a change that may return other optimal answers; `git diff` then shows which
entries moved. With --against it also prints how many entries differ from the corpus at
REV and by how much each final radius moved (ratio new / old).
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpus  # noqa: E402


def compare(old, new):
    old_by_name = {entry["name"]: entry for entry in old}
    changed, ratios = [], []
    for entry in new:
        before = old_by_name.get(entry["name"])
        if before is None:
            continue
        ratio = entry["radius"] / before["radius"] if before["radius"] > 0 else (
            1.0 if entry["radius"] == 0 else float("inf"))
        ratios.append(ratio)
        if {key: before[key] for key in ("centers", "radius", "assignment_sha256")} != {
                key: entry[key] for key in ("centers", "radius", "assignment_sha256")}:
            changed.append((entry["name"], before["radius"], entry["radius"], ratio))
    print(f"{len(changed)} of {len(ratios)} entries changed")
    for name, r_old, r_new, ratio in changed:
        print(f"  {name}: radius {r_old:.6g} -> {r_new:.6g} ({ratio:.4f})")
    if ratios:
        print(f"radius ratio new/old: median {statistics.median(ratios):.4f}, "
              f"max {max(ratios):.4f}, min {min(ratios):.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", metavar="REV", help="a git revision to compare with")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    entries = []
    for instance in corpus.instances():
        entries.append({**instance, **corpus.solve(instance, args.threads)})
    corpus.dump(entries)
    print(f"wrote {len(entries)} entries to {corpus.RESULTS_FILE}")
    if args.against:
        relative = corpus.RESULTS_FILE.relative_to(
            pathlib.Path(subprocess.check_output(
                ["git", "rev-parse", "--show-toplevel"], cwd=corpus.RESULTS_FILE.parent,
                text=True).strip()))
        old = json.loads(subprocess.check_output(
            ["git", "show", f"{args.against}:{relative}"], cwd=corpus.RESULTS_FILE.parent,
            text=True))
        compare(old, entries)


if __name__ == "__main__":
    main()
