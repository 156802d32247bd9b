"""Points in and out: insert, data, colors, and the two ways arrays are read."""

import array
import struct

import numpy as np
import pytest

import lomvar
from lomvar_test_support import DATASETS, NO_SPACE, raises_internal, snapshot


def inserted(data, colors):
    model = lomvar.Lomvar(1)
    model.insert(data, colors)
    return model


def float_bits(rows):
    """The exact bits of every value, so that NaNs and signed zeros compare too."""
    return [struct.pack("<%dd" % len(row), *row) for row in rows]


class SequenceOnly:
    """The same items as the wrapped object, but no buffer: read through the sequence path."""

    def __init__(self, wrapped):
        self.wrapped = wrapped

    def __len__(self):
        return len(self.wrapped)

    def __getitem__(self, i):
        return self.wrapped[i]


def test_insert_and_read_back():
    model = lomvar.Lomvar(2)
    assert model.insert([[0.5, 1], (2, -32.5)], [0, 3]) is None
    assert model.data == [[0.5, 1.0], [2.0, -32.5]]
    assert model.colors == [0, 3]
    assert all(type(v) is float for row in model.data for v in row)
    assert model.data is not model.data


def test_coordinates_are_rounded_to_single_precision():
    values = [0.1, 1e39, -1e39, 1e-46, 16777217, 2**63 + 2**40 + 1, -0.0, float("inf")]
    model = inserted([values], [0])
    expected = [float(np.float32(v)) if abs(v) < 3.5e38 else np.copysign(np.inf, v) for v in values]
    assert float_bits(model.data) == float_bits([expected])


def test_dimension_zero_and_single_point():
    assert inserted([[]], [4]).data == [[]]
    assert inserted([[], []], [0, 1]).colors == [0, 1]


@pytest.mark.parametrize("data, colors, message", [
    ([], [], "There need to be at least one position given."),
    (np.empty((0, 3)), np.empty(0, dtype=np.int64),
     "There need to be at least one position given."),
    ([[0.0], [1.0], [2.0]], [0, 1],
     "assertion failed: `(left == right)`\n  left: `3`,\n right: `2`: "
     "The number of points in position must equal the number of colors!"),
    ([[0.0]], [0, 1],
     "assertion failed: `(left == right)`\n  left: `1`,\n right: `2`: "
     "The number of points in position must equal the number of colors!"),
    ([[0, 0], [1], [2, 2]], [0, 0, 0],
     "assertion failed: `(left == right)`\n  left: `1`,\n right: `2`: "
     "Dimension is 2, but positions[1] has only 1 entries"),
    ([[0], [1, 2]], [0, 0],
     "assertion failed: `(left == right)`\n  left: `2`,\n right: `1`: "
     "Dimension is 1, but positions[1] has only 2 entries"),
    ([[0], [1], [1, 2], []], [0, 0, 0, 0],
     "assertion failed: `(left == right)`\n  left: `2`,\n right: `1`: "
     "Dimension is 1, but positions[2] has only 2 entries"),
])
def test_unusable_points_keep_the_previous_state(data, colors, message):
    model = inserted([[7.0, 8.0]], [1])
    before = snapshot(model)
    with raises_internal(message):
        model.insert(data, colors)
    assert snapshot(model) == before


def test_reading_points_without_a_space():
    model = lomvar.Lomvar(1)
    for name in ("data", "colors"):
        with raises_internal(NO_SPACE):
            getattr(model, name)


# Values chosen so that every conversion step matters: rounding to float, integers that a
# double or a float cannot hold exactly, the ends of each integer range.
DTYPE_VALUES = {
    "float64": [0.1, -2.5, 1e39, 1e-46, np.nan, -0.0, 3.4028235e38, np.inf],
    "float32": [0.1, -2.5, 3.4028235e38, 1e-45, np.nan, -0.0, 7.0, -np.inf],
    "float16": [0.1, -2.5, 65504.0, 6e-8, np.nan, -0.0, 7.0, 1.0],
    "int8": [-128, 127, 0, -1, 5, 6, 7, 8],
    "int16": [-32768, 32767, 0, -1, 5, 6, 7, 8],
    "int32": [-2**31, 2**31 - 1, 16777217, -16777219, 5, 6, 7, 8],
    "int64": [-2**63, 2**63 - 1, 2**53 + 1, 2**62 + 2**38 + 1, -16777217, 6, 7, 8],
    "uint8": [0, 255, 1, 2, 3, 4, 5, 6],
    "uint16": [0, 65535, 1, 2, 3, 4, 5, 6],
    "uint32": [0, 2**32 - 1, 16777217, 2, 3, 4, 5, 6],
    "uint64": [0, 2**64 - 1, 2**63 + 2**11 + 1, 2**53 + 1, 3, 4, 5, 6],
    "bool": [True, False, True, True, False, False, True, False],
    "object": [1, 0.1, 2**70, np.float32(0.3), 5, 6, 7, 8],
}


def layouts(base):
    """The same 4 x 2 matrix in various memory layouts."""
    yield "C", np.ascontiguousarray(base)
    yield "F", np.asfortranarray(base)
    yield "rows reversed", np.ascontiguousarray(base[::-1])[::-1]
    yield "columns reversed", np.ascontiguousarray(base[:, ::-1])[:, ::-1]
    wide = np.zeros((8, 6), dtype=base.dtype)
    wide[::2, ::3] = base
    yield "strided", wide[::2, ::3]
    yield "transposed", np.ascontiguousarray(base.T).T
    if base.dtype != object:
        yield "read-only", np.frombuffer(base.tobytes(), dtype=base.dtype).reshape(base.shape)
    if base.dtype.kind in "fiu" and base.dtype.itemsize > 1:
        yield "big-endian", base.astype(base.dtype.newbyteorder(">"))


@pytest.mark.parametrize("dtype", list(DTYPE_VALUES))
def test_array_data_reads_like_the_sequence_path(dtype):
    base = np.array(DTYPE_VALUES[dtype], dtype=dtype).reshape(4, 2)
    colors = [0, 1, 2, 3]
    expected = float_bits(inserted(SequenceOnly(base), colors).data)
    assert float_bits(inserted(base.tolist(), colors).data) == expected
    for name, data in layouts(base):
        assert np.array_equal(data, base, equal_nan=base.dtype.kind == "f"), name
        assert float_bits(inserted(data, colors).data) == expected, name


def test_broadcast_rows_are_read_by_their_strides():
    row = np.array([1.5, -2.0, 3.25])
    data = np.broadcast_to(row, (4, 3))
    assert inserted(data, [0, 1, 2, 3]).data == [row.tolist()] * 4


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64", "uint8", "uint16",
                                   "uint32", "uint64"])
def test_array_colors_read_like_the_sequence_path(dtype):
    info = np.iinfo(dtype)
    labels = np.array([0, 1, 2, min(info.max, 2**24 - 1), 3, 4], dtype=dtype)
    data = np.zeros((len(labels), 1))
    expected = inserted(data, SequenceOnly(labels)).colors
    assert expected == [int(v) for v in labels]
    for colors in (labels, labels[::-1][::-1], np.repeat(labels, 2)[::2], labels.astype(
            labels.dtype.newbyteorder(">"))):
        assert inserted(data, colors).colors == expected


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64"])
def test_negative_array_color_is_the_sequence_paths_overflow(dtype):
    labels = np.array([0, 3, -5, -1], dtype=dtype)
    data = np.zeros((4, 1))
    with pytest.raises(OverflowError) as from_sequence:
        inserted(data, SequenceOnly(labels))
    with pytest.raises(OverflowError) as from_list:
        inserted(data, labels.tolist())
    with pytest.raises(OverflowError) as from_array:
        inserted(data, labels)
    assert str(from_array.value) == str(from_sequence.value) == str(from_list.value)


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16", "bool", "object"])
def test_other_color_dtypes_fail_as_on_the_sequence_path(dtype):
    labels = np.array([1, 0, 2], dtype=dtype)
    data = np.zeros((3, 1))

    def outcome(colors):
        try:
            return inserted(data, colors).colors
        except TypeError as error:
            return str(error)

    assert outcome(labels) == outcome(SequenceOnly(labels))


@pytest.mark.parametrize("data", [
    np.zeros(3),                       # one dimension: rows are numbers
    np.zeros((2, 3, 1)),               # three dimensions: numbers are rows
    np.float64(1.0),                   # zero dimensions
])
def test_arrays_of_other_shapes_fail_as_on_the_sequence_path(data):
    def outcome(value):
        try:
            return inserted(value, [0, 1, 2]).data
        except TypeError as error:
            return str(error)

    assert outcome(data) == outcome(SequenceOnly(data) if np.ndim(data) else data)
    assert isinstance(outcome(data), str)


def test_other_buffer_exporters():
    colors = bytes([0, 1, 2])
    data = memoryview(array.array("f", [0.5, 1.5, 2.5, 3.5, 4.5, 5.5])).cast("B").cast("f", (3, 2))
    model = inserted(data, colors)
    assert model.data == [[0.5, 1.5], [2.5, 3.5], [4.5, 5.5]]
    assert model.colors == [0, 1, 2]
    model.insert(data, array.array("q", [5, 6, 7]))
    assert model.colors == [5, 6, 7]


@pytest.mark.parametrize("name", sorted(p.name for p in DATASETS.glob("*.npz")))
def test_datasets_read_the_same_both_ways(name):
    with np.load(DATASETS / name) as archive:
        x, y = archive["x"], archive["y"]
    from_arrays = inserted(x, y)
    from_lists = inserted(x.tolist(), y.tolist())
    assert from_arrays.colors == from_lists.colors == y.tolist()
    arrays_data = np.array(from_arrays.data)
    assert arrays_data.shape == x.shape
    assert arrays_data.tobytes() == np.array(from_lists.data).tobytes()
    assert np.array_equal(arrays_data, x.astype(np.float32).astype(np.float64))
