import errno
import json
import os
import stat
import sys

import pandas as pd
import pytest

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


def half_written_csv(self, path, **kwargs):
    with open(path, "w") as handle:
        handle.write("SYMBOL,CL")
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


def test_replacing_a_directory_names_the_users_path(tmp_path, prices):
    path = tmp_path / "out"
    path.mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        export.save_dataframe(prices, str(path))
    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, str(path))
    assert raised.value.filename2 is None
    assert list(tmp_path.iterdir()) == [path] and not any(path.iterdir())


def out_of_space(self, path, *args, **kwargs):
    with open(path, "w") as handle:
        handle.write("SYMBOL,CL")
    raise OSError(errno.ENOSPC, "No space left on device", path)


@pytest.mark.parametrize(
    "fmt, writer, raised_type",
    [("csv", "to_csv", OSError), ("json", "to_json", OSError), ("parquet", "to_parquet", RuntimeError)],
)
def test_write_errors_name_the_users_path(tmp_path, monkeypatch, prices, fmt, writer, raised_type):
    path = tmp_path / "prices.out"
    monkeypatch.setattr(pd.DataFrame, writer, out_of_space)
    with pytest.raises(Exception) as raised:
        export.save_dataframe(prices, str(path), fmt)
    assert type(raised.value) is raised_type
    assert str(path) in str(raised.value)
    error = raised.value.__cause__ if fmt == "parquet" else raised.value
    assert type(error) is OSError
    assert (error.errno, error.strerror, error.filename) == (
        errno.ENOSPC, "No space left on device", str(path))
    hidden = error.__context__.filename
    assert os.path.dirname(hidden) == str(tmp_path) and hidden != str(path)
    assert list(tmp_path.iterdir()) == []
