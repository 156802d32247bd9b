"""Writes a point file of colored blobs for the command-line tool.

    python3 examples/make_points.py PATH N D COLORS SEED [--blobs B]

Every point belongs to one of B Gaussian blobs in D dimensions; a blob has one
dominant color, which 70% of its points carry, the others get a color drawn
uniformly. A center search that ignores colors thus favours the dominant colors of
the large blobs, which is what the representation intervals are there to correct.
The file has one point per line: the D coordinates, then the color label, separated
by commas. The same arguments always give the same file.
"""

import argparse
import os
import random
import sys


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def make_points(n, d, colors, seed, blobs):
    """Returns n (coordinates, color) pairs."""
    rng = random.Random(seed)
    centers = [[rng.uniform(-50.0, 50.0) for _ in range(d)] for _ in range(blobs)]
    spreads = [rng.uniform(1.0, 4.0) for _ in range(blobs)]
    # Blob sizes differ: weights between 1 and 5.
    weights = [rng.uniform(1.0, 5.0) for _ in range(blobs)]
    points = []
    for _ in range(n):
        b = rng.choices(range(blobs), weights=weights)[0]
        coordinates = [rng.gauss(c, spreads[b]) for c in centers[b]]
        color = b % colors if rng.random() < 0.7 else rng.randrange(colors)
        points.append((coordinates, color))
    return points


def main(argv):
    parser = argparse.ArgumentParser(description="Write a point file of colored blobs.")
    parser.add_argument("path", help="file to write (replaced when it exists)")
    parser.add_argument("n", type=positive, help="number of points")
    parser.add_argument("d", type=positive, help="dimension")
    parser.add_argument("colors", type=positive, help="number of colors (labels 0..colors-1)")
    parser.add_argument("seed", type=int, help="seed of the random generator")
    parser.add_argument("--blobs", type=positive, default=12, help="number of blobs (default: 12)")
    args = parser.parse_args(argv)

    points = make_points(args.n, args.d, args.colors, args.seed, args.blobs)
    text = "".join(
        ",".join(f"{x:.4f}" for x in coordinates) + f",{color}\n" for coordinates, color in points
    )
    # Written next to the target and renamed over it, so a failed run leaves no half file.
    temporary = f"{args.path}.tmp-{os.getpid()}"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, args.path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    print(f"Wrote {args.n} points of dimension {args.d} with {args.colors} colors to {args.path}")


if __name__ == "__main__":
    main(sys.argv[1:])
