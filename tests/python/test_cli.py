"""The command-line tool `lomvar` as users run it: the installed executable on point
files in a temporary folder, compared with the Python model on the same input."""

import collections
import importlib.metadata
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import lomvar
from lomvar_test_support import LOMVAR

MAKE_POINTS = Path(__file__).resolve().parents[2] / "examples" / "make_points.py"
U64_MAX = 2**64 - 1


def run(*args):
    return subprocess.run(
        [str(LOMVAR), *map(str, args)], capture_output=True, text=True, encoding="utf-8"
    )


def write_points(path, rows):
    path.write_text("".join(",".join(map(str, row)) + "\n" for row in rows), encoding="utf-8")
    return path


def read_colors(path):
    return [int(line.rsplit(",", 1)[1]) for line in path.read_text().splitlines()]


def model_error(call, internal=False):
    """The text of the error the Python API reports for `call`: an
    InvalidClusteringProblemError, or with `internal` an internal error (derived from
    BaseException, not from Exception)."""
    with pytest.raises(BaseException) as caught:
        call()
    if internal:
        assert not isinstance(caught.value, Exception), repr(caught.value)
    else:
        assert type(caught.value).__name__ == "InvalidClusteringProblemError", repr(caught.value)
    return str(caught.value)


def summary(radius, centers, colors):
    """The summary line the tool prints for a clustering."""
    per_color = collections.Counter(colors[c] for c in centers)
    counts = ", ".join(f"{color}: {per_color[color]}" for color in sorted(per_color))
    return radius, f"centers per color: {counts}"


def parse_summary(stdout):
    last = stdout.splitlines()[-1]
    assert last.startswith("Radius: "), stdout
    radius_text, rest = last[len("Radius: ") :].split("; ", 1)
    return np.float32(float(radius_text)), rest


@pytest.fixture
def blobs(tmp_path):
    """240 points of dimension 2 with colors 0, 1 and 2, from the example generator."""
    path = tmp_path / "blobs.csv"
    subprocess.run(
        [sys.executable, str(MAKE_POINTS), str(path), "240", "2", "3", "5"],
        check=True,
        capture_output=True,
    )
    return path


@pytest.fixture
def ten_points(tmp_path):
    return write_points(tmp_path / "ten.csv", [(float(i), float(i % 3), i % 2) for i in range(10)])


# ---------------------------------------------------------------- help and version


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["--help"], ["--version"], ["solve", "--help"]])
def test_help_and_version_into_a_full_device_fail(args):
    with open("/dev/full", "w") as full:
        result = subprocess.run([str(LOMVAR), *args], stdout=full, stderr=subprocess.PIPE,
                                text=True)
    assert result.returncode == 1
    assert result.stderr == ("lomvar: Could not write to standard output: No space left on "
                             "device (os error 28)\n")


def test_version_is_the_package_version():
    result = run("--version")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"lomvar {importlib.metadata.version('lomvar')}\n"


@pytest.mark.parametrize(
    "args, parts",
    [
        (["--help"], ["Usage: lomvar COMMAND", "solve", "assign", "--version"]),
        (["-h"], ["Usage: lomvar COMMAND"]),
        (
            ["solve", "--help"],
            [
                "Usage: lomvar solve POINTS -k K",
                "-k K", "number of centers (required)",
                "--privacy-bound L", "(default: 1)",
                "--interval C:A:B", "(default: none)", "0:K",
                "--threads T", "(default: 0)",
                "--verbose 0|1|2", "(default: 1)",
                "--no-rerun", "(default: rerun)",
                "--spread", "(default: off)",
                "-o, --output CLUSTERING", "(default: not written)",
                "Exit status",
            ],
        ),
        (
            ["assign", "--help"],
            [
                "Usage: lomvar assign POINTS --centers I,J,...",
                "--centers I,J,...", "(required)",
                "--privacy-bound L", "--threads T", "--verbose 0|1|2", "-o, --output CLUSTERING",
            ],
        ),
        # Help wins over anything else on the line, even a usage error.
        (["solve", "-k", "nope", "--help"], ["Usage: lomvar solve POINTS -k K"]),
    ],
)
def test_help_describes_the_commands_and_every_option(args, parts):
    result = run(*args)
    assert (result.returncode, result.stderr) == (0, "")
    for part in parts:
        assert part in result.stdout


# ---------------------------------------------------------------- usage errors


@pytest.mark.parametrize(
    "args, problem",
    [
        ([], "lomvar: missing command"),
        (["cluster"], "lomvar: unknown command 'cluster'"),
        (["--verbose"], "lomvar: unknown option '--verbose'"),
        (["solve", "{p}"], "lomvar solve: missing option -k K"),
        (["solve", "-k", "3"], "lomvar solve: missing argument POINTS"),
        (["solve", "{p}", "{p}", "-k", "3"], "lomvar solve: unexpected argument '{p}'"),
        (["solve", "{p}", "-k", "-1"], "lomvar solve: option -k: expected an unsigned integer, got '-1'"),
        (["solve", "{p}", "-k", "+3"], "lomvar solve: option -k: expected an unsigned integer, got '+3'"),
        (["solve", "{p}", "-k", "3x"], "lomvar solve: option -k: expected an unsigned integer, got '3x'"),
        (["solve", "{p}", "-k", str(U64_MAX + 1)],
         f"lomvar solve: option -k: expected an unsigned integer, got '{U64_MAX + 1}'"),
        (["solve", "{p}", "-k", "3", "-k", "4"], "lomvar solve: option -k is given more than once"),
        (["solve", "{p}", "-k"], "lomvar solve: option -k needs a value (K)"),
        (["solve", "{p}", "-k", "3", "--verbose", "3"],
         "lomvar solve: option --verbose: expected 0, 1 or 2, got '3'"),
        (["solve", "{p}", "-k", "3", "--interval", "1:2"],
         "lomvar solve: option --interval: expected COLOR:LOWER:UPPER with unsigned integers, got '1:2'"),
        (["solve", "{p}", "-k", "3", "--interval", "0:1:1", "--interval", "0:0:2"],
         "lomvar solve: option --interval: color 0 is given more than once"),
        (["solve", "{p}", "-k", "3", "--spread=yes"], "lomvar solve: option --spread takes no value"),
        (["solve", "{p}", "-k", "3", "--colour"], "lomvar solve: unknown option '--colour'"),
        (["assign", "{p}"], "lomvar assign: missing option --centers I,J,..."),
        (["assign", "{p}", "--centers", "1,,2"],
         "lomvar assign: option --centers: expected unsigned integers separated by commas, got '1,,2'"),
        (["assign", "{p}", "--centers", ""],
         "lomvar assign: option --centers: expected unsigned integers separated by commas, got ''"),
        (["assign", "{p}", "--centers", "1", "--spread"], "lomvar assign: unknown option '--spread'"),
    ],
)
def test_usage_errors_name_the_problem_and_show_the_usage(ten_points, args, problem):
    args = [a.replace("{p}", str(ten_points)) for a in args]
    problem = problem.replace("{p}", str(ten_points))
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert lines[0] == problem
    command = args[0] if args and args[0] in ("solve", "assign") else None
    assert lines[1].startswith(f"Usage: lomvar {command}" if command else "Usage: lomvar COMMAND")
    assert lines[2] == f"Try 'lomvar {command + ' ' if command else ''}--help' for more information."
    assert len(lines) == 3


# ---------------------------------------------------------------- failures (status 1)


@pytest.mark.parametrize(
    "k, intervals",
    [
        (0, []),
        (2, [(1, 0)]),
        (1, [(1, 2), (1, 1)]),
        (2, [(1, 1), (1, 1), (1, 1)]),
    ],
)
def test_invalid_statements_fail_like_the_model_before_the_file_is_read(tmp_path, k, intervals):
    expected = model_error(lambda: lomvar.Lomvar(k, 1, intervals))
    args = ["solve", tmp_path / "missing.csv", "-k", k]
    for color, (lower, upper) in enumerate(intervals):
        args += ["--interval", f"{color}:{lower}:{upper}"]
    result = run(*args)
    assert result.returncode == 1
    assert result.stdout == ""  # the point file was not even opened
    assert result.stderr == f"lomvar solve: {expected}\n"


def test_the_first_statement_check_is_the_models_own_text(tmp_path):
    result = run("solve", tmp_path / "missing.csv", "-k", "0")
    assert result.stderr == "lomvar solve: We have k = 0! There should be at least one center.\n"


# The tool's own account of a point file it cannot read: the file, the line as editors
# count it, and the fix. (The `lomvar` module keeps the reader's texts.)
UNREADABLE = {
    "missing": (None, "cannot read {p}: No such file or directory (os error 2)"),
    "empty": ("", "{p} holds no points (one point per line: comma-separated coordinates, "
                  "then the color label)"),
    "wrong-entries": ("1,2,0\n3,4,5,1\n", "{p}, line 2: 4 fields, but the lines before have 3 "
                      "(every line holds the same number of coordinates, then the color label)"),
    "space": ("1, 2,0\n", "{p}, line 1: field 2 is not a number: ' 2' (fields are separated "
                          "by commas alone: remove the spaces)"),
    "header": ("x,y,group\n1,2,0\n", "{p}, line 1: field 1 is not a number: 'x' (if the first "
                                      "line is a header row, pass --header)"),
    "bad-color": ("1,2,0\n1,2,x\n", "{p}, line 2: the color label (the last field) must be an "
                                     "unsigned integer, got 'x'"),
    "blank-line": ("1,2,0\n\n3,4,1\n", "{p}, line 2: the line is blank (remove blank lines)"),
    "not-utf8": (b"1,2,0\n\xff,1,1\n", "{p}, line 2: not valid UTF-8 text"),
    "infinite": ("1,2,0\n3,inf,1\n", "{p}, line 2: coordinate 2 is inf (read as single "
                 "precision); every coordinate must be a finite number of magnitude below 3.4e38"),
    "beyond-f32": ("1,2,0\n3,-1e39,1\n", "{p}, line 2: coordinate 2 is -inf (read as single "
                   "precision); every coordinate must be a finite number of magnitude below 3.4e38"),
    "nan": ("nan,2,0\n", "{p}, line 1: coordinate 1 is nan (read as single precision); every "
            "coordinate must be a finite number of magnitude below 3.4e38"),
    "far-apart": ("0,1,0\n5,2,1\n-3.4e38,3,0\n", "{p}: the points lie too far apart: the "
                  "diagonal of their bounding box is 3.4e+38 (widest in coordinate 1, from line 3 "
                  "to line 2), but distances are squared in single precision and must stay below "
                  "1.84e+19 (scale the coordinates down)"),
}


@pytest.mark.parametrize("case", UNREADABLE, ids=list(UNREADABLE))
@pytest.mark.parametrize("command", [["solve", "-k", "1"], ["assign", "--centers", "0"]])
def test_unreadable_point_files_name_the_line_and_the_fix(tmp_path, case, command):
    content, message = UNREADABLE[case]
    path = tmp_path / "points.csv"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    result = run(command[0], path, *command[1:], "--verbose", "0")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"lomvar {command[0]}: {message.replace('{p}', str(path))}\n"


def test_a_header_row_is_skipped_with_header_and_lines_count_it(tmp_path):
    path = tmp_path / "points.csv"
    path.write_text("x,y,group\n0,0,0\n1,0,1\n5,0,0\n6,0,1\n")
    result = run("solve", path, "-k", "2", "--privacy-bound", "2", "--verbose", "0", "--header")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "Radius: 1; centers per color: 0: 1, 1: 1\n"
    path.write_text("x,y,group\n0,0,0\n1,x,1\n")
    result = run("assign", path, "--centers", "0", "--verbose", "0", "--header")
    assert result.stderr == f"lomvar assign: {path}, line 3: field 2 is not a number: 'x'\n"
    path.write_text("x,y,group\n")
    result = run("assign", path, "--centers", "0", "--verbose", "0", "--header")
    assert result.stderr.startswith(f"lomvar assign: {path} holds no points after its header row")


@pytest.mark.parametrize("L, centers", [(4, [0, 5, 9]), (2**63, [0, 1])])
def test_assign_needs_enough_points_for_the_privacy_bound(ten_points, L, centers):
    result = run("assign", ten_points, "--centers", ",".join(map(str, centers)),
                 "--privacy-bound", L, "--verbose", "0")
    assert result.returncode == 1
    # 2 * 2^63 wraps to 0 in 64 bits; the check must not be fooled by it.
    assert result.stderr == (
        f"lomvar assign: Not enough points (n = 10) to satisfy the privacy_bound of {L} "
        f"for k = {len(centers)} centers.\n"
    )


def test_assign_reports_too_few_points_like_the_model(ten_points):
    model = lomvar.Lomvar(1, 4)
    model.load_space_from_file(str(ten_points), verbose=0)
    expected = model_error(lambda: model.private_assignment_by_centers([0, 5, 9]))
    result = run("assign", ten_points, "--centers", "0,5,9", "--privacy-bound", "4",
                 "--verbose", "0")
    assert result.stderr == f"lomvar assign: {expected}\n"


def test_assign_reports_a_center_outside_the_points_like_the_model(ten_points):
    model = lomvar.Lomvar(1, 1)
    model.load_space_from_file(str(ten_points), verbose=0)
    expected = model_error(lambda: model.private_assignment_by_centers([0, 70]), internal=True)
    result = run("assign", ten_points, "--centers", "0,70", "--verbose", "0")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"lomvar assign: {expected}\n"


def test_problem_that_does_not_fit_the_points_is_reported_with_its_reason(tmp_path):
    points = write_points(tmp_path / "three.csv", [(0, 0, 0), (1, 0, 0), (2, 0, 1)])
    result = run("solve", points, "-k", "5", "--verbose", "0")
    assert (result.returncode, result.stdout) == (1, "")
    # The solver's own check only logs the reason (in colour) and says "Invalid problem".
    assert result.stderr == "lomvar solve: We have n < k (3 < 5)! We need more points than centers.\n"


def test_output_folder_must_exist_before_the_run(ten_points, tmp_path):
    result = run("assign", ten_points, "--centers", "0", "-o", tmp_path / "no" / "out.txt")
    assert result.returncode == 1
    assert result.stdout == ""  # refused before the points were loaded
    assert result.stderr == (
        "lomvar assign: Cannot open file for writing clustering: "
        "No such file or directory (os error 2)\n"
    )


def test_output_cannot_be_the_point_file(ten_points):
    before = ten_points.read_bytes()
    result = run("assign", ten_points, "--centers", "0", "-o", ten_points)
    assert result.returncode == 2
    assert result.stderr.splitlines()[0] == (
        f"lomvar assign: the output file '{ten_points}' is the point file"
    )
    assert ten_points.read_bytes() == before


@pytest.mark.parametrize(
    "args",
    [
        ["solve", "{p}", "-k", "0"],
        ["solve", "{p}", "-k", "20"],  # more centers than points: the solver refuses
        ["solve", "{infinite}", "-k", "2"],
        ["solve", "{missing}", "-k", "2"],
        ["solve", "{bad}", "-k", "2"],
        ["assign", "{p}", "--centers", "0,5,9", "--privacy-bound", "4"],
        ["assign", "{bad}", "--centers", "0"],
    ],
)
def test_failed_runs_leave_an_existing_output_file_intact(ten_points, tmp_path, args):
    bad = tmp_path / "bad.csv"
    bad.write_text("1,2,0\n3,4\n")
    infinite = tmp_path / "infinite.csv"
    infinite.write_text("1,2,0\n3,inf,0\n4,4,1\n")
    out = tmp_path / "out.txt"
    out.write_text("keep me")
    names = {"{p}": ten_points, "{missing}": tmp_path / "missing.csv", "{bad}": bad,
             "{infinite}": infinite}
    args = [str(names.get(a, a)) for a in args]
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run(*args, "-o", out)
    assert result.returncode in (1, 2)
    assert out.read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # no temporary left


# ---------------------------------------------------------------- successful runs


@pytest.mark.parametrize(
    "k, L, intervals, cli_options, fit_options",
    [
        (5, 10, {}, [], {}),
        (6, 10, {0: (1, 3), 1: (1, 3), 2: (1, 3)}, ["--threads", "2"], {}),
        (6, 12, {2: (2, 4)}, ["--no-rerun", "--threads", "3"], {"phase_2_rerun": False}),
        (6, 8, {1: (2, 2)}, ["--spread"], {"phase_5_gonzalez": True}),
        (4, 20, {0: (0, 0)}, ["--spread", "--no-rerun"],
         {"phase_5_gonzalez": True, "phase_2_rerun": False}),
    ],
)
def test_solve_writes_the_clustering_the_model_writes(blobs, tmp_path, k, L, intervals, cli_options,
                                                      fit_options):
    # Unnamed colors below the largest named one are unconstrained, as (0, k) is.
    rep_intervals = [intervals.get(c, (0, k)) for c in range(max(intervals, default=-1) + 1)]
    model = lomvar.Lomvar(k, L, rep_intervals)
    model.load_space_from_file(str(blobs), verbose=0)
    model.compute_clustering(verbose=0, thread_count=4, **fit_options)
    reference = tmp_path / "reference.txt"
    model.save_clustering_to_file(str(reference))

    out = tmp_path / "out.txt"
    out.write_text("old content")
    args = ["solve", blobs, "-k", k, "--privacy-bound", L, "--verbose", "0", "-o", out]
    for color, (lower, upper) in intervals.items():
        args += ["--interval", f"{color}:{lower}:{upper}"]
    result = run(*args, *cli_options)
    assert (result.returncode, result.stderr) == (0, "")
    assert out.read_bytes() == reference.read_bytes()

    radius, per_color = parse_summary(result.stdout)
    assert result.stdout.count("\n") == 1  # verbose 0: the summary line alone
    expected_radius, expected_per_color = summary(model.radius, model.centers, read_colors(blobs))
    assert radius == np.float32(expected_radius)
    assert per_color == expected_per_color


def test_solve_prints_the_log_of_the_chosen_level_on_stderr(blobs):
    brief = run("solve", blobs, "-k", "5", "--privacy-bound", "10", "--interval", "2:1:3",
                "--threads", "3")
    assert brief.returncode == 0
    assert brief.stderr.startswith(
        f"\n**** Successfully loaded 240 points/colors (dimension: 2) from '{blobs}'\n"
    )
    assert ("\n**** Solving: Clustering-Problem with k = 5, privacy_bound = 10 and "
            "representative_intervals: (0,5), (0,5), (1,3).\n") in brief.stderr
    assert "  - Phase 1 done" in brief.stderr
    assert " with 3 threads on " in brief.stderr
    assert "**** Algorithm done" in brief.stderr
    assert "\tTimes:" not in brief.stderr
    assert "\x1b[" not in brief.stderr  # no colour codes into a pipe
    # Standard output holds the result alone.
    assert brief.stdout.count("\n") == 1 and brief.stdout.startswith("Radius: ")

    detailed = run("solve", blobs, "-k", "5", "--privacy-bound", "10", "--verbose", "2")
    assert detailed.returncode == 0
    assert "\tTimes: phase 1: " in detailed.stderr
    assert detailed.stdout.count("\n") == 1 and detailed.stdout.startswith("Radius: ")


def test_one_thread_runs_the_solver_with_its_fewest(blobs, tmp_path):
    one = run("solve", blobs, "-k", "5", "--privacy-bound", "10", "--threads", "1")
    two = run("solve", blobs, "-k", "5", "--privacy-bound", "10", "--threads", "2")
    assert one.returncode == 0, one.stderr
    assert " with 2 threads on " in one.stderr
    assert one.stdout == two.stdout


@pytest.mark.parametrize("centers, L, threads", [([0, 5, 9], 3, 1), ([9, 0], 5, 0), ([4], 10, 2)])
def test_assign_writes_the_clustering_the_model_writes(ten_points, tmp_path, centers, L, threads):
    model = lomvar.Lomvar(1, L)
    model.load_space_from_file(str(ten_points), verbose=0)
    model.private_assignment_by_centers(centers, thread_count=3)
    reference = tmp_path / "reference.txt"
    model.save_clustering_to_file(str(reference))

    out = tmp_path / "out.txt"
    result = run("assign", ten_points, "--centers", ",".join(map(str, centers)),
                 "--privacy-bound", L, "--threads", threads, "-o", out)
    assert result.returncode == 0
    assert result.stderr == (
        f"\n**** Successfully loaded 10 points/colors (dimension: 2) from '{ten_points}'\n")
    assert out.read_bytes() == reference.read_bytes()
    radius, per_color = parse_summary(result.stdout)
    expected_radius, expected_per_color = summary(model.radius, centers, read_colors(ten_points))
    assert radius == np.float32(expected_radius)
    assert per_color == expected_per_color


def test_assign_on_blobs_without_output_prints_only_the_summary(blobs):
    result = run("assign", blobs, "--centers", "0,1,2,3", "--privacy-bound", "30", "--verbose", "0")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.count("\n") == 1
    assert result.stdout.startswith("Radius: ")
