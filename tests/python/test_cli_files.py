"""How the command-line tool writes its clustering file and its summary: every kind of
target (a new or existing file, a link, a hard link, a FIFO, a device, a file the user may
not write, a full disk), and SIGINT/SIGTERM while the file is being written. The installed
executable on files in a temporary folder; the folder is checked afterwards for
temporaries left behind."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from lomvar_test_support import LOMVAR

TEMPORARY_PREFIX = ".lomvar-"
CANNOT_OPEN = "Cannot open file for writing clustering: "
IS_ROOT = os.geteuid() == 0


def run(*args, **options):
    return subprocess.run([str(LOMVAR), *map(str, args)], capture_output=True, text=True,
                          **options)


def assign_args(points, target):
    return ["assign", points, "--centers", "0,5", "--privacy-bound", "3", "--verbose", "0",
            "-o", target]


@pytest.fixture
def points(tmp_path):
    path = tmp_path / "points.csv"
    path.write_text("".join(f"{i}.0,{i % 3}.0,{i % 2}\n" for i in range(10)))
    return path


@pytest.fixture
def expected_text(points, tmp_path):
    """The clustering file of `assign_args` written as a new file."""
    reference = tmp_path / "reference" / "clustering.txt"
    reference.parent.mkdir()
    result = run(*assign_args(points, reference))
    assert result.returncode == 0, result.stderr
    text = reference.read_text()
    shutil.rmtree(reference.parent)
    return text


def writing_into(pid, folder):
    """Whether process `pid` has a file in `folder` open (the unnamed file being written
    shows as "folder/#123 (deleted)")."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith(f"{folder}/"):
                return True
        except OSError:
            pass
    return False


def leftovers(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith(TEMPORARY_PREFIX))


# ------------------------------------------------------------------ kinds of targets

def test_a_link_is_followed_and_stays_a_link(points, expected_text, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "clustering.txt").write_text("old")
    (real / "clustering.txt").chmod(0o640)
    link = tmp_path / "link.txt"
    link.symlink_to("real/clustering.txt")
    result = run(*assign_args(points, link))
    assert result.returncode == 0, result.stderr
    assert link.is_symlink() and os.readlink(link) == "real/clustering.txt"
    assert (real / "clustering.txt").read_text() == expected_text
    assert stat.S_IMODE((real / "clustering.txt").stat().st_mode) == 0o640
    assert leftovers(tmp_path) == [] and leftovers(real) == []


def test_a_hard_linked_file_is_written_in_place_for_every_name(points, expected_text, tmp_path):
    first = tmp_path / "first.txt"
    first.write_text("an old clustering that is longer than the new one" * 10)
    second = tmp_path / "second.txt"
    os.link(first, second)
    inode = first.stat().st_ino
    result = run(*assign_args(points, second))
    assert result.returncode == 0, result.stderr
    assert first.read_text() == second.read_text() == expected_text
    assert first.stat().st_ino == second.stat().st_ino == inode
    assert leftovers(tmp_path) == []


def test_a_fifo_is_written_in_place_for_its_reader(points, expected_text, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    # A daemon: should the FIFO be replaced, its reader would wait for a writer forever.
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()), daemon=True)
    reader.start()
    result = run(*assign_args(points, fifo), timeout=60)
    reader.join(timeout=10)
    assert result.returncode == 0, result.stderr
    assert received == [expected_text]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("target", ["/dev/stdout", "-"])
def test_the_clustering_on_stdout_gets_it_alone_and_the_summary_goes_to_stderr(
        points, expected_text, target):
    result = run(*assign_args(points, target))
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected_text
    assert result.stderr.startswith("Radius: ")
    assert os.path.islink("/dev/stdout")


def test_points_from_stdin_and_the_clustering_to_stdout_make_a_pipe(points, expected_text):
    result = run(*assign_args("-", "-"), input=points.read_text())
    assert (result.returncode, result.stdout) == (0, expected_text)
    assert result.stderr.startswith("Radius: ")


def test_dev_stdout_redirected_to_a_file_gets_the_clustering_alone(points, expected_text, tmp_path):
    output = tmp_path / "output.txt"
    with open(output, "w") as stdout:
        result = subprocess.run([str(LOMVAR), *map(str, assign_args(points, "/dev/stdout"))],
                                stdout=stdout, stderr=subprocess.PIPE, text=True)
    assert result.returncode == 0, result.stderr
    assert output.read_text() == expected_text
    assert result.stderr.startswith("Radius: ")
    assert leftovers(tmp_path) == []


def test_the_longest_valid_name_works(points, expected_text, tmp_path):
    target = tmp_path / ("n" * 255)
    for _ in range(2):  # new, then replaced
        result = run(*assign_args(points, target))
        assert result.returncode == 0, result.stderr
        assert target.read_text() == expected_text
    assert leftovers(tmp_path) == []


def test_a_name_too_long_is_refused_before_the_run(points, tmp_path):
    result = run(*assign_args(points, tmp_path / ("n" * 256)))
    assert result.returncode == 1
    assert result.stderr == f"lomvar assign: {CANNOT_OPEN}File name too long (os error 36)\n"


def test_a_file_the_user_may_not_write_is_refused_and_kept(points):
    """The folder allows a rename over the file, the file's own permission does not. As
    root, the tool runs as the unprivileged user `nobody` on a file root owns."""
    folder = Path(tempfile.mkdtemp(prefix="lomvar-readonly-"))
    try:
        folder.chmod(0o777)
        shared_points = folder / "points.csv"
        shutil.copy(points, shared_points)
        shared_points.chmod(0o644)
        target = folder / "clustering.txt"
        target.write_text("keep me")
        target.chmod(0o444 if not IS_ROOT else 0o644)
        executable = LOMVAR
        if IS_ROOT:
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                pytest.skip("running as root without setpriv to become an unprivileged user")
            # A copy the unprivileged user can reach whatever the checkout's permissions.
            executable = folder / "lomvar"
            shutil.copy(LOMVAR, executable)
            executable.chmod(0o755)
        command = [str(executable), *map(str, assign_args(shared_points, target))]
        if IS_ROOT:
            command = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 1, result.stdout
        assert result.stderr == f"lomvar assign: {CANNOT_OPEN}Permission denied (os error 13)\n"
        assert target.read_text() == "keep me"
        assert leftovers(folder) == []
    finally:
        shutil.rmtree(folder)


def test_a_failing_summary_write_is_a_failure():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    with tempfile.TemporaryDirectory() as folder:
        points = Path(folder) / "points.csv"
        points.write_text("0,0\n1,0\n")
        with open("/dev/full", "w") as full:
            result = subprocess.run([str(LOMVAR), "assign", points, "--centers", "0", "--verbose", "0"],
                                    stdout=full, stderr=subprocess.PIPE, text=True)
    assert result.returncode == 1
    assert result.stderr == ("lomvar assign: Could not write the summary to standard output: "
                             "No space left on device (os error 28)\n")


# ------------------------------------------- devices and a full disk, in a mount namespace

# How each file system is mounted at $MNT: a 64 KiB tmpfs (which can reserve room with
# fallocate) or a 100 KiB ext2 image on a loop device (which cannot).
MOUNTS = {
    "tmpfs": 'mount -t tmpfs -o size=64k tmpfs "$MNT"',
    "ext2": 'truncate -s 100k "$OUT/ext2.img"; mkfs.ext2 -q -F -b 1024 -N 16 "$OUT/ext2.img"; '
            'mount -o loop "$OUT/ext2.img" "$MNT"',
}


def in_private_mount(tmp_path, script, file_system="tmpfs"):
    """Runs `script` (sh) in a private mount namespace with a small file system mounted at
    $MNT, so that device nodes and a full disk touch nothing outside the test."""
    unshare = shutil.which("unshare")
    if not IS_ROOT or unshare is None:
        pytest.skip("needs root and unshare for a private mount namespace")
    mount_point = tmp_path / "mnt"
    mount_point.mkdir(exist_ok=True)
    env = dict(os.environ, MNT=str(mount_point), LOMVAR=str(LOMVAR), OUT=str(tmp_path),
               PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    setup = "set -e; " + MOUNTS[file_system] + "\n"
    probe = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", setup],
                           capture_output=True, text=True, env=env)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount {file_system} in a private mount namespace: "
                    f"{probe.stderr.strip()}")
    return subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", setup + script],
                          capture_output=True, text=True, env=env)


def test_a_device_is_written_in_place(points, tmp_path):
    result = in_private_mount(tmp_path, f"""
        mknod "$MNT/null" c 1 3
        "$LOMVAR" {' '.join(map(str, assign_args(points, '"$MNT/null"')))} > "$OUT/summary"
        stat -c %F "$MNT/null" > "$OUT/kind"
        ls -A "$MNT" > "$OUT/listing"
    """)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "summary").read_text().startswith("Radius: ")
    assert (tmp_path / "kind").read_text() == "character special file\n"
    assert (tmp_path / "listing").read_text() == "null\n"


@pytest.fixture
def big_points(tmp_path):
    """20,000 points, whose clustering file (about 110 KB) does not fit on the tmpfs."""
    path = tmp_path / "big.csv"
    path.write_text("".join(f"{i % 100}.5,{i // 100}.25,{i % 3}\n" for i in range(20_000)))
    return path


@pytest.mark.parametrize("file_system", ["tmpfs", "ext2"])
@pytest.mark.parametrize("target_kind", ["new", "existing", "hard-linked"])
def test_a_full_disk_fails_the_write_and_keeps_the_old_file(big_points, tmp_path, target_kind,
                                                             file_system):
    prepare = {
        "new": "",
        "existing": 'printf old > "$MNT/out.txt"',
        "hard-linked": 'printf old > "$MNT/out.txt"; ln "$MNT/out.txt" "$MNT/other.txt"',
    }[target_kind]
    result = in_private_mount(tmp_path, f"""
        {prepare}
        status=0
        "$LOMVAR" assign "{big_points}" --centers 0,1 --verbose 0 -o "$MNT/out.txt" \
            > "$OUT/summary" 2> "$OUT/errors" || status=$?
        echo $status > "$OUT/status"
        ls -A "$MNT" > "$OUT/listing"
        cat "$MNT/out.txt" > "$OUT/content" 2>/dev/null || echo missing > "$OUT/content"
    """, file_system)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "status").read_text() == "1\n"
    assert (tmp_path / "errors").read_text() == (
        "lomvar assign: Could not write into centers-file: No space left on device (os error 28)\n")
    assert (tmp_path / "summary").read_text() == ""
    expected_names = {"new": "", "existing": "out.txt\n", "hard-linked": "other.txt\nout.txt\n"}
    listing = (tmp_path / "listing").read_text().replace("lost+found\n", "")
    assert listing == expected_names[target_kind]  # no temporary
    assert (tmp_path / "content").read_text() == ("missing\n" if target_kind == "new" else "old")


# ------------------------------------------------------------ signals during the write

@pytest.fixture(scope="module")
def large_points(tmp_path_factory):
    """300,000 points: their clustering file takes milliseconds to write and sync."""
    path = tmp_path_factory.mktemp("large") / "large.csv"
    rng = np.random.default_rng(5)
    coordinates = np.round(rng.normal(size=(300_000, 2)), 3)
    labels = np.arange(300_000) % 3
    np.savetxt(path, np.column_stack([coordinates, labels]), fmt=["%.3f", "%.3f", "%d"],
               delimiter=",")
    return path


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_writing_leaves_no_temporary_and_the_old_file(large_points, tmp_path, signum):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "clustering.txt"
    caught = 0
    for _ in range(20):
        target.write_text("old")
        process = subprocess.Popen(
            [str(LOMVAR), "assign", str(large_points), "--centers", "0,1,2", "--verbose", "0",
             "-o", str(target)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = False
        while process.poll() is None and not seen:
            seen = writing_into(process.pid, folder)
        if seen:
            process.send_signal(signum)
        _, errors = process.communicate(timeout=120)
        assert leftovers(folder) == []
        content = target.read_text()
        assert content == "old" or content.startswith("0:"), content[:100]
        if process.returncode == -signum:
            caught += 1
            assert errors == b""
            if content == "old":
                break
        else:
            assert process.returncode == 0, errors
    assert caught > 0, "no signal arrived while the file was being written"


def test_a_signal_during_the_run_ends_it_with_the_signals_status(large_points, tmp_path):
    target = tmp_path / "clustering.txt"
    target.write_text("old")
    process = subprocess.Popen([str(LOMVAR), "assign", str(large_points), "--centers", "0,1,2",
                                "--verbose", "0", "-o", str(target)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.05)
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=120)
    assert process.returncode == -signal.SIGTERM
    assert target.read_text() == "old"
    assert leftovers(tmp_path) == []
