"""The results corpus: seeded instances and what the engine returns for them.

Every instance is built from its seed alone, so the corpus file only stores the
statement of each instance and its result: the centers, the radius, and a SHA-256
of the assignment (the center index of every point as little-endian 64-bit integers).
An entry changes only when a change of the engine returns another optimal answer.
"""

import hashlib
import json
import pathlib

import numpy as np

import lomvar

RESULTS_FILE = pathlib.Path(__file__).resolve().parent / "results.json"


def _points(kind, n, d, rng):
    if kind == "blobs":
        means = rng.uniform(-20.0, 20.0, size=(8, d))
        return means[rng.integers(0, 8, size=n)] + rng.normal(size=(n, d))
    if kind == "uniform":
        return rng.uniform(0.0, 1.0, size=(n, d))
    if kind == "duplicates":
        # Few distinct points, each repeated: many equal distances and equal points.
        pool = rng.normal(size=(max(3, n // 25), d))
        return pool[rng.integers(0, len(pool), size=n)]
    if kind == "grid":
        # Small integer coordinates: many equal distances between different points.
        return rng.integers(0, 6, size=(n, d)).astype(np.float64)
    raise ValueError(kind)


def _intervals(style, k, colors, counts):
    if style == "none":
        return []
    if style == "loose":
        return [(0, k)] * colors
    if style == "tight":
        # Lower equals upper; every color gets its share of k (within its point count).
        share = [k // colors + (1 if c < k % colors else 0) for c in range(colors)]
        return [(s, s) for s in share]
    if style == "mixed":
        # A narrow window on color 0, a lower bound on color 1, the rest unconstrained.
        low = min(2, k, counts[0])
        return [(low, min(k, low + 1)), (1 if k > 2 else 0, k)]
    raise ValueError(style)


def _instance(name, kind, n, d, k, colors, privacy, intervals, seed, **options):
    return dict(name=name, kind=kind, n=n, d=d, k=k, colors=colors, privacy=privacy,
                intervals=intervals, seed=seed, options=options)


def instances():
    """About fifty statements across sizes, privacy bounds and interval styles."""
    table = []
    seed = 1000
    for n in (40, 300, 2_000, 12_000):
        for kind in ("blobs", "uniform", "duplicates", "grid"):
            for k, privacy, style in (
                (3, "zero", "none"),
                (5, "quarter", "tight"),
                (8, "full", "loose"),
            ):
                seed += 1
                table.append(_instance(f"{kind}-{n}-k{k}-{privacy}-{style}", kind, n,
                                       2 if n < 2_000 else 5, k, 3, privacy, style, seed))
    for kind, n, k, privacy, style in (
        ("blobs", 20_000, 20, "quarter", "tight"),
        ("blobs", 20_000, 20, "quarter", "mixed"),
        ("uniform", 5_000, 50, "quarter", "none"),
        ("grid", 3_000, 30, "full", "tight"),
        ("duplicates", 6_000, 12, "one", "mixed"),
        ("blobs", 1_000, 10, "one", "none"),
        ("blobs", 100_000, 20, "quarter", "tight"),
        ("uniform", 20_000, 100, "quarter", "none"),
    ):
        seed += 1
        table.append(_instance(f"{kind}-{n}-k{k}-{privacy}-{style}", kind, n, 5, k, 3,
                               privacy, style, seed))
    for options in ({"phase_2_rerun": False}, {"phase_5_gonzalez": True}):
        for kind in ("blobs", "duplicates"):
            seed += 1
            flag = "-".join(options)
            table.append(_instance(f"{kind}-4000-k10-quarter-tight-{flag}", kind, 4_000, 3,
                                   10, 3, "quarter", "tight", seed, **options))
    for kind, n, m, privacy in (
        ("blobs", 10_000, 20, "quarter"),
        ("duplicates", 3_000, 10, "full"),
        ("grid", 2_000, 16, "quarter"),
        ("uniform", 500, 5, "zero"),
    ):
        seed += 1
        table.append(_instance(f"assign-{kind}-{n}-m{m}-{privacy}", kind, n, 4, m, 2,
                               privacy, "none", seed, given_centers=True))
    return table


def build(instance):
    """The points, the colors, the model and (for a private assignment) the given centers."""
    rng = np.random.default_rng(instance["seed"])
    n, k = instance["n"], instance["k"]
    data = _points(instance["kind"], n, instance["d"], rng)
    colors = rng.integers(0, instance["colors"], size=n)
    counts = np.bincount(colors, minlength=instance["colors"])
    privacy = {"zero": 0, "one": 1, "quarter": n // (4 * k), "full": n // k}[instance["privacy"]]
    intervals = _intervals(instance["intervals"], k, instance["colors"], counts)
    model = lomvar.Lomvar(k, privacy, intervals)
    centers = None
    if instance["options"].get("given_centers"):
        centers = sorted(rng.choice(n, size=k, replace=False).tolist())
    return data, colors, model, centers


def solve(instance, thread_count):
    """The engine's result for one instance: centers, radius and the assignment's hash."""
    data, colors, model, centers = build(instance)
    options = {key: value for key, value in instance["options"].items() if key != "given_centers"}
    if centers is None:
        model.fit(data, colors, verbose=0, thread_count=thread_count, **options)
    else:
        model.insert(data, colors)
        model.private_assignment_by_centers(centers, thread_count=thread_count)
    assignment = np.asarray(model.assignment, dtype="<i8").tobytes()
    return {
        "centers": list(model.centers),
        "radius": model.radius,
        "assignment_sha256": hashlib.sha256(assignment).hexdigest(),
    }


def load():
    return json.loads(RESULTS_FILE.read_text())


def dump(entries):
    RESULTS_FILE.write_text(json.dumps(entries, indent=1) + "\n")
