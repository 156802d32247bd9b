"""Sphinx configuration of the lomvar site (built by scripts/docs.sh into build/docs/html).

The API pages are generated from the installed package's docstrings (numpydoc), the gallery
runs the scripts of examples/ and shows what they print and draw, and the guide pages are
MyST Markdown: every page in guide/ is listed by a glob, so a new page appears on its own.
"""

from __future__ import annotations

import os
import re
from importlib import metadata

project = "lomvar"
author = "the lomvar developers"
copyright = "2026, the lomvar developers"
try:
    release = metadata.version("lomvar")
except metadata.PackageNotFoundError:  # built without the package installed
    release = "0.0.0"
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# The gallery writes its pages into auto_examples/; sg_execution_times lists its timings.
exclude_patterns = ["_build", "sg_execution_times.rst", "**/*.ipynb"]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# numpydoc renders the docstrings; the methods are documented in full on the class page,
# so the extra member tables numpydoc can add are left out.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
autodoc_typehints = "none"
autodoc_member_order = "bysource"

sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    # Executed: the examples that draw. The Dask example starts a cluster of 4,000,000 points
    # and is shown as source only; make_points.py is the main job's file writer.
    # The pattern is searched in the whole path: the separator keeps dask_blobs.py out.
    "filename_pattern": r"[\\/](adult_race|blobs|plot_[a-z_]+)\.py$",
    "ignore_pattern": r"(make_points|__init__)\.py$",
    "image_scrapers": ("matplotlib",),
    "abort_on_example_error": True,
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "min_reported_time": 1,
    "show_memory": False,
    "reset_modules": ("matplotlib",),
    "plot_gallery": "True",
    # The API pages show the examples that use an object (the minigallery directive).
    "doc_module": ("lomvar_ml",),
    "backreferences_dir": "api/backreferences",
}
# The examples draw without a display. They find the shipped data sets themselves
# ($LOMVAR_DATASETS, else shared/datasets beside the checkout).
os.environ.setdefault("MPLBACKEND", "Agg")

html_theme = "pydata_sphinx_theme"
html_title = f"lomvar {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_static_path = ["_static"]
html_logo = "_static/lomvar.svg"
html_favicon = "_static/lomvar.svg"
html_css_files = ["lomvar.css"]
html_show_sourcelink = False
# Light by default; the theme's switch offers dark. The pages load nothing from other hosts
# (scripts/docs_browser_check.py fails on any request that does not succeed).
html_context = {"default_mode": "light"}


# In numpydoc's "name : type" lines a word ending in "_" (``n_centers_`` in a shape) would be
# read by reStructuredText as a link to a target of that name; it is meant as the attribute.
_TYPE_LINE = re.compile(r"^(\s*[\w*]+ : )(.*)$")
_TRAILING_UNDERSCORE = re.compile(r"(?<![`\\\w])(\w+)_(?=[,)\s]|$)")


def _escape_attribute_names(app, what, name, obj, options, lines):  # type: ignore[no-untyped-def]
    for i, line in enumerate(lines):
        match = _TYPE_LINE.match(line)
        if match:
            lines[i] = match.group(1) + _TRAILING_UNDERSCORE.sub(r"\1\\_", match.group(2))


def setup(app):  # type: ignore[no-untyped-def]
    # Before numpydoc (priority 500) turns the sections into reStructuredText.
    app.connect("autodoc-process-docstring", _escape_attribute_names, priority=100)
