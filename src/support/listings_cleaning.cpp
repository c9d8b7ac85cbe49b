/*
 * Cleans a table of page texts into a typed, labelled pandas frame one column at a time, and holds
 * the cell rules that can also be called singly. Each column is read into a plain list, computed
 * cell by cell and written back as a Series on the frame's own index. Number and strip columns try
 * a fast native pass first, which gives up with a null object as soon as one cell is unusual, so
 * that pandas handles the whole column. Later steps read what earlier ones stored: percentages and
 * size buckets need the numeric share column. The lookup dictionaries and regular expressions are
 * shared by all calls and should exist before the first one, which is what prepare is for.
 */
#include "support/listings_cleaning.hpp"

#include "support/frames.hpp"
#include "support/guard.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace mq::listings {

using namespace py::literals;

namespace {

py::object borrowed(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// Returns a new reference that the caller owns. If two pairs share a key, the later one wins.
PyObject* dict_of(const Pair* pairs, size_t count) {
    py::dict map;
    for (size_t i = 0; i < count; ++i) map[py::handle(intern(pairs[i].from))] = py::handle(intern(pairs[i].to));
    return map.release().ptr();
}

// The handle is borrowed: the Rules object keeps the reference, so callers must not release it.
// Building happens only while the pointer is null.
py::handle heading_map(const Rules& rules) {
    if (!rules.heading_map) rules.heading_map = dict_of(rules.headings, rules.heading_count);
    return rules.heading_map;
}

py::handle sector_map(const Rules& rules) {
    if (!rules.sector_map) rules.sector_map = dict_of(rules.sectors, rules.sector_count);
    return rules.sector_map;
}

// ---------------------------------------------------------------- sector names

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// str.title() of ASCII text.
std::string title_case(std::string_view text) {
    std::string out(text);
    bool after_letter = false;
    for (char& c : out) {
        // Any non-letter starts a new word, as in str.title(), so "O'NEIL 2ND" becomes "O'Neil
        // 2Nd".
        if (!is_letter(c)) {
            after_letter = false;
            continue;
        }
        // Only letters get here, so comparing with 'Z' or 'a' is enough to tell the case.
        if (after_letter && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (!after_letter && c >= 'a') c = static_cast<char>(c - ('a' - 'A'));
        after_letter = true;
    }
    return out;
}

// Returns text.size() when the white space reaches the end, so callers must check bounds before
// they read at the result.
size_t end_of_spaces(std::string_view text, size_t at) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    return at;
}

// re.sub(r"\s+" + symbol + r"\s+", replacement, text) on ASCII text.
std::string replace_spaced(std::string_view text, char symbol, std::string_view replacement) {
    std::string out;
    out.reserve(text.size() + 8);
    size_t at = 0;
    while (at < text.size()) {
        if (!is_ascii_space(text[at])) {
            out += text[at++];
            continue;
        }
        size_t run_end = end_of_spaces(text, at);
        // The symbol needs white space on both sides: "A & B" matches, while "A &B" and a trailing
        // "A &" stay as they are. The length test comes first because it guards both reads.
        if (run_end + 1 < text.size() && text[run_end] == symbol && is_ascii_space(text[run_end + 1])) {
            out += replacement;
            // The white space after the symbol is consumed with the match, so it cannot also open
            // the next one. "a & & b" gives "a and & b", as re.sub does.
            at = end_of_spaces(text, run_end + 1);
        } else {
            // No match can start inside this run either: it ends at the same place.
            out.append(text, at, run_end - at);
            at = run_end;
        }
    }
    return out;
}

// re.sub(r"\s+", " ", text) on ASCII text.
std::string collapse_spaces(std::string_view text) {
    // Runs at either end shrink to one blank and are not removed, so "  Oil  Gas " becomes " Oil
    // Gas ".
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        if (is_ascii_space(text[at])) {
            out += ' ';
            at = end_of_spaces(text, at);
        } else {
            out += text[at++];
        }
    }
    return out;
}

// The text must be an ASCII str, whose storage is one byte per character. The view points into
// that object and is valid only while the object lives.
std::string_view ascii_of(py::handle text) {
    return {static_cast<const char*>(PyUnicode_DATA(text.ptr())),
            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

// The same steps through str.title() and re for text beyond ASCII.
// Compiled at module load (prepare): compiling runs Python code, which may let
// another thread in, so it must not happen under a C++ static's guard.
PyObject* unicode_patterns[3] = {};

void compile_unicode_patterns() {
    if (unicode_patterns[0]) return;
    py::object compile = import("re").attr("compile");
    // The order must match the replacements in fallback_name_of_unicode, which pairs pattern and
    // replacement by position.
    const char* const sources[3] = {R"(\s+&\s+)", R"(\s+/\s+)", R"(\s+)"};
    for (int i = 0; i < 3; ++i) unicode_patterns[i] = compile(sources[i]).release().ptr();
}

py::object fallback_name_of_unicode(py::handle sector) {
    compile_unicode_patterns();
    static const char* const replacements[3] = {" and ", " / ", " "};
    py::object name = vcall_method(sector, MQ_NAME("title"));
    for (int i = 0; i < 3; ++i)
        name = vcall_method(unicode_patterns[i], MQ_NAME("sub"), py::str(replacements[i]), name);
    return name;
}

py::object fallback_name(py::handle sector) {
    if (!PyUnicode_IS_ASCII(sector.ptr())) return fallback_name_of_unicode(sector);
    // Title-casing comes first so that the inserted " and " stays lower case, and collapsing comes
    // last to tidy what remains. "OIL & GAS  MARKETING" goes through "Oil & Gas  Marketing" and
    // "Oil and Gas  Marketing" to "Oil and Gas Marketing".
    std::string name = title_case(ascii_of(sector));
    name = replace_spaced(name, '&', " and ");
    name = replace_spaced(name, '/', " / ");
    return to_str(collapse_spaces(name));
}

// ---------------------------------------------------------------- cells

constexpr const char* kIndexCodes[] = {"ALLSHR", "KSE100", "KSE100PR", "KMIALLSHR", "MII30", "KSE30", "KMI30"};

// Thresholds are inclusive and tested from the largest down. NaN would fail every test and come
// out as "Micro Cap", so callers must screen it out first.
py::object category_of(double shares) {
    if (shares >= 1e9) return borrowed(MQ_NAME("Large Cap"));
    if (shares >= 1e8) return borrowed(MQ_NAME("Mid Cap"));
    if (shares >= 1e7) return borrowed(MQ_NAME("Small Cap"));
    return borrowed(MQ_NAME("Micro Cap"));
}

py::object category_of_int(py::handle number) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is also a valid count and the value returned on overflow, so only a pending Python error
    // marks a failure.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An integer too large for long long is surely above the top threshold, and one too far below
    // zero falls in the lowest bucket. The values passed here and below are just representatives
    // of their bucket.
    if (overflow) return category_of(overflow > 0 ? 1e9 : 0.0);
    // Compared as integers: a float would round counts above 2**53.
    if (value >= 1000000000LL) return category_of(1e9);
    if (value >= 100000000LL) return category_of(1e8);
    if (value >= 10000000LL) return category_of(1e7);
    return category_of(0.0);
}

// ---------------------------------------------------------------- columns

// pd.Series(values, index=like.index), of dtype object when `as_objects` (which
// also keeps lists as cells instead of reading them as rows).
py::object series_like(const Call& call, py::handle values, py::handle like, bool as_objects) {
    py::object series_type = attr(call.global(MQ_NAME("pd")), MQ_NAME("Series"));
    // Reusing the index keeps each cell on its row when the Series is assigned to the frame, since
    // pandas aligns on labels. A default 0, 1, 2... index would misplace cells in a frame indexed
    // otherwise.
    py::object index = attr(like, MQ_NAME("index"));
    if (!as_objects) return series_type(values, "index"_a = index);
    py::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    return series_type(values, "index"_a = index, "dtype"_a = object_type);
}

// series.tolist() as a list: the two loops below index it directly (they run no
// Python code while they read it), so cells that come in another sequence are
// copied into one.
py::object cells_of(py::handle series) {
    py::object values = vcall_method(series, MQ_NAME("tolist"));
    if (PyList_Check(values.ptr())) return values;
    return steal_or_throw(PySequence_List(values.ptr()));
}

// pd.Series([cell(v) for v in series.tolist()], index=series.index, dtype=object)
// The cells are held apart from the list: a cell's own code (its missing-value
// test) may empty that list, or any list that holds it.
template <class Cell>
py::object map_cells(const Call& call, py::handle series, Cell&& cell) {
    py::list results;
    // An exception from one cell leaves before the Series is built, so a column is replaced as a
    // whole or not at all.
    for (const py::object& value : held_items(vcall_method(series, MQ_NAME("tolist")))) results.append(cell(value));
    return series_like(call, results, series, true);
}

// pd.to_numeric(series, errors="coerce") for the common page column: every cell
// a whole number of at most 15 digits (exact in a float), "-", "" or None. A null
// object for any other column, which pandas then converts.
py::object page_numbers(const Call& call, py::handle series) {
    py::object values = cells_of(series);
    Py_ssize_t count = PyList_GET_SIZE(values.ptr());
    // An empty column is left to pandas, which then decides its dtype.
    if (count == 0) return py::object();
    std::vector<int64_t> numbers(static_cast<size_t>(count));
    std::vector<bool> missing(static_cast<size_t>(count));
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = PyList_GET_ITEM(values.ptr(), i);
        if (value != Py_None) {
            if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_ASCII(value)) return py::object();
            std::string_view text = ascii_of(value);
            if (!text.empty() && text != "-") {
                // Fifteen digits reach at most 999,999,999,999,999, which is below 2**53 and far
                // below the int64 limit, so neither the sum below nor the later conversion to
                // double loses anything.
                if (text.size() > 15) return py::object();
                int64_t number = 0;
                for (char c : text) {
                    // One comma, sign, decimal point or blank, as in "1,200", gives up the whole
                    // column, because pandas must apply its own rules to all of it.
                    if (c < '0' || c > '9') return py::object();
                    number = number * 10 + (c - '0');
                }
                numbers[static_cast<size_t>(i)] = number;
                continue;
            }
        }
        missing[static_cast<size_t>(i)] = any_missing = true;
    }
    py::object column;
    // int64 has no NaN, so a single missing cell makes the whole column float: "5", "-" gives 5.0,
    // NaN, while "5", "7" stays int64.
    if (any_missing) {
        py::array_t<double> floats(count);
        double* out = floats.mutable_data();
        for (size_t i = 0; i < numbers.size(); ++i)
            out[i] = missing[i] ? std::nan("") : static_cast<double>(numbers[i]);
        column = std::move(floats);
    } else {
        py::array_t<int64_t> whole(count);
        std::copy(numbers.begin(), numbers.end(), whole.mutable_data());
        column = std::move(whole);
    }
    return series_like(call, column, series, false);
}

// series.str.strip() for a column of texts and None; a null object for a column
// holding anything else, which pandas then strips.
py::object stripped_texts(const Call& call, py::handle series) {
    py::object values = cells_of(series);
    Py_ssize_t count = PyList_GET_SIZE(values.ptr());
    if (count == 0) return py::object();
    py::list results(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle value = PyList_GET_ITEM(values.ptr(), i);
        py::object text;
        if (value.is_none()) {
            text = borrowed(value);
        } else if (!PyUnicode_CheckExact(value.ptr())) {
            return py::object();
        } else if (!PyUnicode_IS_ASCII(value.ptr())) {
            text = vcall_method(value, MQ_NAME("strip"));
        } else {
            // Both views share the same characters, so trimming copies nothing. The size
            // comparison below then shows whether anything was cut, and an untouched text is
            // reused as the same object.
            std::string_view whole = ascii_of(value), kept = whole;
            while (!kept.empty() && is_ascii_space(kept.front())) kept.remove_prefix(1);
            while (!kept.empty() && is_ascii_space(kept.back())) kept.remove_suffix(1);
            text = kept.size() == whole.size() ? borrowed(value) : to_str(kept);
        }
        // PyList_SET_ITEM takes over the reference, hence the release. It suits only the empty
        // slots of a newly made list, as it does not drop an earlier item.
        PyList_SET_ITEM(results.ptr(), i, text.release().ptr());
    }
    return series_like(call, results, series, true);
}

py::object free_float_percentage(py::handle df) {
    py::object free_float = column(df, MQ_NAME("FREE_FLOAT"));
    py::object shares = column(df, MQ_NAME("SHARES"));
    // Works on whole columns: 30,000,000 free-float shares of 120,000,000 give 0.25, then 25.0.
    // Both columns must exist and be numeric by now.
    py::object ratio = steal_or_throw(PyNumber_TrueDivide(free_float.ptr(), shares.ptr()));
    py::object percent = steal_or_throw(PyNumber_Multiply(ratio.ptr(), py::int_(100).ptr()));
    percent = vcall_method(percent, MQ_NAME("round"), py::int_(2));
    // A share count of 0 would give an infinite percentage.
    py::object counted = steal_or_throw(PyObject_RichCompare(shares.ptr(), py::int_(0).ptr(), Py_NE));
    // where() keeps a value where the condition holds and puts NaN elsewhere. A missing share
    // count passes the test, since NaN != 0 is true, but its percentage is already NaN.
    return vcall_method(percent, MQ_NAME("where"), counted);
}

}  // namespace

// Each part does nothing once made, so several modules can call this with their own rules and
// share the one set of patterns.
void prepare(const Rules& rules) {
    heading_map(rules);
    sector_map(rules);
    compile_unicode_patterns();
}

bool is_missing(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    // Text and integers are never missing, so the common cells skip the pandas call.
    if (PyUnicode_Check(v) || PyLong_Check(v)) return false;
    py::object missing = vcall(attr(import("pandas"), MQ_NAME("isna")), value);
    // For a list or array, isna answers with an array. Comparing identity with True counts that as
    // not missing, where a truth test of the array could raise.
    return missing.ptr() == Py_True;
}

py::object sector_display_name(py::handle sector, const Rules& rules) {
    if (!PyUnicode_CheckExact(sector.ptr())) {
        if (is_missing(sector)) return borrowed(MQ_NAME("Unknown"));
        raise_argument_type("sector", "str", sector);
    }
    if (PyUnicode_GET_LENGTH(sector.ptr()) == 0) return borrowed(MQ_NAME("Unknown"));
    // The result is a borrowed reference, and null means either an unknown key or an error, which
    // the check below tells apart.
    PyObject* known = PyDict_GetItemWithError(sector_map(rules).ptr(), sector.ptr());
    if (known) return borrowed(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    return fallback_name(sector);
}

py::object index_memberships(py::handle listed_in) {
    py::list codes;
    if (!PyUnicode_CheckExact(listed_in.ptr())) {
        if (is_missing(listed_in)) return std::move(codes);
        raise_argument_type("listed_in", "str", listed_in);
    }
    static PyObject* const names[] = {intern(kIndexCodes[0]), intern(kIndexCodes[1]), intern(kIndexCodes[2]),
                                      intern(kIndexCodes[3]), intern(kIndexCodes[4]), intern(kIndexCodes[5]),
                                      intern(kIndexCodes[6])};
    // Stops the build if a code is added to kIndexCodes without its interned name, since the loop
    // uses one index for both arrays.
    static_assert(std::size(kIndexCodes) == std::size(names));
    bool ascii = PyUnicode_IS_ASCII(listed_in.ptr());
    std::string_view text = ascii ? ascii_of(listed_in) : std::string_view();
    for (size_t i = 0; i < std::size(kIndexCodes); ++i) {
        bool found;
        if (ascii) {
            // A plain substring search, so one code can bring in another: "KSE100PRKMI30" yields
            // KSE100, KSE100PR and KMI30.
            found = text.find(kIndexCodes[i]) != std::string_view::npos;
        } else {
            int contains = PyUnicode_Contains(listed_in.ptr(), names[i]);
            if (contains < 0) throw py::error_already_set();
            found = contains != 0;
        }
        if (found) codes.append(py::handle(names[i]));
    }
    return std::move(codes);
}

py::object market_cap_category(py::handle shares) {
    if (is_missing(shares)) return borrowed(MQ_NAME("Unknown"));
    if (PyFloat_Check(shares.ptr())) {
        double value = PyFloat_AS_DOUBLE(shares.ptr());
        // Truncating toward zero changes no comparison with a whole threshold.
        return std::isfinite(value) ? category_of(value) : borrowed(MQ_NAME("Unknown"));
    }
    py::object number;
    try {
        number = int_argument("shares", shares);
    } catch (py::error_already_set& error) {
        // int() of an infinite or NaN number that isna does not know (Decimal).
        if (error.matches(PyExc_OverflowError) || error.matches(PyExc_ValueError))
            return borrowed(MQ_NAME("Unknown"));
        // Other errors, such as one for a value that is no number, go on to the caller.
        throw;
    }
    return category_of_int(number);
}

py::object clean(const Call& call, py::handle raw, const Rules& rules) {
    py::object df = borrowed(raw);
    std::string stopped;
    guard(
        [&] {
            // rename returns a new frame and df is rebound to it, so the column assignments below
            // do not touch the caller's frame.
            df = attr(df, MQ_NAME("rename"))("columns"_a = heading_map(rules));
            set_column(df, "SECTOR", map_cells(call, column(df, MQ_NAME("SECTOR")), [&](py::handle cell) {
                           return sector_display_name(cell, rules);
                       }));
            for (py::handle name : {MQ_NAME("SHARES"), MQ_NAME("FREE_FLOAT")}) {
                // An absent column is no failure here, so the names and memberships are still
                // filled in. The percentage step, which needs both columns, is where the cleaning
                // then ends.
                if (!has_column(df, name)) continue;
                py::object texts = column(df, name);
                py::object numbers = page_numbers(call, texts);
                if (!numbers)
                    numbers = attr(call.global(MQ_NAME("pd")), MQ_NAME("to_numeric"))(texts, "errors"_a = "coerce");
                set_column(df, name, numbers);
            }
            py::object names = column(df, MQ_NAME("NAME"));
            py::object stripped = stripped_texts(call, names);
            if (!stripped) stripped = vcall_method(attr(names, MQ_NAME("str")), MQ_NAME("strip"));
            set_column(df, "NAME", stripped);
            set_column(df, "INDEX_MEMBERSHIPS",
                       map_cells(call, column(df, MQ_NAME("LISTED_IN")), index_memberships));
            set_column(df, "FREE_FLOAT_PERCENTAGE", free_float_percentage(df));
            set_column(df, "MARKET_CAP_CATEGORY",
                       map_cells(call, column(df, MQ_NAME("SHARES")), market_cap_category));
            if (rules.status) set_column(df, "COMPLIANCE_STATUS", py::handle(intern(rules.status)));
        },
        stopped);
    // After a failure df holds what the last completed assignment left. If the renaming itself
    // failed, it is still the very object passed in.
    return df;
}

}  // namespace mq::listings

namespace mq::listings {

// Needs no Rules, so unlike the templated entries one plain function serves every listings module.
py::object memberships_entry(const Call& call) { return index_memberships(call[0]); }

py::object category_entry(const Call& call) { return market_cap_category(call[0]); }

}  // namespace mq::listings
