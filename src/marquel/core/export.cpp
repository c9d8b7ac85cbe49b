// Saving a DataFrame as CSV, JSON records or Parquet.
//
// The writer fills a temporary file beside the target, which then replaces
// the target in one step: a failed write leaves any earlier file whole and
// no partial file behind. The temporary name keeps the target's name as its
// ending, so pandas infers the same compression (.csv.gz, .json.bz2, ...).
#include "support/frames.hpp"
#include "support/function.hpp"

#include <cstdio>
#include <random>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kMissingEngine = "Parquet export requires 'pyarrow' or 'fastparquet'";

PyObject* os_module = nullptr;  // leaked on purpose, like the module itself
PyObject* os_path = nullptr;

enum class Format { Csv, Json, Parquet };

py::object path_function(py::handle name) { return mq::attr(os_path, name); }

bool parse_format(py::handle word, Format& format) {
    auto is = [&](const char* name) {
        return PyUnicode_Check(word.ptr()) && PyUnicode_CompareWithASCIIString(word.ptr(), name) == 0;
    };
    if (is("csv")) format = Format::Csv;
    else if (is("json")) format = Format::Json;
    else if (is("parquet")) format = Format::Parquet;
    else return false;
    return true;
}

void ensure_parent_of(py::handle path) {
    py::object absolute = mq::vcall(path_function(MQ_NAME("abspath")), path);
    py::object parent = mq::vcall(path_function(MQ_NAME("dirname")), absolute);
    if (mq::truth(parent) && !mq::truth(mq::vcall(path_function(MQ_NAME("exists")), parent)))
        mq::attr(os_module, MQ_NAME("makedirs"))(parent, "exist_ok"_a = true);
}

void write_parquet(py::handle df, py::handle path) {
    try {
        df.attr("to_parquet")(path, "index"_a = true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // pandas raises ImportError when neither engine can be loaded.
        if (error.matches(PyExc_ImportError))
            mq::raise_from(PyExc_RuntimeError, kMissingEngine, error.value());
        mq::raise_from(PyExc_RuntimeError, mq::to_utf8(error.value()), error.value());
    }
}

void write(py::handle df, Format format, py::handle path) {
    switch (format) {
        case Format::Csv:
            df.attr("to_csv")(path, "index"_a = true);
            break;
        case Format::Json:
            df.attr("to_json")(path, "orient"_a = "records", "date_format"_a = "iso");
            break;
        case Format::Parquet:
            write_parquet(df, path);
            break;
    }
}

std::string random_token() {
    std::random_device source;
    unsigned long long bits = (static_cast<unsigned long long>(source()) << 32) ^ source();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

void remove_quietly(py::handle path) {
    try {
        if (mq::truth(mq::vcall(path_function(MQ_NAME("lexists")), path)))
            mq::vcall(mq::attr(os_module, MQ_NAME("remove")), path);
    } catch (py::error_already_set&) {
        // The write's own error is the one that matters.
    }
}

void write_replacing(py::handle df, Format format, py::handle path) {
    // Through a symbolic link to the file it names, as a direct write would.
    py::object target = mq::vcall(path_function(MQ_NAME("realpath")), path);
    py::object folder = mq::vcall(path_function(MQ_NAME("dirname")), target);
    py::object name = mq::vcall(path_function(MQ_NAME("basename")), target);
    py::object prefix = mq::to_str(".marquel-" + random_token() + "-");
    py::object temporary = mq::vcall(path_function(MQ_NAME("join")), folder,
                                     mq::steal_or_throw(PyUnicode_Concat(prefix.ptr(), name.ptr())));
    try {
        write(df, format, temporary);
        mq::vcall(mq::attr(os_module, MQ_NAME("replace")), temporary, target);
    } catch (py::error_already_set&) {
        remove_quietly(temporary);
        throw;
    }
}

const mq::Param kSaveParams[] = {
    {"df"},
    {"path", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("csv")},
};
const mq::Param kEnsureParams[] = {{"path", mq::Kind::Text}};

py::object save_dataframe(const mq::Call& call) {
    py::handle df = call[0];
    py::handle path = call[1];
    py::handle format = call[2];
    if (df.is_none() || mq::is_empty(df))
        mq::raise(PyExc_ValueError, "No data to save (empty DataFrame)");

    py::object word = mq::truth(format) ? mq::vcall_method(format, MQ_NAME("lower"))
                                    : py::reinterpret_borrow<py::object>(MQ_NAME("csv"));
    mq::vcall(call.global(MQ_NAME("_ensure_parent")), path);

    Format kind;
    if (!parse_format(word, kind))
        mq::raise(PyExc_ValueError, "Unsupported format: " + mq::to_utf8(format));
    write_replacing(df, kind, path);
    return mq::vcall(path_function(MQ_NAME("abspath")), path);
}

py::object ensure_parent(const mq::Call& call) {
    ensure_parent_of(call[0]);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(export, m) {
    m.doc() = "Saving DataFrames as CSV, JSON records or Parquet files.";
    py::object os = mq::import("os");
    os_module = os.inc_ref().ptr();
    os_path = py::object(os.attr("path")).release().ptr();
    m.attr("os") = os;
    m.attr("pd") = mq::import("pandas");

    mq::def<save_dataframe>(
        m, "save_dataframe", kSaveParams,
        "Write df to path as csv, json (records) or parquet, creating the parent\n"
        "directory; returns the absolute path. A failed write keeps any earlier file.",
        mq::Returns::Text);
    mq::def<ensure_parent>(m, "_ensure_parent", kEnsureParams,
                           "Create the directory that will hold path when it is missing.");
}
