"""lomvar_ml.read_points: the engine's point files as float64 points and int64 groups, with
the values lomvar.Lomvar reads, the operating system's OSErrors for files that cannot be
opened and PointFileError, carrying the reader's message, for those that are no point
files; nothing is printed."""

import contextlib
import doctest
import errno
import os
import pathlib
import tempfile
import threading
import time
import _thread

import numpy as np
import pytest

import lomvar
import lomvar_ml
from lomvar_ml import PointFileError, RepresentativeKCenter, read_points


def test_a_file_written_by_numpy_reads_back_exactly():
    rng = np.random.default_rng(5)
    X = (rng.normal(size=(300, 3)) * [1.0, 1e-3, 1e6]).astype(np.float32)
    groups = rng.integers(0, 4, size=300)
    X[7] = [-0.0, 0.0, 16777217.0]  # a signed zero, an integer float32 cannot hold
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "points.txt"
        # Nine significant digits hold every float32 exactly.
        np.savetxt(path, np.column_stack([X, groups]), delimiter=",",
                   fmt=["%.9g"] * 3 + ["%d"])
        read_X, read_groups = read_points(path)
    assert read_X.dtype == np.float64 and read_X.shape == (300, 3)
    assert np.array_equal(read_X, X.astype(np.float64))
    assert read_X[7, 2] == 16777216.0
    assert read_groups.dtype == np.int64 and np.array_equal(read_groups, groups)


def test_values_are_those_of_lomvar_load_space_from_file(tmp_path, capfd):
    # Exponents, signs, CRLF endings, no final newline, a value beyond float32 and the
    # single-precision rounding of decimals, read as the engine reads them.
    text = ("0.1,-2.5e-3,7\r\n"
            "+1e39,123456789,0\n"
            "nan,-inf,16777215\n"
            "3.4028235e38,1e-46,2")
    path = tmp_path / "points.txt"
    path.write_text(text, encoding="utf-8", newline="")
    X, groups = read_points(str(path))
    model = lomvar.Lomvar(1)
    model.load_space_from_file(str(path), verbose=0)
    np.testing.assert_array_equal(X, np.array(model.data))
    assert groups.tolist() == model.colors == [7, 0, 16777215, 2]
    assert X[0, 0] == float(np.float32(0.1)) and X[1, 1] == 123456792.0
    assert X[1, 0] == np.inf and X[3, 1] == 0.0
    assert capfd.readouterr().out == ""


def test_points_read_are_ready_for_the_estimator(tmp_path):
    path = tmp_path / "points.txt"
    path.write_text("0,0,0\n0,1,1\n10,0,0\n10,1,1\n")
    X, groups = read_points(path)
    model = RepresentativeKCenter(2, privacy_bound=2, rep_intervals=[(1, 1), (1, 1)])
    model.fit(X, sensitive_features=groups)
    assert sorted(model.center_groups_.tolist()) == [0, 1] and model.radius_ == 1.0


def test_a_file_of_labels_only_has_no_coordinates(tmp_path):
    path = tmp_path / "labels.txt"
    path.write_text("3\n1\n")
    X, groups = read_points(path)
    assert X.shape == (2, 0) and groups.tolist() == [3, 1]


@contextlib.contextmanager
def as_another_user():
    """File permissions do not bind root: as root, the body runs as the user nobody."""
    if os.geteuid() != 0:
        yield
        return
    os.seteuid(65534)
    try:
        yield
    finally:
        os.seteuid(0)


@pytest.fixture
def unreadable_file():
    # In a folder of its own that every user may enter, so only the file's mode refuses.
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "secret.txt")
        with open(path, "w") as file:
            file.write("0,0\n")
        os.chmod(path, 0)
        yield path


def test_files_that_cannot_be_opened_raise_the_operating_systems_error(tmp_path,
                                                                       unreadable_file):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(FileNotFoundError) as raised:
        read_points(missing)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, missing)

    with pytest.raises(IsADirectoryError) as raised:
        read_points(tmp_path)
    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, str(tmp_path))

    with pytest.raises(PermissionError) as raised, as_another_user():
        read_points(unreadable_file)
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, unreadable_file)


MALFORMED = {
    "fewer entries on a later line": (
        b"1,2,0\n3,1\n", "`2`,\n right: `1`: Line 1 has the wrong number of entries"),
    "a line with coordinates after label-only lines": (
        b"0\n1\n2,1\n", "Line 2 has the wrong number of entries"),
    "a coordinate that is no number": (
        b"1,2,0\n1,x,1\n", "Cannot parse entry 1 to f32  on line 1.: invalid float literal"),
    "a space in a field": (
        b"1, 2,0\n", "Cannot parse entry 1 to f32  on line 0."),
    "a negative label": (
        b"1,2,0\n1,2,-1\n", "Cannot parse color-entry to u16 on line 1: invalid digit"),
    "a missing label": (
        b"1,2,\n", "Cannot parse color-entry to u16 on line 0: cannot parse integer from empty"),
    "a label beyond the largest": (b"1,16777216\n", "16777216"),
    "invalid UTF-8": (b"1,2,0\n\xff,1,1\n", "stream did not contain valid UTF-8"),
    "an empty file": (b"", "No maximal color found"),
    "a line beyond the limit": (
        b"1,0\n" + b"7" * 16777217, "Line 1 is longer than 16777216 bytes"),
}


@pytest.mark.parametrize("case", MALFORMED, ids=list(MALFORMED))
def test_malformed_files_raise_point_file_error_with_the_readers_message(case, tmp_path,
                                                                         capfd):
    content, message = MALFORMED[case]
    path = tmp_path / "points.txt"
    path.write_bytes(content)
    with pytest.raises(PointFileError) as raised:
        read_points(path)
    assert isinstance(raised.value, ValueError)
    assert str(raised.value).startswith(f"cannot read points from {str(path)!r}: ")
    assert message in str(raised.value)
    assert capfd.readouterr() == ("", "")


def test_a_name_that_is_no_utf8_reads_the_file_it_names(tmp_path):
    path = os.fsencode(tmp_path) + b"/\xff.csv"
    with open(path, "wb") as file:
        file.write(b"1,2,0\n3,4,1\n")
    X, groups = read_points(path)
    assert X.tolist() == [[1, 2], [3, 4]] and groups.tolist() == [0, 1]
    os.remove(path)
    with pytest.raises(FileNotFoundError) as raised:
        read_points(path)
    assert raised.value.filename == path


@pytest.mark.parametrize("source", ["fifo without writer", "fifo fed slowly"])
def test_ctrl_c_stops_the_reading(tmp_path, source):
    path = tmp_path / "points.fifo"
    os.mkfifo(path)
    feeding = threading.Event()

    def feed():  # a writer that keeps the reader waiting for more
        with open(path, "w") as file:
            file.write("1,2,0\n")
            file.flush()
            feeding.wait(30)

    if source == "fifo fed slowly":
        threading.Thread(target=feed, daemon=True).start()
    timer = threading.Timer(0.2, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            read_points(path)
    finally:
        timer.cancel()
        feeding.set()
    assert time.monotonic() - start < 5


def test_the_docstring_example_runs():
    failures, tried = doctest.testmod(lomvar_ml._point_file, raise_on_error=False)
    assert tried > 0 and failures == 0
