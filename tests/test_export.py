import bz2
import errno
import gc
import gzip
import io
import json
import lzma
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import tracemalloc
import zipfile

import pandas as pd
import pytest

import marquel
from marquel.core import export

MISSING_ENGINE = "Parquet export requires 'pyarrow' or 'fastparquet'"


@pytest.fixture
def prices():
    return pd.DataFrame(
        {"SYMBOL": ["OGDC", "HBL"], "CLOSE": [101.5, 250.0]}
    ).set_index("SYMBOL")


def read_back(path, fmt):
    if fmt == "csv":
        return pd.read_csv(path)
    if fmt == "json":
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    return pd.read_parquet(path)


@pytest.mark.parametrize(
    "fmt, word",
    [("csv", "csv"), ("csv", ""), ("csv", "CSV"), ("json", "json"), ("json", "JSON"),
     ("parquet", "parquet"), ("parquet", "Parquet")],
)
def test_formats(tmp_path, prices, fmt, word):
    path = tmp_path / "prices.out"
    assert export.save_dataframe(prices, str(path), word) == str(path)
    content = read_back(path, fmt)
    if fmt == "csv":
        assert list(content.columns) == ["SYMBOL", "CLOSE"]
        assert content["SYMBOL"].tolist() == ["OGDC", "HBL"]
    elif fmt == "json":
        assert content == [{"CLOSE": 101.5}, {"CLOSE": 250.0}]
    else:
        pd.testing.assert_frame_equal(content, prices)


def test_compression_follows_the_file_name(tmp_path, prices):
    path = tmp_path / "prices.csv.gz"
    export.save_dataframe(prices, str(path))
    assert path.read_bytes()[:2] == b"\x1f\x8b"
    assert pd.read_csv(path)["SYMBOL"].tolist() == ["OGDC", "HBL"]


def test_relative_path_gives_absolute_path(tmp_path, monkeypatch, prices):
    monkeypatch.chdir(tmp_path)
    result = export.save_dataframe(prices, "prices.csv")
    assert os.path.isabs(result)
    assert result == str(tmp_path / "prices.csv")
    assert (tmp_path / "prices.csv").is_file()


def test_parent_directories_are_created(tmp_path, prices):
    path = tmp_path / "a" / "b" / "prices.json"
    export.save_dataframe(prices, str(path), format="json")
    assert json.loads(path.read_text()) == [{"CLOSE": 101.5}, {"CLOSE": 250.0}]


def test_unknown_format_names_it_as_given(tmp_path, prices):
    folder = tmp_path / "new"
    with pytest.raises(ValueError, match=r"^Unsupported format: XLSX$"):
        export.save_dataframe(prices, str(folder / "prices.xlsx"), "XLSX")
    assert folder.is_dir() and not any(folder.iterdir())


@pytest.mark.parametrize("frame", [None, pd.DataFrame()])
def test_nothing_to_save(tmp_path, frame):
    folder = tmp_path / "new"
    with pytest.raises(ValueError, match=r"^No data to save \(empty DataFrame\)$"):
        export.save_dataframe(frame, str(folder / "x.csv"))
    assert not folder.exists()


@pytest.mark.parametrize(
    "kwargs, name",
    [({"path": None}, "path"), ({"path": "x.csv", "format": None}, "format")],
)
def test_path_and_format_must_be_text(prices, kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        export.save_dataframe(prices, **kwargs)


def test_missing_parquet_engine(tmp_path, monkeypatch, prices):
    for module in ("pyarrow", "pyarrow.parquet", "fastparquet"):
        monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(RuntimeError) as raised:
        export.save_dataframe(prices, str(tmp_path / "x.parquet"), "parquet")
    assert str(raised.value) == MISSING_ENGINE
    assert isinstance(raised.value.__cause__, ImportError)
    assert list(tmp_path.iterdir()) == []


def test_other_parquet_failure_keeps_its_own_text(tmp_path):
    mixed = pd.DataFrame({"v": [1, "x"]})
    with pytest.raises(RuntimeError) as raised:
        export.save_dataframe(mixed, str(tmp_path / "x.parquet"), "parquet")
    cause = raised.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(raised.value) == str(cause) != MISSING_ENGINE
    assert list(tmp_path.iterdir()) == []


def half_written_csv(self, file, **kwargs):
    file.write(b"SYMBOL,CL")
    raise OSError("No space left on device")


@pytest.mark.parametrize(
    "fmt, frame, patch, error",
    [
        ("csv", pd.DataFrame({"v": [1]}), half_written_csv, OSError),
        ("parquet", pd.DataFrame({"v": [1, "x"]}), None, RuntimeError),
    ],
)
def test_failed_write_keeps_the_previous_file(tmp_path, monkeypatch, prices, fmt, frame, patch, error):
    path = tmp_path / f"prices.{fmt}"
    export.save_dataframe(prices, str(path), fmt)
    good = path.read_bytes()
    if patch:
        monkeypatch.setattr(pd.DataFrame, "to_csv", patch)
    with pytest.raises(error):
        export.save_dataframe(frame, str(path), fmt)
    assert path.read_bytes() == good
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


def test_write_goes_through_a_symbolic_link(tmp_path, prices):
    target = tmp_path / "data" / "prices.csv"
    target.parent.mkdir()
    target.write_text("old")
    link = tmp_path / "latest.csv"
    link.symlink_to(target)
    export.save_dataframe(prices, str(link))
    assert link.is_symlink()
    assert target.read_text().startswith("SYMBOL,CLOSE")


def test_parent_is_made_through_the_module_name(tmp_path, monkeypatch, prices):
    seen = []
    monkeypatch.setattr(export, "_ensure_parent", seen.append)
    export.save_dataframe(prices, str(tmp_path / "x.csv"))
    assert seen == [str(tmp_path / "x.csv")]


def test_ensure_parent(tmp_path, monkeypatch):
    export._ensure_parent(str(tmp_path / "a" / "b" / "x.csv"))
    assert (tmp_path / "a" / "b").is_dir()
    export._ensure_parent(str(tmp_path / "a" / "b" / "y.csv"))  # existing: no error
    monkeypatch.chdir(tmp_path)
    export._ensure_parent("bare.csv")
    assert list(tmp_path.iterdir()) == [tmp_path / "a"]


@pytest.mark.parametrize("mode", [0o600, 0o751, None], ids=["600", "751", "new"])
def test_replacing_keeps_the_permission_bits(tmp_path, prices, mode):
    path = tmp_path / "prices.csv"
    if mode is None:  # a new file: what a direct write gives it
        direct = tmp_path / "direct.csv"
        direct.touch()
        mode = stat.S_IMODE(direct.stat().st_mode)
    else:
        path.write_text("old")
        path.chmod(mode)
    export.save_dataframe(prices, str(path))
    assert stat.S_IMODE(path.stat().st_mode) == mode


def test_read_only_file_is_refused_before_writing(tmp_path, monkeypatch, prices):
    path = tmp_path / "prices.csv"
    path.write_text("old")
    path.chmod(0o444)
    if os.access(path, os.W_OK):  # a privileged user: answer as an ordinary one would
        monkeypatch.setattr(os, "access", lambda p, mode: bool(os.stat(p).st_mode & stat.S_IWUSR))
    with pytest.raises(PermissionError) as raised:
        export.save_dataframe(prices, str(path))
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, str(path))
    assert path.read_text() == "old"
    assert list(tmp_path.iterdir()) == [path]


@pytest.mark.parametrize(
    "name",
    [
        "p" * 243 + ".csv.gz",
        "\u00fc" * 121 + "p.csv.gz",  # two bytes a letter on disk
        "p." + "x" * 248,  # one long suffix
    ],
)
def test_longest_names_are_written(tmp_path, prices, name):
    assert len(os.fsencode(name)) == 250
    path = tmp_path / name
    export.save_dataframe(prices, str(path))
    assert path.read_bytes().startswith(b"\x1f\x8b") == name.endswith(".gz")
    assert pd.read_csv(path)["SYMBOL"].tolist() == ["OGDC", "HBL"]
    assert list(tmp_path.iterdir()) == [path]


@pytest.mark.parametrize("name", ["out", "out/", "keep.csv/", "keep.csv/.", "newdir/", "gone/../x.csv"])
def test_paths_a_direct_write_refuses_raise_the_same(tmp_path, prices, name):
    (tmp_path / "out").mkdir()
    (tmp_path / "keep.csv").write_text("old")
    path = f"{tmp_path}/{name}"  # a pathlib join would drop the separator
    with pytest.raises(OSError) as direct:
        prices.to_csv(path)
    with pytest.raises(OSError) as raised:
        export.save_dataframe(prices, path)
    assert type(raised.value) is type(direct.value)
    assert (raised.value.errno, raised.value.filename) == (direct.value.errno, direct.value.filename)
    assert (tmp_path / "keep.csv").read_text() == "old"
    assert not any((tmp_path / "out").iterdir())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.csv", "out"]


def out_of_space(self, file, *args, **kwargs):
    file.write(b"SYMBOL,CL")
    raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize(
    "fmt, writer, raised_type",
    [("csv", "to_csv", OSError), ("json", "to_json", OSError), ("parquet", "to_parquet", RuntimeError)],
)
def test_write_errors_reach_the_caller_and_leave_nothing(tmp_path, monkeypatch, prices, fmt, writer, raised_type):
    path = tmp_path / "prices.out"
    monkeypatch.setattr(pd.DataFrame, writer, out_of_space)
    with pytest.raises(Exception) as raised:
        export.save_dataframe(prices, str(path), fmt)
    assert type(raised.value) is raised_type
    error = raised.value.__cause__ if fmt == "parquet" else raised.value
    assert type(error) is OSError
    assert (error.errno, error.strerror, error.filename) == (errno.ENOSPC, "No space left on device", None)
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------ compression


def unpacked(path):
    """What a reader of a (compressed) file finds: {member name: bytes}. A
    gzip member is named by its header, a plain stream by None."""
    data = path.read_bytes()
    name = None
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as archive:
            return {member: archive.read(member) for member in archive.namelist()}
    if data[:2] == b"\x1f\x8b":
        if data[3] & 0x08:  # FNAME: the original name, up to a NUL
            name = data[10:data.index(b"\0", 10)].decode()
        data = gzip.decompress(data)
    elif data[:3] == b"BZh":
        data = bz2.decompress(data)
    elif data[:6] == b"\xfd7zXZ\0":
        data = lzma.decompress(data)
    try:
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            return {m.name: archive.extractfile(m).read() for m in archive.getmembers()}
    except tarfile.ReadError:
        return {name: data}


@pytest.mark.parametrize(
    "name, fmt",
    [("p.csv", "csv"), ("p.csv.gz", "csv"), ("P.CSV.GZ", "csv"), ("p.csv.bz2", "csv"),
     ("p.csv.xz", "csv"), ("p.csv.zip", "csv"), ("p.csv.tar", "csv"), ("p.csv.tar.gz", "csv"),
     ("p.json.gz", "json"), ("p.json.zip", "json")],
)
def test_compressed_files_read_as_a_direct_write_would(tmp_path, prices, name, fmt):
    ours, direct = tmp_path / "ours", tmp_path / "direct"
    direct.mkdir()
    export.save_dataframe(prices, str(ours / name), fmt)
    if fmt == "json":
        prices.to_json(str(direct / name), orient="records", date_format="iso")
    else:
        prices.to_csv(str(direct / name))
    assert unpacked(ours / name) == unpacked(direct / name)
    assert [p.name for p in ours.iterdir()] == [name]


# ------------------------------------------------------------ targets written in place


def csv_bytes(frame):
    return frame.to_csv().encode()


def make_device(folder):
    path = folder / "null"
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a copy of /dev/null
    except PermissionError:
        pytest.skip("creating a device node needs root")
    return path, lambda: None


def make_fifo(folder):
    path = folder / "pipe"
    os.mkfifo(path)
    received = []
    reader = threading.Thread(target=lambda: received.append(path.read_bytes()), daemon=True)
    reader.start()

    def read():
        reader.join(timeout=10)
        return received
    return path, read


@pytest.mark.parametrize("kind", ["device", "fifo"])
def test_device_and_fifo_stay_what_they_are(tmp_path, prices, kind):
    path, received = (make_device if kind == "device" else make_fifo)(tmp_path)
    kind_of = stat.S_ISCHR if kind == "device" else stat.S_ISFIFO
    assert export.save_dataframe(prices, str(path)) == str(path)
    assert kind_of(os.lstat(path).st_mode)
    assert list(tmp_path.iterdir()) == [path]
    assert received() == (None if kind == "device" else [csv_bytes(prices)])


@pytest.mark.parametrize("link", ["/proc/self/fd/{fd}", "/dev/fd/{fd}"])
def test_a_file_held_open_is_rewritten_not_replaced(tmp_path, prices, link):
    path = tmp_path / "held.csv"
    path.write_text("old")
    fd = os.open(path, os.O_RDONLY)
    try:
        before = os.stat(path).st_ino
        export.save_dataframe(prices, link.format(fd=fd))
        assert os.fstat(fd).st_ino == before == os.stat(path).st_ino
        assert path.read_bytes() == csv_bytes(prices)
    finally:
        os.close(fd)
    assert list(tmp_path.iterdir()) == [path]


def python_env():
    """The environment for a child interpreter that imports this marquel."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(marquel.__file__)))


STDOUT_SAVE = """
import sys
import pandas as pd
from marquel.core import export
frame = pd.DataFrame({{"SYMBOL": ["OGDC"], "CLOSE": [101.5]}})
print("before", flush=True)
{save}
print("after", flush=True)
"""


# Each name reaches the standard output through the link the system usually has.
STDOUT_LINKS = {"/dev/stdout": ("/dev/stdout", "/proc/self/fd/1"), "/dev/fd/1": ("/dev/fd", "/proc/self/fd")}


def is_usual_link(name):
    link, points_to = STDOUT_LINKS[name]
    return os.path.islink(link) and os.readlink(link) == points_to


@pytest.mark.parametrize("name", list(STDOUT_LINKS))
@pytest.mark.parametrize("stdout_to", ["pipe", "file"])
def test_stdout_is_written_as_pandas_writes_it(tmp_path, stdout_to, name):
    if not is_usual_link(name):
        pytest.skip(f"{name} is not the usual link to the standard output here")
    env = python_env()
    outputs = []
    for save in (f'export.save_dataframe(frame, "{name}")', f'frame.to_csv("{name}", index=True)'):
        code = STDOUT_SAVE.format(save=save)
        if stdout_to == "pipe":
            done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)
            output = done.stdout
        else:
            target = tmp_path / f"out{len(outputs)}.txt"
            with open(target, "wb") as out:
                done = subprocess.run([sys.executable, "-c", code], env=env, stdout=out,
                                      stderr=subprocess.PIPE, timeout=60)
            output = target.read_bytes()
        assert done.returncode == 0, done.stderr
        outputs.append(output)
    assert outputs[0] == outputs[1]
    assert b"OGDC,101.5" in outputs[0]


# ------------------------------------------------------------ folders and permissions

AS_NOBODY = """
import io, json, os, sys
import pandas as pd
from marquel.core import export
frame = pd.DataFrame({"SYMBOL": ["OGDC"], "CLOSE": [101.5]})
frame.to_csv(io.StringIO())  # load what writing needs while it can still be read
os.setgid(65534)
os.setuid(65534)
try:
    export.save_dataframe(frame, sys.argv[1])
    print(json.dumps(None))
except OSError as error:
    print(json.dumps([type(error).__name__, error.errno, error.filename]))
"""


@pytest.fixture
def open_folder():
    """A folder that the user nobody can reach (tmp_path's parents are root's own)."""
    if os.geteuid() != 0:
        pytest.skip("switching to the user nobody needs root")
    base = tempfile.mkdtemp()
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base)


@pytest.mark.parametrize(
    "folder_mode, file_mode, outcome",
    [
        (0o755, 0o666, None),  # a writable file in a folder that takes no new entry
        (0o755, None, ["PermissionError", errno.EACCES, "{path}"]),  # as a direct write
        (0o777, 0o644, ["PermissionError", errno.EACCES, "{path}"]),  # a file nobody may not write
        (0o1777, 0o666, None),  # another user's writable file in a sticky folder: no replacing it
    ],
    ids=["writable-file-closed-folder", "new-file-closed-folder", "read-only-file", "sticky-folder"],
)
def test_as_an_ordinary_user(open_folder, prices, folder_mode, file_mode, outcome):
    folder = os.path.join(open_folder, "f")
    os.mkdir(folder)
    os.chmod(folder, folder_mode)
    path = os.path.join(folder, "prices.csv")
    if file_mode is not None:
        with open(path, "w") as old:
            old.write("old")
        os.chmod(path, file_mode)
        inode = os.stat(path).st_ino
    done = subprocess.run([sys.executable, "-c", AS_NOBODY, path], env=python_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    expected = outcome and [outcome[0], outcome[1], outcome[2].format(path=path)]
    assert json.loads(done.stdout) == expected
    if file_mode is None:
        assert os.listdir(folder) == []
    else:
        assert os.listdir(folder) == ["prices.csv"]
        assert os.stat(path).st_ino == inode  # rewritten in place or left alone
        with open(path) as saved:
            assert saved.read() == ("old" if outcome else ",SYMBOL,CLOSE\n0,OGDC,101.5\n")


def test_a_file_that_cannot_be_replaced_is_written_directly(tmp_path, monkeypatch, prices):
    path = tmp_path / "mounted.csv"  # a bind-mounted file refuses rename with EBUSY
    path.write_text("old")

    def busy(source, target):
        raise OSError(errno.EBUSY, "Device or resource busy", source, None, target)

    monkeypatch.setattr(os, "replace", busy)
    export.save_dataframe(prices, str(path))
    assert path.read_bytes() == csv_bytes(prices)
    assert list(tmp_path.iterdir()) == [path]


def test_the_temporary_is_private_and_exclusive_until_complete(tmp_path, monkeypatch, prices):
    path = tmp_path / "prices.csv"
    path.write_text("old")
    path.chmod(0o644)
    opened, seen = [], []
    real_open, real_to_csv = os.open, pd.DataFrame.to_csv

    def recording_open(name, flags, mode=0o777, **kwargs):
        opened.append((os.path.basename(name), flags, mode))
        return real_open(name, flags, mode, **kwargs)

    def inspecting_to_csv(self, file, **kwargs):
        seen.append(stat.S_IMODE(os.fstat(file.fileno()).st_mode))
        return real_to_csv(self, file, **kwargs)

    monkeypatch.setattr(os, "open", recording_open)
    monkeypatch.setattr(pd.DataFrame, "to_csv", inspecting_to_csv)
    export.save_dataframe(prices, str(path))
    [(name, flags, mode)] = [entry for entry in opened if entry[1] & os.O_CREAT]  # not the folder's sync
    assert name.startswith(".") and flags & os.O_CREAT and flags & os.O_EXCL and mode == 0o600
    assert seen == [0o600]
    assert stat.S_IMODE(path.stat().st_mode) == 0o644


DIRECT_WRITES = {
    "csv": lambda df, path: df.to_csv(path, index=True),
    "json": lambda df, path: df.to_json(path, orient="records", date_format="iso"),
    "parquet": lambda df, path: df.to_parquet(path, index=True),
}


@pytest.mark.parametrize("fmt", list(DIRECT_WRITES))
@pytest.mark.parametrize("existing", [True, False], ids=["replacing", "new"])
def test_the_content_is_on_the_disk_before_it_takes_the_name(tmp_path, monkeypatch, prices, fmt, existing):
    path = tmp_path / "prices.out"
    if existing:
        path.write_bytes(b"old")
    synced = []  # (a folder?, inode, size, what the path reads) at each sync
    real_fsync = os.fsync

    def recording_fsync(fd):
        status = os.fstat(fd)
        in_place = path.read_bytes() if path.exists() else None
        synced.append((stat.S_ISDIR(status.st_mode), status.st_ino, status.st_size, in_place))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", recording_fsync)
    export.save_dataframe(prices, str(path), fmt)
    DIRECT_WRITES[fmt](prices, tmp_path / "direct.out")
    new = path.read_bytes()
    assert new == (tmp_path / "direct.out").read_bytes()
    [(is_folder, inode, size, before), (folder_is_folder, folder_inode, _, after)] = synced
    # the whole temporary, while the old file still has the name
    assert (is_folder, inode, size, before) == (False, path.stat().st_ino, len(new), b"old" if existing else None)
    assert (folder_is_folder, folder_inode, after) == (True, tmp_path.stat().st_ino, new)


def test_a_failed_sync_keeps_the_previous_file(tmp_path, monkeypatch, prices):
    path = tmp_path / "prices.csv"
    path.write_text("old")

    def failing_fsync(fd):
        raise OSError(errno.EIO, "Input/output error")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="Input/output error"):
        export.save_dataframe(prices, str(path))
    assert path.read_text() == "old"
    assert list(tmp_path.iterdir()) == [path]


@pytest.mark.parametrize("refusal", ["open", "fsync"])
def test_a_folder_that_cannot_be_synced_keeps_the_saved_file(tmp_path, monkeypatch, prices, refusal):
    path = tmp_path / "prices.csv"
    path.write_text("old")
    real = getattr(os, refusal)

    def refusing_folders(target, *args, **kwargs):
        is_folder = os.path.isdir(target) if refusal == "open" else stat.S_ISDIR(os.fstat(target).st_mode)
        if is_folder:
            raise OSError(errno.EACCES if refusal == "open" else errno.EINVAL, "refused")
        return real(target, *args, **kwargs)

    monkeypatch.setattr(os, refusal, refusing_folders)
    export.save_dataframe(prices, str(path))
    assert path.read_bytes() == csv_bytes(prices)
    assert list(tmp_path.iterdir()) == [path]


CRASHING_SAVE = """
import os, signal, sys
import pandas as pd
from marquel.core import export
def crash(self, file, **kwargs):
    file.write(b"SYMBOL,CLOSE\\nOGDC,101.5\\n")
    file.flush()
    os.kill(os.getpid(), signal.SIGKILL)
pd.DataFrame.to_csv = crash
export.save_dataframe(pd.DataFrame({"CLOSE": [101.5]}), sys.argv[1])
"""


@pytest.mark.parametrize("existing", [True, False], ids=["replacing", "new"])
def test_a_crash_leaves_only_a_private_temporary(tmp_path, existing):
    path = tmp_path / "prices.csv"
    if existing:
        path.write_text("old")
        path.chmod(0o600)
    done = subprocess.run([sys.executable, "-c", CRASHING_SAVE, str(path)], env=python_env(),
                          capture_output=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    [left] = [p for p in tmp_path.iterdir() if p != path]
    assert stat.S_IMODE(left.stat().st_mode) == 0o600
    assert path.exists() == existing and (not existing or path.read_text() == "old")


# ------------------------------------------------------------ memory


def test_saves_keep_no_memory(tmp_path):
    """pandas keeps the parts of every new path text it sees: saving through a
    new temporary name each time would grow the process by ~60 bytes a save."""
    frame = pd.DataFrame({"v": [1, 2]})
    path = str(tmp_path / "x.csv")
    for _ in range(20):
        export.save_dataframe(frame, path)
    # pandas' own caches fill and drain with its writes; look past them
    outside_pandas = [tracemalloc.Filter(False, os.path.join(os.path.dirname(pd.__file__), "*")),
                      tracemalloc.Filter(False, tracemalloc.__file__)]
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        for _ in range(1000):
            export.save_dataframe(frame, path)
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    # filtered once tracing stops: the filters' own patterns are compiled then
    before, after = before.filter_traces(outside_pandas), after.filter_traces(outside_pandas)
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert grown < 30_000, grown  # a leak of 60 bytes a save would be 60,000
