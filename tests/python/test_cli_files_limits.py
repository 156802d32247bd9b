"""The clustering file where writing it meets a limit: a link planted in a sticky folder
(with the kernel's protected-symlink rule on and off), the process's file-size limit with
SIGXFSZ ignored and at its default, and a terminating signal while the `lomvar` module
saves. Every case keeps the old content and leaves no temporary file."""

import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

from lomvar_test_support import LOMVAR
from test_cli_files import (  # noqa: F401  (fixtures)
    IS_ROOT, assign_args, big_points, expected_text, leftovers, points, run, writing_into)

PROTECTED_SYMLINKS = "/proc/sys/fs/protected_symlinks"
NOBODY = 65534


@pytest.fixture
def protected_symlinks():
    """Sets the kernel's protected-symlink rule for the test and restores it afterwards."""
    if not IS_ROOT or not os.access(PROTECTED_SYMLINKS, os.W_OK):
        pytest.skip("needs root and a writable fs.protected_symlinks")
    with open(PROTECTED_SYMLINKS) as file:
        before = file.read().strip()

    def set_to(value):
        try:
            with open(PROTECTED_SYMLINKS, "w") as file:
                file.write(value)
        except OSError as error:
            pytest.skip(f"cannot set fs.protected_symlinks: {error}")

    yield set_to
    with open(PROTECTED_SYMLINKS, "w") as file:
        file.write(before)


@pytest.mark.parametrize("guard", ["1", "0"], ids=["guard-on", "guard-off"])
@pytest.mark.parametrize("victim_exists", [True, False], ids=["existing", "dangling"])
def test_a_link_planted_in_a_sticky_folder_gets_the_checks_of_a_shell_redirect(
        points, expected_text, tmp_path, protected_symlinks, guard, victim_exists):
    sticky = tmp_path / "sticky"
    sticky.mkdir()
    sticky.chmod(0o1777)
    victim = tmp_path / "victim.txt"
    link = sticky / "out.txt"
    link.symlink_to(victim)
    os.lchown(link, NOBODY, NOBODY)  # planted by another user

    def reset():
        if victim_exists:
            victim.write_text("precious")
        elif victim.exists():
            victim.unlink()

    protected_symlinks(guard)
    reset()
    shell = subprocess.run(["sh", "-c", 'printf x > "$1"', "sh", str(link)], capture_output=True)
    reset()
    result = run(*assign_args(points, link))
    assert link.is_symlink() and os.readlink(link) == str(victim)
    assert leftovers(sticky) == [] and leftovers(tmp_path) == []
    if guard == "1":
        assert shell.returncode != 0
        assert result.returncode == 1
        assert result.stderr == ("lomvar assign: Cannot open file for writing clustering: "
                                 "Permission denied (os error 13)\n")
        assert (victim.read_text() == "precious") if victim_exists else not victim.exists()
    else:
        assert shell.returncode == 0
        assert result.returncode == 0, result.stderr
        assert victim.read_text() == expected_text


@pytest.mark.parametrize("sigxfsz", [signal.SIG_IGN, signal.SIG_DFL], ids=["ignored", "default"])
@pytest.mark.parametrize("target_kind", ["new", "existing", "hard-linked"])
def test_a_text_beyond_the_file_size_limit_is_refused_before_any_file_changes(
        big_points, tmp_path, target_kind, sigxfsz):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "clustering.txt"
    if target_kind != "new":
        target.write_text("old")
    if target_kind == "hard-linked":
        os.link(target, folder / "other.txt")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        signal.signal(signal.SIGXFSZ, sigxfsz)

    result = run("assign", big_points, "--centers", "0,1", "--verbose", "0", "-o", target,
                 preexec_fn=limit)
    assert result.returncode == 1, result.stderr
    assert result.stderr == (
        "lomvar assign: Could not write into centers-file: File too large (os error 27)\n")
    assert result.stdout == ""
    assert leftovers(folder) == []
    if target_kind == "new":
        assert not target.exists()
    else:
        assert target.read_text() == "old"


SAVE_LOOP = textwrap.dedent("""
    import signal
    import sys
    import lomvar
    # The signals' own action, whatever the test run inherited (under nohup SIGHUP is ignored).
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
    n = 300_000
    model = lomvar.Lomvar(1, 1, [])
    model.insert([[float(i % 1000), float(i // 1000)] for i in range(n)], [i % 2 for i in range(n)])
    model.private_assignment_by_centers([0, 1, 2])
    print("ready", flush=True)
    while True:
        model.save_clustering_to_file(sys.argv[1])
""")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_the_module_ended_by_a_signal_while_saving_leaves_no_temporary(tmp_path, signum):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "clustering.txt"
    process = subprocess.Popen([sys.executable, "-c", SAVE_LOOP, str(target)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "ready\n", process.stderr.read()
    while process.poll() is None and not writing_into(process.pid, folder):
        pass
    process.send_signal(signum)  # while a file in the folder is open for the save
    process.communicate(timeout=120)
    assert process.returncode == -signum
    assert leftovers(folder) == []
    assert not target.exists() or target.read_text().startswith("0:")
