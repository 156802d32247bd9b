"""Reading the engine's point files: :func:`read_points`."""

from __future__ import annotations

import os

import numpy as np

from . import _native
from .errors import PointFileError

__all__ = ["read_points"]


def read_points(
    path: str | os.PathLike[str] | bytes | os.PathLike[bytes],
) -> tuple[np.ndarray, np.ndarray]:
    r"""Read a point file: the points and their group labels.

    The format is the one the ``lomvar`` command-line tool and
    ``lomvar.Lomvar.load_space_from_file`` read: UTF-8 text, one point per line, its
    coordinates and then its group label, separated by commas (no spaces, no header)::

        0.5,1.25,0
        3.0,-2.0,1

    The file is read by the engine's own reader, with the interpreter lock released;
    Ctrl-C stops it, also while it waits for a FIFO's writer. What a file can make it hold
    is bounded: a line longer than 16777216 bytes is refused, and memory grows with the
    points read, not with the values of the labels.

    Parameters
    ----------
    path : str, bytes or path-like
        The file to read; any name the operating system accepts (bytes that are no
        UTF-8 too).

    Returns
    -------
    X : ndarray of shape (n_samples, n_features), dtype float64
        The coordinates, one row per line.
    groups : ndarray of shape (n_samples,), dtype int64
        The label at the end of every line, ready for ``sensitive_features``.

    Raises
    ------
    FileNotFoundError, PermissionError, IsADirectoryError
        When the file cannot be opened (``errno`` and ``filename`` are set).
    PointFileError
        When a line is not a point (a ValueError); the message names the line,
        counted from 0, or says what was too large.
    KeyboardInterrupt
        On Ctrl-C while the file is read.

    Notes
    -----
    The coordinates are parsed as single-precision (float32) values, as the engine reads
    them, and then widened exactly to float64: a value keeps about 7 significant digits
    (``0.1`` becomes ``0.10000000149011612``, ``123456789`` becomes ``123456792``).
    ``nan`` and ``inf`` are read as such (:meth:`RepresentativeKCenter.fit` refuses them).
    To keep the full precision of the text, read the file with
    ``numpy.loadtxt(path, delimiter=",")`` instead. Labels are integers from 0 to
    16777215.

    Examples
    --------
    >>> import os, tempfile
    >>> from lomvar_ml import RepresentativeKCenter, read_points
    >>> with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as file:
    ...     _ = file.write("0,0,0\n0,1,1\n10,0,0\n10,1,1\n")
    >>> X, groups = read_points(file.name)
    >>> X.shape, X.dtype, groups.tolist()
    ((4, 2), dtype('float64'), [0, 1, 0, 1])
    >>> RepresentativeKCenter(2, privacy_bound=2).fit(X, sensitive_features=groups).radius_
    1.0
    >>> os.remove(file.name)
    """
    # The bytes the operating system takes, so a name that is no UTF-8 works too.
    encoded = os.fsencode(path)
    name = os.fsdecode(encoded)
    try:
        coordinates, labels, n, d = _native.read_points(encoded)
    except OSError as error:
        raise OSError(error.errno, error.strerror, os.fspath(path)) from None
    except _native.ProblemError as error:
        raise PointFileError(f"cannot read points from {name!r}: {error}") from None
    X = np.frombuffer(coordinates, dtype=np.float32).reshape(n, d).astype(np.float64)
    groups = np.frombuffer(labels, dtype=np.int64)
    return X, groups
