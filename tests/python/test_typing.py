"""The installed type information as type checkers read it: mypy --strict and pyright accept
the lomvar_ml example and typed use of lomvar, pyright rejects run-time use of the lomvar
exception classes (declared, but not module attributes), and those declarations agree with
the classes the module raises."""

import ast
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import lomvar
from lomvar_test_support import clustering_missing_type, internal_error_type, invalid_problem_type

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "adult_race.py"

TYPED_LOMVAR = '''
from __future__ import annotations

import numpy as np
import lomvar


def reason(error: lomvar.InvalidClusteringProblemError) -> str:
    return str(error)


def solve(k: int) -> tuple[float, list[int]]:
    model = lomvar.Lomvar(k, 2, [(0, k)])
    data = np.zeros((8, 2))
    model.fit(data, np.zeros(8, dtype=np.int64), verbose=0)
    return model.radius, model.centers
'''

RUN_TIME_USE = '''
import lomvar

try:
    lomvar.Lomvar(0)
except lomvar.InvalidClusteringProblemError:
    pass
'''

# plot_clustering is loaded lazily at run time; type checkers must still see its signature.
WRONG_PLOT_CALL = '''
import numpy as np
from lomvar_ml import plot_clustering

plot_clustering(np.zeros((2, 2)), [0, 0], color_by="size")
'''

BIN = pathlib.Path(sys.executable).parent


def tool(name):
    path = shutil.which(name, path=str(BIN)) or shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed (it comes with the test extra: pip install '.[test]')")
    return path


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=240,
                          env=os.environ | {"PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"})


def pyright(files, cwd):
    if shutil.which("node") is None:
        # The PyPI wheel of pyright runs on an installed Node.js; without one it would try
        # to download Node, which an offline machine cannot.
        pytest.skip("pyright needs Node.js (node), which is not installed")
    return run([tool("pyright"), "--pythonpath", sys.executable, *files], cwd)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("typing")
    (folder / "typed_lomvar.py").write_text(TYPED_LOMVAR)
    (folder / "run_time_use.py").write_text(RUN_TIME_USE)
    (folder / "wrong_plot_call.py").write_text(WRONG_PLOT_CALL)
    return folder


def test_mypy_strict_accepts_the_example_and_typed_lomvar(sources):
    result = run([tool("mypy"), "--strict", "--cache-dir", str(sources / ".mypy_cache"),
                  str(EXAMPLE), str(sources / "typed_lomvar.py")], sources)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 2 source files")


def test_mypy_sees_the_signature_of_plot_clustering(sources):
    result = run([tool("mypy"), "--strict", "--cache-dir", str(sources / ".mypy_cache"),
                  str(sources / "wrong_plot_call.py")], sources)
    assert result.returncode == 1
    assert 'Argument "color_by" to "plot_clustering" has incompatible type' in result.stdout


def test_pyright_accepts_the_example_and_typed_lomvar(sources):
    result = pyright([str(EXAMPLE), str(sources / "typed_lomvar.py")], sources)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors, 0 warnings" in result.stdout


def test_pyright_rejects_run_time_use_of_the_exception_classes_and_a_wrong_plot_call(sources):
    result = pyright([str(sources / "run_time_use.py"), str(sources / "wrong_plot_call.py")],
                     sources)
    assert result.returncode == 1
    assert ('"InvalidClusteringProblemError" is marked as @type_check_only and can be used '
            "only in type annotations") in result.stdout
    assert 'Argument of type "Literal[\'size\']" cannot be assigned to parameter "color_by"' \
        in result.stdout
    assert "2 errors" in result.stdout


def raised_by_plot2d_with_a_missing_dimension():
    model = lomvar.Lomvar(1)
    model.fit(np.zeros((2, 2)), [0, 0], verbose=0)
    try:
        model.plot2d(x_dim=5)
    except Exception as error:
        return type(error)
    raise AssertionError("plot2d must fail")


def test_declared_exception_classes_are_those_raised_and_not_attributes():
    stub = pathlib.Path(sysconfig.get_paths()["platlib"]) / "lomvar.pyi"
    declared = {
        node.name: [ast.unparse(base) for base in node.bases]
        for node in ast.parse(stub.read_text()).body
        if isinstance(node, ast.ClassDef)
        and [ast.unparse(d) for d in node.decorator_list] == ["type_check_only"]
    }
    raised = [invalid_problem_type(), clustering_missing_type(),
              raised_by_plot2d_with_a_missing_dimension(), internal_error_type()]
    assert declared == {cls.__name__: [cls.__base__.__name__] for cls in raised}
    assert [cls.__module__ for cls in raised] == ["m", "m", "m", "lomvar"]
    for name in declared:
        assert not hasattr(lomvar, name)
    assert lomvar.__all__ == ["Lomvar"]
