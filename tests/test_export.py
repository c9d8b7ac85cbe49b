import json
import os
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
