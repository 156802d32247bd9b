"""The version of the installed package, read once from its metadata."""

from __future__ import annotations

from importlib import metadata

try:
    __version__ = metadata.version("lomvar")
except metadata.PackageNotFoundError:  # pragma: no cover - not installed
    __version__ = "0.0.0"
