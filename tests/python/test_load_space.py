"""load_space_from_file: points and colors from a text file."""

import math
import os
import subprocess
import sys

import pytest

import lomvar
from lomvar_test_support import raises_internal, raises_missing, snapshot


def loaded(tmp_path, content, **options):
    path = tmp_path / "points.txt"
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    model = lomvar.Lomvar(1)
    assert model.load_space_from_file(str(path), verbose=0, **options) is None
    return model


@pytest.mark.parametrize("content, data, colors", [
    ("1,2,0\n3,4,1", [[1.0, 2.0], [3.0, 4.0]], [0, 1]),
    ("1,2,0\r\n3,4,1\r\n", [[1.0, 2.0], [3.0, 4.0]], [0, 1]),
    ("0.5,1,0\n2,-3.25e1,1\n1.0,0,0\n", [[0.5, 1.0], [2.0, -32.5], [1.0, 0.0]], [0, 1, 0]),
    ("+1.5,.5,+7\n", [[1.5, 0.5]], [7]),
    ("0.1,1e39,3\n", [[float.fromhex("0x1.99999ap-4"), math.inf]], [3]),
    ("1,3\n2,7\n", [[1.0], [2.0]], [3, 7]),
])
def test_valid_files(tmp_path, content, data, colors):
    model = loaded(tmp_path, content)
    assert model.data == data
    assert model.colors == colors


def test_nan_and_infinity(tmp_path):
    [[x, y, z]] = loaded(tmp_path, "nan,INF,-Infinity,0\n").data
    assert math.isnan(x)
    assert (y, z) == (math.inf, -math.inf)


WRONG_COUNT = ("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`: "
               "Line {} has the wrong number of entries.")


@pytest.mark.parametrize("content, message", [
    ("1,2,0\n3,4,5,1\n", WRONG_COUNT.format(2, 3, 1)),
    ("1,2,0\n\n3,4,1\n", WRONG_COUNT.format(2, 0, 1)),
    ("1, 2,0\n", "Cannot parse entry 1 to f32  on line 0.: invalid float literal"),
    ("1,2,0,\n",
     "Cannot parse color-entry to u16 on line 0: cannot parse integer from empty string"),
    ("1,2,x\n", "Cannot parse color-entry to u16 on line 0: invalid digit found in string"),
    ("1,2,-1\n", "Cannot parse color-entry to u16 on line 0: invalid digit found in string"),
    ("1,2,0\n3,4,18446744073709551616\n",
     "Cannot parse color-entry to u16 on line 1: number too large to fit in target type"),
    ("", "No maximal color found"),
    (b"1,2,0\n\xff,1,0\n", "stream did not contain valid UTF-8"),
])
def test_invalid_files_keep_the_previous_space(tmp_path, content, message):
    path = tmp_path / "points.txt"
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    model = lomvar.Lomvar(1)
    model.insert([[9.0, 9.0]], [0])
    before = snapshot(model)
    with raises_internal(message):
        model.load_space_from_file(str(path))
    assert snapshot(model) == before


def test_missing_file(tmp_path):
    model = lomvar.Lomvar(1)
    model.insert([[9.0]], [0])
    before = snapshot(model)
    missing = tmp_path / "missing.txt"
    with raises_internal("Cannot open file to read ndpoints.: "
                         f"{os.strerror(2)} (os error 2)"):
        model.load_space_from_file(str(missing))
    assert snapshot(model) == before


@pytest.mark.parametrize("verbose", [1, 2, 3, 255])
def test_verbose_prints_the_success_line(tmp_path, capfd, verbose):
    path = tmp_path / "points.txt"
    path.write_text("1,2,0\n3,4,1\n")
    model = lomvar.Lomvar(1)
    model.load_space_from_file(str(path), verbose=verbose)
    out, err = capfd.readouterr()
    assert out == f"\n**** Successfully loaded 2 points/colors (dimension: 2) from '{path}'\n"
    assert err == ""


def test_verbose_zero_and_failures_print_nothing(tmp_path, capfd):
    path = tmp_path / "points.txt"
    path.write_text("1,2,0\n")
    lomvar.Lomvar(1).load_space_from_file(str(path), verbose=0)
    path.write_text("")
    with raises_internal("No maximal color found"):
        lomvar.Lomvar(1).load_space_from_file(str(path))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("expected", [0, 1, 3, 1000, 10**12, 2**64 - 1])
def test_expected_is_only_a_hint(tmp_path, expected):
    content = "".join(f"{i},{i * 0.5},{i % 2}\n" for i in range(50))
    model = loaded(tmp_path, content, expected=expected)
    assert model.data == [[float(i), i * 0.5] for i in range(50)]
    assert model.colors == [i % 2 for i in range(50)]


# A child process whose address space is limited: the reader may reserve only what the
# file can hold (at most one coordinate per two bytes), whatever `expected` says.
LOAD_WITHIN_LIMIT = """
import resource, sys
limit = int(sys.argv[3]) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import lomvar
model = lomvar.Lomvar(1)
model.load_space_from_file(sys.argv[1], expected=int(sys.argv[2]), verbose=0)
print(len(model.colors), len(model.data[0]))
"""


@pytest.mark.parametrize("columns, lines, expected", [
    (1_000_000, 1, 1000),  # 2 MB in one line: reserving 1000 rows would take 4 GB
    (20_000, 1, 2**64 - 1),  # 40 KB: reserving a row per two bytes would take 1.6 GB
    (2_000, 10, 10**12),
])
def test_wide_lines_and_huge_hints_load_within_a_memory_limit(tmp_path, columns, lines, expected):
    path = tmp_path / "wide.txt"
    line = ",".join(["1.5"] * columns) + ",2\n"
    path.write_text(line * lines)
    result = subprocess.run([sys.executable, "-c", LOAD_WITHIN_LIMIT, str(path), str(expected), "200"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{lines} {columns}\n"


def test_loading_keeps_the_problem(tmp_path):
    model = loaded(tmp_path, "1,0\n")
    model.set_problem_parameters(2, 3, [(0, 1)])
    path = tmp_path / "other.txt"
    path.write_text("5,6,1\n")
    model.load_space_from_file(str(path), verbose=0)
    assert (model.k, model.privacy_bound, model.rep_intervals) == (2, 3, [(0, 1)])
    assert model.data == [[5.0, 6.0]]


def test_loading_drops_the_result(tmp_path):
    model = lomvar.Lomvar(1)
    model.insert([[0.0], [1.0]], [0, 0])
    model.private_assignment_by_centers([0])
    assert model.centers == [0]
    path = tmp_path / "points.txt"
    path.write_text("1,2,0\n3,4,1\n")
    model.load_space_from_file(str(path), verbose=0)
    with raises_missing():
        model.centers
    with raises_missing():
        model.running_time
    assert model.data == [[1.0, 2.0], [3.0, 4.0]]


def test_failed_load_keeps_the_result(tmp_path):
    model = lomvar.Lomvar(1)
    model.insert([[0.0], [1.0]], [0, 0])
    model.private_assignment_by_centers([1])
    before = snapshot(model)
    with pytest.raises(BaseException):  # noqa: B017
        model.load_space_from_file(str(tmp_path / "missing.txt"))
    assert snapshot(model) == before
