"""Docstrings of every member, and the type stubs that describe the same interface."""

import ast
import pathlib
import sysconfig

import pytest

import lomvar

OPTIONS = (
    "# Optional input as keyword-arguments:\n"
    "* verbose = 1 (0: silent, 1: brief, 2: verbose)\n"
    "* thread_count = #cores (specifying the number of threads used for phase 4 and 5)\n"
    "* phase_2_rerun = True (boolean to indicate whether phase 2 is rerun at the end in order to\n"
    "obtain the optimal privacy-conserving assignment for the computed centers.)\n"
    "* phase_5_gonzalez = False: determining whether a colored-based gonzalez is run during\n"
    "phase 5. This heuristics causes the final centers to be more spread within the same cluster."
)

DOCSTRINGS = {
    "insert": (
        "Input:\n"
        "Input: 2d-Array. An array of Datapoints, which are an array of dimension-many floats\n"
        "(Value).\n"
        "A 1d-Array containing a color-label for each datapoint.\n"
        "\n"
        "Creates a MetricSpace with colors.\n"
        "Use execute() to compute a clustering."
    ),
    "fit": (
        "Executes the algorithm.\n"
        "\n"
        "# Input:\n"
        "* 2d-Array. An array of Datapoints, which are an array of dimension-many floats\n"
        "(Value).\n"
        "* A 1d-Array containing a color-label for each datapoint.\n"
        "\n" + OPTIONS + "\n"
        "\n"
        "First creates a MetricSpace. Then executes the algorithm. Output are saved into the "
        "model\nand can be accessed via model.centers or model.labels."
    ),
    "compute_clustering": (
        "Executes the algorithm. Space (created from datapoints and colors) must be set "
        "beforehand.\n\n" + OPTIONS
    ),
    "centers": (
        "Returns a list of point-indices. The point corresponding to centers[i] is hence,\n"
        "X[centers[i]]. All points assigned to this center have the label i."
    ),
    "cluster_labels": (
        "Returns the cluster index (0,1,2..,m) for each point. If a point is not assignet use "
        "None instead."
    ),
    "assignment": (
        "Returns the center (in form of a point index) for each point. If a point is not "
        "assignet use None instead."
    ),
    "number_of_centers": "Returns the number of centers.",
    "radius": "Return the radius of the current cluster.",
    "running_time": "Return as float specifying the running time of the computation in sec.",
    "save_clustering_to_file": "Saves clusterig in txt-file. One line for each cluster.",
    "load_space_from_file": (
        "Load points and colours from txt-file.\n"
        "Input: file_path to txt-file in which each line represents one point: first the "
        "position as\n"
        "float, last entry is the color label as int. Values are separated by ',' (no comma at "
        "the\n"
        "end)\n"
        "Optional: expected can be set to the expected number of points to speed up the "
        "process.\n"
        "(Default: 1000).\n"
        "Optional: verbose = 1 (0: silent, 1: brief, 2: verbose)"
    ),
    "plot2d": (
        "Plot the clustering into the 2d-plane. Matplotlib must be installed.\n"
        "Optional: Specify the dimension for the x- and y-axes via x_dim and y_dim.\n"
        "Default is x_dim = 0, y_dim = 1."
    ),
    "private_assignment_by_centers": (
        "Computes a private assignment for the given list of centers (by point idx).\n"
        "Needs data to be assigned to the model and a clustering problem.\n"
        "Ignores the color data, as well as, k and rep_intervals and only uses data and\n"
        "privacy_bound.\n"
        "The assignment can be accessed by model.assignment and the radius via model.radius.\n"
        "Note that this does not compute a lomvar clustering."
    ),
    # Documented by the empty string.
    "k": "",
    "privacy_bound": "",
    "rep_intervals": "",
    "data": "",
    "colors": "",
    # The interpreter shows the empty docstring of a method as None.
    "set_problem_parameters": None,
}

METHODS = {"set_problem_parameters", "insert", "fit", "compute_clustering",
           "save_clustering_to_file", "load_space_from_file", "plot2d",
           "private_assignment_by_centers"}
WRITABLE = {"k", "privacy_bound", "rep_intervals"}

# Parameters as (name, kind, default); kind is "pos" (positional or keyword) or "kw".
SIGNATURES = {
    "__new__": [("k", "pos", None), ("privacy_bound", "pos", "1"), ("rep_intervals", "pos", "[]")],
    "set_problem_parameters": [("k", "pos", None), ("privacy_bound", "pos", None),
                               ("rep_intervals", "pos", None)],
    "insert": [("data", "pos", None), ("colors", "pos", None)],
    "fit": [("data", "pos", None), ("colors", "pos", None), ("verbose", "kw", "1"),
            ("thread_count", "kw", "0"), ("phase_2_rerun", "kw", "True"),
            ("phase_5_gonzalez", "kw", "False")],
    "compute_clustering": [("verbose", "kw", "1"), ("thread_count", "kw", "0"),
                           ("phase_2_rerun", "kw", "True"), ("phase_5_gonzalez", "kw", "False")],
    "save_clustering_to_file": [("file_path", "pos", None)],
    "load_space_from_file": [("file_path", "pos", None), ("expected", "kw", "1000"),
                             ("verbose", "kw", "1")],
    "plot2d": [("x_dim", "kw", "0"), ("y_dim", "kw", "1")],
    "private_assignment_by_centers": [("centers", "pos", None), ("thread_count", "kw", "0")],
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_runtime_docstrings(name):
    member = vars(lomvar.Lomvar)[name]
    assert member.__doc__ == DOCSTRINGS[name]


def test_every_member_is_listed():
    members = {name for name in vars(lomvar.Lomvar) if not name.startswith("__")}
    assert members == set(DOCSTRINGS)
    for name in members:
        kind = type(vars(lomvar.Lomvar)[name]).__name__
        assert kind == ("method_descriptor" if name in METHODS else "getset_descriptor"), name


def stub_paths():
    platlib = pathlib.Path(sysconfig.get_paths()["platlib"])
    return [platlib / "lomvar.pyi", platlib / "lomvar-stubs" / "__init__.pyi"]


def test_stubs_are_installed_beside_the_module():
    module_dir = pathlib.Path(lomvar.__file__).parent
    beside, package = stub_paths()
    assert beside.parent == module_dir
    assert beside.read_text() == package.read_text()


def stub_class():
    tree = ast.parse(stub_paths()[0].read_text())
    [cls] = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Lomvar"]
    return cls


def stub_members():
    members = {}
    for node in stub_class().body:
        if isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            members.setdefault(node.name, []).append((decorators, node))
    return members


def test_stub_docstrings_match_the_runtime():
    members = stub_members()
    for name, expected in DOCSTRINGS.items():
        decorators, node = members[name][0]
        stub_doc = ast.get_docstring(node, clean=True)
        assert stub_doc == (expected or None), name


def test_stub_properties():
    members = stub_members()
    for name in set(DOCSTRINGS) - METHODS:
        kinds = [decorators for decorators, _ in members[name]]
        expected = [["property"]] + ([[f"{name}.setter"]] if name in WRITABLE else [])
        assert kinds == expected, name


def parameters(node):
    args = node.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    for arg, default in zip(positional[1:], defaults[1:]):
        out.append((arg.arg, "pos", None if default is None else ast.unparse(default)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "kw", None if default is None else ast.unparse(default)))
    return out


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_stub_signatures(name):
    [(_, node)] = stub_members()[name]
    assert parameters(node) == SIGNATURES[name]
    assert node.returns is not None


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_runtime_accepts_the_stub_signature(name):
    # Every keyword of the table is accepted by the member itself (unknown ones are not).
    model = lomvar.Lomvar(1)
    member = lomvar.Lomvar if name == "__new__" else getattr(model, name)
    full = "Lomvar.__new__()" if name == "__new__" else f"Lomvar.{name}()"
    with pytest.raises(TypeError, match=r"^" + full.replace("(", r"\(").replace(")", r"\)") +
                       " got an unexpected keyword argument 'not_a_parameter'$"):
        member(**{p: None for p, _, _ in SIGNATURES[name]}, not_a_parameter=1)
