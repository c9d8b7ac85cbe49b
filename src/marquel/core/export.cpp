// Saving a DataFrame as CSV, JSON records or Parquet.
//
// A save is never worse than the direct write `df.to_csv(path)` it stands
// for. A new file, or an existing regular file (through a symbolic link, the
// file it names), is written into a temporary file beside it, which then
// replaces it in one step: a failed write leaves any earlier file whole and no
// partial file behind. The temporary is created exclusively and readable by
// its owner only; it gets the final permission bits (the old file's, or what
// a direct write would give a new one) once its content is complete. Its
// content is synced to the disk before it replaces the file, and the folder's
// entry after, so that a power cut leaves the old file or the new one, never
// an empty one.
//
// Everything else is written directly, as pandas would: devices, FIFOs,
// anything reached through /proc (/dev/stdout is /proc/self/fd/1, an open
// file that must not be swapped for another), a path that names a folder or
// ends in a separator (pandas raises), and a file whose folder refuses the
// temporary or the replacement while the file itself can be written.
//
// The writers get an open file object, not the temporary's name: pandas would
// keep the parts of every new path text for good. The compression pandas
// would infer from the target's name is passed explicitly, with the names
// that go inside an archive or gzip header taken from the target too.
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
constexpr int kNameAttempts = 16;

// st_mode bits and os.open flags as Python reports them.
constexpr long kFileTypeBits = 0170000;
constexpr long kRegularType = 0100000;
constexpr long kPermissionBits = 07777;
constexpr int kPrivateMode = 0600;
constexpr int kDefaultMode = 0666;  // before the umask, as open() asks for it

// Leaked on purpose, like the module itself.
PyObject* os_module = nullptr;
PyObject* os_path = nullptr;
PyObject* io_open = nullptr;
PyObject* infer_compression = nullptr;  // pandas.io.common.infer_compression

enum class Format { Csv, Json, Parquet };

py::object os_attr(py::handle name) { return mq::attr(os_module, name); }
py::object path_function(py::handle name) { return mq::attr(os_path, name); }

bool parse_format(py::handle word, Format& format) {
    auto is = [&](const char* name) { return mq::is_text(word, name); };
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

long as_long(py::handle number) {
    long value = PyLong_AsLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// ------------------------------------------------------------ writers

void write_parquet(py::handle df, py::handle destination) {
    py::object failure;
    if (mq::guard([&] { df.attr("to_parquet")(destination, "index"_a = true); }, failure)) return;
    // pandas raises ImportError when neither engine can be loaded.
    mq::while_handling(failure, [&] {
        if (mq::is_error(failure, PyExc_ImportError)) mq::raise_from(PyExc_RuntimeError, kMissingEngine, failure);
        mq::raise_from(PyExc_RuntimeError, mq::exception_text(failure), failure);
    });
}

// Writes df to `destination`, a path or an open binary file. `compression`
// is passed on when it is given (pandas infers none from a file object).
void write(py::handle df, Format format, py::handle destination,
           py::handle compression = py::handle()) {
    py::dict options;
    if (compression) options["compression"] = compression;
    switch (format) {
        case Format::Csv:
            df.attr("to_csv")(destination, "index"_a = true, **options);
            break;
        case Format::Json:
            df.attr("to_json")(destination, "orient"_a = "records", "date_format"_a = "iso",
                               **options);
            break;
        case Format::Parquet:
            // Parquet compresses inside the file; pandas reads nothing from the name.
            write_parquet(df, destination);
            break;
    }
}

// The compression pandas infers from `path`, as writer options for a file
// object: the gzip header, tar archive and zip member are named after `path`
// as they would be in a direct write. None for an uncompressed name.
py::object compression_for(py::handle path) {
    py::object method = mq::vcall(py::handle(infer_compression), path, MQ_NAME("infer"));
    if (method.is_none()) return method;
    py::dict options;
    options["method"] = method;
    auto is = [&](const char* name) { return mq::is_text(method, name); };
    if (is("gzip")) {
        options["filename"] = path;
    } else if (is("tar")) {
        options["name"] = path;  // also picks .tar.gz's inner gzip
    } else if (is("zip")) {
        // "prices.csv.zip" holds "prices.csv".
        py::object name = mq::vcall(path_function(MQ_NAME("basename")), path);
        py::object parts = mq::vcall(path_function(MQ_NAME("splitext")), name);
        options["archive_name"] = mq::is_text(parts[py::int_(1)], ".zip") ? parts[py::int_(0)] : name;
    }
    return std::move(options);
}

// ------------------------------------------------------------ where to write

// "out/", "out/." or "..": a name a direct write cannot create a file under
// (pandas raises), whatever is on disk.
bool names_a_file(py::handle path) {
    py::object name = mq::vcall(path_function(MQ_NAME("basename")), path);
    return !mq::is_text(name, "") && !mq::is_text(name, ".") && !mq::is_text(name, "..");
}

bool under_proc(py::handle folder) {
    PyObject* text = folder.ptr();
    if (!PyUnicode_Check(text)) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_Tailmatch(text, MQ_NAME("/proc").ptr(), 0, length, -1) != 1) return false;
    return length == 5 || PyUnicode_READ_CHAR(text, 5) == '/';
}

// Whether `path` lives in /proc or reaches a file through a link there
// (/dev/stdout, /dev/fd/3, /proc/self/fd/3). Such a link stands for a file a
// process holds open: a direct write reopens that very file, while replacing
// the file the link names today would leave the process writing to a file
// that no longer has a name.
bool through_proc(py::handle path) {
    py::object current = mq::vcall(path_function(MQ_NAME("abspath")), path);
    for (int hop = 0; hop < 40; ++hop) {
        py::object folder = mq::vcall(path_function(MQ_NAME("realpath")),
                                      mq::vcall(path_function(MQ_NAME("dirname")), current));
        if (under_proc(folder)) return true;
        py::object name = mq::vcall(path_function(MQ_NAME("join")), folder,
                                    mq::vcall(path_function(MQ_NAME("basename")), current));
        if (!mq::truth(mq::vcall(path_function(MQ_NAME("islink")), name))) return false;
        py::object link;
        try {
            link = mq::vcall(os_attr(MQ_NAME("readlink")), name);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            return false;  // changed meanwhile: the write finds out
        }
        current = mq::vcall(path_function(MQ_NAME("join")), folder, link);
    }
    return false;  // a loop: the write reports it
}

enum class Target { Missing, Regular, Other };

struct Existing {
    Target kind;
    long mode = 0;  // permission bits of a regular file
};

std::optional<py::object> stat_of(py::handle path, bool& missing) {
    try {
        return mq::vcall(os_attr(MQ_NAME("stat")), path);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        missing = error.matches(PyExc_FileNotFoundError);
        return std::nullopt;
    }
}

// What `path` names as the system resolves it, and whether `target` (its
// resolved text) is that file, or the place where it will be created.
Existing look_at(py::handle path, py::handle target) {
    bool missing = false;
    std::optional<py::object> status = stat_of(path, missing);
    if (!status) {
        if (!missing) return {Target::Other};  // the direct write reports it
        // "gone/../x.csv" resolves to ./x.csv as text only.
        py::object folder = mq::vcall(path_function(MQ_NAME("dirname")), path);
        if (!mq::truth(folder)) return {Target::Missing};
        bool exists = mq::truth(mq::vcall(path_function(MQ_NAME("isdir")), folder));
        return {exists ? Target::Missing : Target::Other};
    }
    long mode = as_long(mq::attr(*status, MQ_NAME("st_mode")));
    if ((mode & kFileTypeBits) != kRegularType) return {Target::Other};
    std::optional<py::object> resolved = stat_of(target, missing);
    if (!resolved || !mq::truth(mq::vcall(path_function(MQ_NAME("samestat")), *status, *resolved)))
        return {Target::Other};
    return {Target::Regular, mode & kPermissionBits};
}

// Refuses a file the user may not write, where a direct write would fail,
// before anything is written.
void refuse_read_only(py::handle target, py::handle path) {
    py::object writable = mq::vcall(os_attr(MQ_NAME("access")), target, os_attr(MQ_NAME("W_OK")));
    if (mq::truth(writable)) return;
    py::object error = mq::vcall(py::handle(PyExc_PermissionError), py::int_(EACCES),
                                 py::str("Permission denied"), path);
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw py::error_already_set();
}

// ------------------------------------------------------------ temporary files

std::string random_token() {
    std::random_device source;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(source()),
                  static_cast<unsigned>(source()));
    return text;
}

struct Created {
    py::object path;
    py::object fd;
};

// A new hidden file in `folder`, created exclusively with `mode` (before the
// umask). Raises the OSError of the folder when it refuses.
Created create_exclusive(py::handle folder, int mode) {
    py::object flags = py::int_(as_long(os_attr(MQ_NAME("O_WRONLY"))) |
                                as_long(os_attr(MQ_NAME("O_CREAT"))) |
                                as_long(os_attr(MQ_NAME("O_EXCL"))));
    for (int attempt = 1;; ++attempt) {
        py::object path = mq::vcall(path_function(MQ_NAME("join")), folder,
                                    mq::to_str(".mq" + random_token() + ".tmp"));
        try {
            py::object fd = mq::vcall(os_attr(MQ_NAME("open")), path, flags, py::int_(mode));
            return {std::move(path), std::move(fd)};
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError) || attempt == kNameAttempts) throw;
        }
    }
}

void remove_quietly(py::handle path) {
    try {
        mq::vcall(os_attr(MQ_NAME("remove")), path);
    } catch (py::error_already_set& error) {
        // The write's own outcome is the one that matters.
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// Closes a created file's descriptor and removes the file.
void discard(const Created& created) {
    mq::vcall(os_attr(MQ_NAME("close")), created.fd);
    remove_quietly(created.path);
}

void close_quietly(py::handle file) {
    try {
        mq::vcall_method(file, MQ_NAME("close"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// The permission bits a direct write gives a new file in `folder`: those of
// an empty file created there as open() creates one. The kernel applies the
// umask and the folder's default ACL; reading the umask would mean setting it
// for every thread of the process.
long new_file_mode(py::handle folder) {
    Created probe = create_exclusive(folder, kDefaultMode);
    long mode = -1;
    py::object failure = mq::failure_of([&] {
        py::object status = mq::vcall(os_attr(MQ_NAME("fstat")), probe.fd);
        mode = as_long(mq::attr(status, MQ_NAME("st_mode"))) & kPermissionBits;
    });
    if (failure) mq::raise_after(failure, [&] { discard(probe); });
    discard(probe);
    return mode;
}

// Writes the complete file into `temporary`, then gives it `mode`. On any
// failure the temporary is gone and the error raised.
void fill(py::handle df, Format format, py::handle path, const Created& temporary, long mode) {
    // Clean-up runs Python (closing, removing), so it comes after each attempt
    // rather than in a catch block (support/references.hpp).
    py::object file;
    py::object failure = mq::failure_of([&] { file = mq::vcall(py::handle(io_open), temporary.fd, MQ_NAME("wb")); });
    if (failure) mq::raise_after(failure, [&] { discard(temporary); });
    failure = mq::failure_of([&] {
        py::object compression = format == Format::Parquet ? py::object() : compression_for(path);
        write(df, format, file, compression);
        mq::vcall_method(file, MQ_NAME("flush"));
        mq::vcall(os_attr(MQ_NAME("fchmod")), temporary.fd, py::int_(mode));
        // On the disk before it takes the file's name: a file system may write
        // the rename out before the data, and a power cut would leave the
        // name on an empty file.
        mq::vcall(os_attr(MQ_NAME("fsync")), temporary.fd);
        mq::vcall_method(file, MQ_NAME("close"));
    });
    if (failure)
        mq::raise_after(failure, [&] {
            close_quietly(file);
            remove_quietly(temporary.path);
        });
}

// Writes the folder's entries out to the disk, so that a replacement survives
// a power cut. The file is in place whatever happens here: a folder the user
// may not read (write and search permission only) or a file system that
// cannot sync folders leaves the entry to the system's own schedule.
void sync_folder(py::handle folder) {
    py::object fd;
    py::object failure = mq::failure_of([&] {
        py::object flags = py::int_(as_long(os_attr(MQ_NAME("O_RDONLY"))) |
                                    as_long(os_attr(MQ_NAME("O_DIRECTORY"))));
        fd = mq::vcall(os_attr(MQ_NAME("open")), folder, flags);
    });
    if (!failure) {
        failure = mq::failure_of([&] { mq::vcall(os_attr(MQ_NAME("fsync")), fd); });
        py::object closing = mq::failure_of([&] { mq::vcall(os_attr(MQ_NAME("close")), fd); });
        if (!failure) failure = closing;
    }
    if (failure && !mq::is_error(failure, PyExc_OSError)) mq::raise_again(failure);
}

// ------------------------------------------------------------ saving

void save(py::handle df, Format format, py::handle path) {
    if (!names_a_file(path) || through_proc(path)) return write(df, format, path);

    // Through a symbolic link to the file it names, as a direct write would.
    py::object target = mq::vcall(path_function(MQ_NAME("realpath")), path);
    Existing existing = look_at(path, target);
    if (existing.kind == Target::Other) return write(df, format, path);
    if (existing.kind == Target::Regular) refuse_read_only(target, path);

    py::object folder = mq::vcall(path_function(MQ_NAME("dirname")), target);
    // Each fallback runs after its attempt, outside any catch block
    // (support/references.hpp), in the attempt's failure's handler.
    Created temporary;
    long mode = existing.mode;
    py::object failure = mq::failure_of([&] { temporary = create_exclusive(folder, kPrivateMode); });
    if (failure)
        return mq::while_handling(failure, [&] {
            if (!mq::is_error(failure, PyExc_OSError)) mq::raise_again(failure);
            write(df, format, path);  // the folder takes no new entry
        });
    if (existing.kind == Target::Missing) {
        failure = mq::failure_of([&] { mode = new_file_mode(folder); });
        if (failure)
            return mq::while_handling(failure, [&] {
                discard(temporary);
                if (!mq::is_error(failure, PyExc_OSError)) mq::raise_again(failure);
                write(df, format, path);
            });
    }

    fill(df, format, path, temporary, mode);
    failure = mq::failure_of([&] { mq::vcall(os_attr(MQ_NAME("replace")), temporary.path, target); });
    if (failure)
        return mq::while_handling(failure, [&] {
            // A file the folder will not let us replace (another user's file in
            // a sticky folder, a bind mount): a direct write may still succeed.
            remove_quietly(temporary.path);
            if (!mq::is_error(failure, PyExc_OSError)) mq::raise_again(failure);
            write(df, format, path);
        });
    sync_folder(folder);
}

// ------------------------------------------------------------ module functions

const mq::Param kSaveParams[] = {
    {"df", mq::Kind::Any, {}, "pd.DataFrame"},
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
    save(df, kind, path);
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
    io_open = py::object(mq::import("io").attr("open")).release().ptr();
    infer_compression =
        py::object(mq::import("pandas.io.common").attr("infer_compression")).release().ptr();
    m.attr("os") = os;
    m.attr("pd") = mq::import("pandas");

    mq::def<save_dataframe>(
        m, "save_dataframe", kSaveParams,
        "Write df to path as csv, json (records) or parquet, creating the parent\n"
        "directory; returns the absolute path. A failed write keeps any earlier file.",
        mq::Returns::Text);
    mq::def<ensure_parent>(m, "_ensure_parent", kEnsureParams,
                           "Create the directory that will hold path when it is missing.",
                           mq::Returns::Any, "None");
}
