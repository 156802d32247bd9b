"""The results corpus: the build returns the recorded centers, radius and assignment for every
instance and thread count. After a change that may return other optimal answers, rerun
tests/corpus/regenerate.py and review the diff of tests/corpus/results.json."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "corpus"))
import corpus  # noqa: E402

ENTRIES = corpus.load()


def test_corpus_lists_every_instance():
    assert [entry["name"] for entry in ENTRIES] == [i["name"] for i in corpus.instances()]


@pytest.mark.parametrize("thread_count", [2, 5])
@pytest.mark.parametrize("entry", ENTRIES, ids=[entry["name"] for entry in ENTRIES])
def test_result_matches_corpus(entry, thread_count):
    instance = {key: entry[key] for key in corpus.instances()[0]}
    expected = {key: entry[key] for key in ("centers", "radius", "assignment_sha256")}
    assert corpus.solve(instance, thread_count) == expected
