// Saving a DataFrame as CSV, JSON records or Parquet.
//
// The writer fills a temporary file beside the target, which then replaces
// the target in one step: a failed write leaves any earlier file whole and
// no partial file behind. Seen from outside, the save behaves like a direct
// rewrite of the file: the target's permission bits stay, a file the user
// may not write is refused before anything is written, and errors name the
// user's path, never the temporary one. The temporary name ends like the
// target's name, so pandas infers the same compression (.csv.gz, ...).
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kMissingEngine = "Parquet export requires 'pyarrow' or 'fastparquet'";
constexpr long kFallbackNameMax = 255;

// st_mode bits as Python reports them on every platform.
constexpr long kFileTypeBits = 0170000;
constexpr long kDirectoryType = 0040000;
constexpr long kPermissionBits = 07777;

PyObject* os_module = nullptr;  // leaked on purpose, like the module itself
PyObject* os_path = nullptr;

enum class Format { Csv, Json, Parquet };

py::object os_attr(py::handle name) { return mq::attr(os_module, name); }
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

// ------------------------------------------------------------ error naming

// An OSError raised for `temporary` told as a direct write to `path` would
// have told it: a new error of the same class for `path`, errno and strerror
// kept, the original as its context. Any other error comes back unchanged.
py::object naming_user_path(py::handle error, py::handle temporary, py::handle path) {
    if (!PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
        return py::reinterpret_borrow<py::object>(error);
    py::object filename = mq::attr(error, MQ_NAME("filename"));
    int same = PyObject_RichCompareBool(filename.ptr(), temporary.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) return py::reinterpret_borrow<py::object>(error);
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    py::object renamed;
    try {
        renamed = mq::vcall(type, mq::attr(error, MQ_NAME("errno")),
                            mq::attr(error, MQ_NAME("strerror")), path);
    } catch (py::error_already_set& failure) {
        // A subclass with a constructor of its own: keep the original.
        if (!failure.matches(PyExc_Exception)) throw;
        return py::reinterpret_borrow<py::object>(error);
    }
    PyException_SetContext(renamed.ptr(), error.inc_ref().ptr());
    return renamed;
}

[[noreturn]] void raise_error(py::object error) {
    // PyErr_Restore, unlike PyErr_SetObject, keeps the context already set.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.release().ptr(), nullptr);
    throw py::error_already_set();
}

// ------------------------------------------------------------ writers

void write_parquet(py::handle df, py::handle temporary, py::handle path) {
    py::object failure;
    if (mq::guard([&] { df.attr("to_parquet")(temporary, "index"_a = true); }, failure)) return;
    // pandas raises ImportError when neither engine can be loaded.
    if (mq::is_error(failure, PyExc_ImportError)) mq::raise_from(PyExc_RuntimeError, kMissingEngine, failure);
    py::object reason = naming_user_path(failure, temporary, path);
    mq::raise_from(PyExc_RuntimeError, mq::to_utf8(reason), reason);
}

void write(py::handle df, Format format, py::handle temporary, py::handle path) {
    switch (format) {
        case Format::Csv:
            df.attr("to_csv")(temporary, "index"_a = true);
            break;
        case Format::Json:
            df.attr("to_json")(temporary, "orient"_a = "records", "date_format"_a = "iso");
            break;
        case Format::Parquet:
            write_parquet(df, temporary, path);
            break;
    }
}

// ------------------------------------------------------------ temporary name

std::string random_token() {
    std::random_device source;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(source()));
    return text;
}

long name_max(py::handle folder) {
    try {
        py::object limit = mq::vcall(os_attr(MQ_NAME("pathconf")), folder,
                                     py::str("PC_NAME_MAX"));
        long value = PyLong_AsLong(limit.ptr());
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (value > 0) return value;
    } catch (py::error_already_set& error) {
        // No pathconf (Windows) or no answer for this folder.
        if (!error.matches(PyExc_Exception)) throw;
    }
    return kFallbackNameMax;
}

// Length of a file name in bytes of the filesystem encoding.
Py_ssize_t encoded_size(py::handle name) {
    py::object encoded = mq::vcall(os_attr(MQ_NAME("fsencode")), name);
    return PyBytes_Size(encoded.ptr());
}

py::object slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    return mq::steal_or_throw(PyUnicode_Substring(text.ptr(), start, end));
}

py::object concat(py::handle left, py::handle right) {
    return mq::steal_or_throw(PyUnicode_Concat(left.ptr(), right.ptr()));
}

// Where the last two suffixes of `name` begin (its length when it has none),
// by pathlib's reading: ".csv.gz" of "prices.csv.gz"; the leading dots of a
// hidden name are no suffix. Two suffixes cover pandas' ".tar.gz".
Py_ssize_t suffixes_start(py::handle name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length == 0 || PyUnicode_READ_CHAR(name.ptr(), length - 1) == '.') return length;
    Py_ssize_t leading = 0;
    while (leading < length && PyUnicode_READ_CHAR(name.ptr(), leading) == '.') ++leading;
    Py_ssize_t start = length;
    for (int found = 0; found < 2; ++found) {
        Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', leading, start, -1);
        if (dot < 0) break;
        start = dot;
    }
    return start;
}

// The largest k in [0, length] with encoded_size(make(k)) <= room, for a
// make(k) that grows with k.
template <class Make>
Py_ssize_t longest_fitting(Py_ssize_t length, Py_ssize_t room, Make make) {
    Py_ssize_t low = 0, high = length;
    while (low < high) {
        Py_ssize_t middle = low + (high - low + 1) / 2;
        if (encoded_size(make(middle)) <= room) low = middle;
        else high = middle - 1;
    }
    return low;
}

// `name`, cut to `room` bytes when it is longer: the stem loses its end and
// the suffixes stay; a suffix part longer than the room keeps its end.
py::object fitted_name(py::handle name, Py_ssize_t room) {
    if (encoded_size(name) <= room) return py::reinterpret_borrow<py::object>(name);
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t start = suffixes_start(name);
    py::object tail = slice(name, start, length);
    if (encoded_size(tail) <= room) {
        Py_ssize_t kept = longest_fitting(start, room, [&](Py_ssize_t k) {
            return concat(slice(name, 0, k), tail);
        });
        return concat(slice(name, 0, kept), tail);
    }
    Py_ssize_t kept = longest_fitting(length, room, [&](Py_ssize_t k) {
        return slice(name, length - k, length);
    });
    return slice(name, length - kept, length);
}

py::object temporary_beside(py::handle target) {
    py::object folder = mq::vcall(path_function(MQ_NAME("dirname")), target);
    py::object name = mq::vcall(path_function(MQ_NAME("basename")), target);
    py::object prefix = mq::to_str(".mq" + random_token() + "-");
    Py_ssize_t room = name_max(folder) - encoded_size(prefix);
    py::object hidden = concat(prefix, fitted_name(name, room));
    return mq::vcall(path_function(MQ_NAME("join")), folder, hidden);
}

// ------------------------------------------------------------ replacing

// The permission bits of the file that is about to be replaced, after
// refusing a file the user may not write; nothing for a missing target or a
// directory (os.replace reports the latter).
std::optional<long> replaced_file_mode(py::handle target, py::handle path) {
    py::object status;
    try {
        status = mq::vcall(os_attr(MQ_NAME("stat")), target);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return std::nullopt;  // a new file, or a path the write will report
    }
    long mode = PyLong_AsLong(mq::attr(status, MQ_NAME("st_mode")).ptr());
    if (mode == -1 && PyErr_Occurred()) throw py::error_already_set();
    if ((mode & kFileTypeBits) == kDirectoryType) return std::nullopt;
    py::object writable = mq::vcall(os_attr(MQ_NAME("access")), target,
                                    os_attr(MQ_NAME("W_OK")));
    if (!mq::truth(writable)) {
        // Where a direct write would have failed, before anything is written.
        raise_error(mq::vcall(py::handle(PyExc_PermissionError), py::int_(EACCES),
                              py::str("Permission denied"), path));
    }
    return mode & kPermissionBits;
}

void remove_quietly(py::handle path) {
    try {
        if (mq::truth(mq::vcall(path_function(MQ_NAME("lexists")), path)))
            mq::vcall(os_attr(MQ_NAME("remove")), path);
    } catch (py::error_already_set&) {
        // The write's own error is the one that matters.
    }
}

void write_replacing(py::handle df, Format format, py::handle path) {
    // Through a symbolic link to the file it names, as a direct write would.
    py::object target = mq::vcall(path_function(MQ_NAME("realpath")), path);
    std::optional<long> mode = replaced_file_mode(target, path);
    py::object temporary = temporary_beside(target);
    py::object failure;
    try {
        write(df, format, temporary, path);
        if (mode) mq::vcall(os_attr(MQ_NAME("chmod")), temporary, py::int_(*mode));
        mq::vcall(os_attr(MQ_NAME("replace")), temporary, target);
    } catch (mq::ForcedUnwind&) {
        throw;
    } catch (...) {
        failure = mq::caught_exception();  // cleaned up after the block: it runs Python
    }
    if (!failure) return;
    remove_quietly(temporary);
    py::object shown = naming_user_path(failure, temporary, path);
    if (shown.is(failure)) mq::raise_again(failure);
    raise_error(std::move(shown));
}

// ------------------------------------------------------------ module functions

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
