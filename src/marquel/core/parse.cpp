// Parsing helpers for the text of portal pages: trimmed cell text, numbers
// with thousands separators, percentages, number ranges, one HTML table as a
// DataFrame, the label/value items of a company page panel, and JSON text.
//
// The answers are those of the Python expressions: trimming is str.strip()
// (the same white space test and substring call CPython uses), numbers come
// from float() of the text, and the range pattern runs natively on ASCII text
// and through the compiled `re` pattern otherwise (its \d and \s are Unicode).
//
// The functions call each other through the module's own names, read at the
// call, so a replaced name (monkeypatch) is honoured; while a name still holds
// this module's function, the work stays in C++.
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"
#include "support/symbol_cell.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

mq::Logger logger;

// The range pattern; read only when it matches the whole trimmed text, so a
// sign belongs to its number ("-5 - 3" is (-5.0, 3.0)) and a date or a
// negative number is no range.
constexpr const char* kRangePattern =
    "(-?\\d+(?:,\\d+)*(?:\\.\\d+)?)\\s*-\\s*(-?\\d+(?:,\\d+)*(?:\\.\\d+)?)";

PyObject* range_regex = nullptr;  // compiled kRangePattern, leaked

// This module's own functions, to tell whether a module name still holds one.
PyObject* own_clean_text = nullptr;
PyObject* own_parse_number = nullptr;
PyObject* own_parse_percentage = nullptr;
PyObject* own_parse_range = nullptr;
PyObject* own_clean_value = nullptr;

// ---------------------------------------------------------------- text

std::string_view ascii_view(PyObject* text) {
    return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
            static_cast<size_t>(PyUnicode_GET_LENGTH(text))};
}

bool is_plain_ascii(PyObject* text) { return PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text); }

bool holds_char(PyObject* text, Py_UCS4 wanted) {
    Py_ssize_t at = PyUnicode_FindChar(text, wanted, 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// any(ch.isdigit() for ch in text)
bool holds_digit(PyObject* text) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
        if (Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// A character that float() can accept somewhere in a text: any other one
// makes the conversion fail, so the text is answered without trying.
bool may_be_in_float(char c) {
    if (c >= '0' && c <= '9') return true;
    switch (c | 0x20) {  // letters of e, inf, infinity, nan in either case
        case 'e': case 'i': case 'n': case 'f': case 't': case 'y': case 'a': return true;
        default: break;
    }
    return c == '+' || c == '-' || c == '.' || c == '_' || Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

// float(text), or None when float() raises a value error.
py::object float_or_none(PyObject* text) {
    PyObject* number = PyNumber_Float(text);
    if (number) return py::reinterpret_steal<py::object>(number);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// float() of a text made only of digits, signs and points, without building
// the text: float() strips no white space here and finds no underscore, so it
// comes down to this very PyOS_string_to_double() call and its end check.
py::object plain_float_or_none(const std::string& text) {
    const char* end = nullptr;
    double value = PyOS_string_to_double(text.c_str(), const_cast<char**>(&end), nullptr);
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    if (end != text.c_str() + text.size()) return py::none();
    return py::float_(value);
}

bool is_plain_number_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'; }

// float(text.replace(removed, "")), or None on a value error.
py::object float_without(py::handle text, char removed) {
    PyObject* s = text.ptr();
    if (is_plain_ascii(s)) {
        std::string kept;
        kept.reserve(static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
        bool plain = true;
        for (char c : ascii_view(s)) {
            if (c == removed) continue;
            if (!may_be_in_float(c)) return py::none();
            plain = plain && is_plain_number_char(c);
            kept.push_back(c);
        }
        if (plain && !kept.empty()) return plain_float_or_none(kept);
        return float_or_none(mq::to_str(kept).ptr());
    }
    py::str target(std::string(1, removed));
    py::object replaced = mq::vcall_method(text, MQ_NAME("replace"), target, py::str(""));
    return float_or_none(replaced.ptr());
}

// ---------------------------------------------------------------- steps

// A step works on an exact str; `call_step` runs it directly while the module
// name still holds this module's function, else calls whatever the name holds.
using Step = py::object (*)(py::handle module, PyObject* text);

py::object call_step(py::handle module, py::handle name, PyObject* own, Step step, py::handle text) {
    py::object function = mq::global(module, name);
    if (function.ptr() == own && PyUnicode_CheckExact(text.ptr())) return step(module, text.ptr());
    return mq::vcall(function, text);
}

py::object clean_step(py::handle, PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) == 0) return py::none();
    py::object stripped = mq::cell_text::strip(text);
    if (mq::cell_text::is_empty(stripped)) return py::none();
    if (PyUnicode_CompareWithASCIIString(stripped.ptr(), "-") == 0) return py::none();
    return stripped;
}

py::object clean_text_of(py::handle module, py::handle text) {
    return call_step(module, MQ_NAME("clean_text"), own_clean_text, clean_step, text);
}

py::object number_step(py::handle module, PyObject* value) {
    if (PyUnicode_GET_LENGTH(value) == 0) return py::none();
    py::object cleaned = clean_text_of(module, value);
    if (cleaned.is_none()) return cleaned;
    return float_without(cleaned, ',');
}

py::object percentage_step(py::handle module, PyObject* value) {
    if (PyUnicode_GET_LENGTH(value) == 0) return py::none();
    py::object cleaned = clean_text_of(module, value);
    if (cleaned.is_none()) return cleaned;
    if (!mq::contains(cleaned, MQ_NAME("%"))) return py::none();
    return float_without(cleaned, '%');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// \s of a str pattern, among ASCII characters.
bool is_space(char c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

// Reads -?\d+(?:,\d+)*(?:\.\d+)? at `at` into `number` without its commas.
// Taking as much as possible is what the pattern does: a shorter reading would
// leave a digit, comma or point next, where only white space, the hyphen or
// the end can follow.
bool read_number(std::string_view text, size_t& at, std::string& number) {
    auto digits = [&] {
        size_t start = at;
        while (at < text.size() && is_digit(text[at])) number.push_back(text[at++]);
        return at > start;
    };
    if (at < text.size() && text[at] == '-') number.push_back(text[at++]);
    if (!digits()) return false;
    while (at + 1 < text.size() && text[at] == ',' && is_digit(text[at + 1])) {
        ++at;
        digits();
    }
    if (at + 1 < text.size() && text[at] == '.' && is_digit(text[at + 1])) {
        number.push_back(text[at++]);
        digits();
    }
    return true;
}

// The range pattern matched against the whole of an ASCII text.
bool read_range(std::string_view text, std::string& first, std::string& second) {
    size_t at = 0;
    if (!read_number(text, at, first)) return false;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size() || text[at] != '-') return false;
    ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    return read_number(text, at, second) && at == text.size();
}

double to_double(const std::string& number) {
    double value = PyOS_string_to_double(number.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object pair(py::handle first, py::handle second) {
    return mq::steal_or_throw(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

py::object range_step(py::handle module, PyObject* value) {
    if (PyUnicode_GET_LENGTH(value) == 0) return py::none();
    py::object cleaned = clean_text_of(module, value);
    if (cleaned.is_none()) return cleaned;
    if (is_plain_ascii(cleaned.ptr())) {
        std::string first, second;
        if (!read_range(ascii_view(cleaned.ptr()), first, second)) return py::none();
        return pair(py::float_(to_double(first)), py::float_(to_double(second)));
    }
    py::object match = mq::vcall_method(range_regex, MQ_NAME("fullmatch"), cleaned);
    if (match.is_none()) return match;
    py::object bounds[2];
    for (int group = 1; group <= 2; ++group) {
        py::object text = mq::steal_or_throw(PyObject_GetItem(match.ptr(), py::int_(group).ptr()));
        bounds[group - 1] = float_without(text, ',');
        if (bounds[group - 1].is_none()) return py::none();
    }
    return pair(bounds[0], bounds[1]);
}

py::object clean_value_step(py::handle module, PyObject* value) {
    auto run = [&](py::handle name, PyObject* own, Step step) {
        return call_step(module, name, own, step, value);
    };
    if (holds_char(value, '%'))
        return run(MQ_NAME("parse_percentage"), own_parse_percentage, percentage_step);
    if (holds_char(value, '-')) {
        py::object range = run(MQ_NAME("parse_range"), own_parse_range, range_step);
        if (!range.is_none()) return range;
        py::object number = run(MQ_NAME("parse_number"), own_parse_number, number_step);
        if (!number.is_none()) return number;
        return run(MQ_NAME("clean_text"), own_clean_text, clean_step);
    }
    if (holds_digit(value)) return run(MQ_NAME("parse_number"), own_parse_number, number_step);
    return run(MQ_NAME("clean_text"), own_clean_text, clean_step);
}

// ---------------------------------------------------------------- functions

const mq::Param kText[] = {{"text", mq::Kind::Text}};
const mq::Param kValue[] = {{"value", mq::Kind::Text}};
const mq::Param kLabelValue[] = {{"label", mq::Kind::Text}, {"value", mq::Kind::Text}};
const mq::Param kTable[] = {{"soup", mq::Kind::Any, {}, "BeautifulSoup"},
                            {"table_selector", mq::Kind::Text, mq::none(), "str"}};
const mq::Param kStats[] = {{"soup", mq::Kind::Any, {}, "BeautifulSoup"},
                            {"panel_selector", mq::Kind::Text,
                             mq::text(".tabs__panel[data-name=\"REG\"]")}};
const mq::Param kJson[] = {{"response_text", mq::Kind::Text}};

py::object clean_text(const mq::Call& call) { return clean_step(call.module(), call[0].ptr()); }
py::object parse_number(const mq::Call& call) { return number_step(call.module(), call[0].ptr()); }
py::object parse_percentage(const mq::Call& call) {
    return percentage_step(call.module(), call[0].ptr());
}
py::object parse_range(const mq::Call& call) { return range_step(call.module(), call[0].ptr()); }
py::object clean_value_by_type(const mq::Call& call) {
    return clean_value_step(call.module(), call[1].ptr());
}

py::object extract_table_data(const mq::Call& call) {
    py::object frame = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            py::handle soup = call[0], selector = call[1];
            py::object table;
            if (!selector.is_none() && PyUnicode_GET_LENGTH(selector.ptr()) > 0)
                table = mq::vcall_method(soup, MQ_NAME("select_one"), selector);
            else
                table = mq::vcall_method(soup, MQ_NAME("find"), MQ_NAME("table"));
            if (table.is_none()) return;
            py::object markup = mq::steal_or_throw(PyObject_Str(table.ptr()));
            py::object stream = mq::vcall(call.global(MQ_NAME("StringIO")), markup);
            py::object frames =
                mq::vcall_method(call.global(MQ_NAME("pd")), MQ_NAME("read_html"), stream);
            frame = mq::steal_or_throw(PySequence_GetItem(frames.ptr(), 0));
        },
        error);
    if (done) return frame;
    logger.error("Error extracting table data: " + error);
    return py::none();
}

// panel.select(".stats_item") read into `stats`.
void read_stats_items(const mq::Call& call, py::handle panel, py::dict& stats) {
    py::object items = mq::vcall_method(panel, MQ_NAME("select"), MQ_NAME(".stats_item"));
    for (py::handle item : items) {
        py::object label_elem = mq::vcall_method(item, MQ_NAME("select_one"), MQ_NAME(".stats_label"));
        py::object value_elem = mq::vcall_method(item, MQ_NAME("select_one"), MQ_NAME(".stats_value"));
        if (label_elem.is_none() || value_elem.is_none()) continue;
        py::object label = clean_text_of(call.module(), mq::vcall_method(label_elem, MQ_NAME("get_text")));
        py::object value = clean_text_of(call.module(), mq::vcall_method(value_elem, MQ_NAME("get_text")));
        if (label.is_none() || value.is_none()) continue;
        py::object typed;
        py::object function = call.global(MQ_NAME("_clean_value_by_type"));
        if (function.ptr() == own_clean_value && PyUnicode_CheckExact(label.ptr()) &&
            PyUnicode_CheckExact(value.ptr()))
            typed = clean_value_step(call.module(), value.ptr());
        else
            typed = mq::vcall(function, label, value);
        if (!typed.is_none() && PyDict_SetItem(stats.ptr(), label.ptr(), typed.ptr()) < 0)
            throw py::error_already_set();
    }
}

py::object extract_stats_items(const mq::Call& call) {
    py::dict stats;
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object panel = mq::vcall_method(call[0], MQ_NAME("select_one"), call[1]);
            if (!panel.is_none()) read_stats_items(call, panel, stats);
        },
        error);
    if (done) return stats;
    logger.error("Error extracting stats items: " + error);
    return py::dict();
}

py::object extract_json_data(const mq::Call& call) {
    py::object json = call.global(MQ_NAME("json"));
    py::object value;
    py::object failure = mq::failure_of([&] { value = mq::vcall_method(json, MQ_NAME("loads"), call[0]); });
    if (!failure) return value;
    // Read after the failure is taken: the name's look-up may run Python code.
    bool undecodable = false;
    mq::while_handling(failure, [&] {
        undecodable = mq::is_error(failure, mq::attr(json, MQ_NAME("JSONDecodeError")));
    });
    if (!undecodable) mq::raise_again(failure);
    return py::none();
}

PyObject* own(py::module_& m, const char* name) { return py::object(m.attr(name)).release().ptr(); }

}  // namespace

PYBIND11_MODULE(parse, m) {
    m.doc() = "Parsing of the text, numbers, ranges, tables, stats panels and JSON of portal pages.";

    py::object re = mq::import("re");
    m.attr("re") = re;
    m.attr("json") = mq::import("json");
    mq::bind_from(m, "typing", {"List", "Any", "Optional", "Union", "Dict"});
    mq::bind_from(m, "io", {"StringIO"});
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "bs4", {"BeautifulSoup", "Tag"});
    logger.use_loguru(m);

    range_regex = mq::vcall_method(re, MQ_NAME("compile"), py::str(kRangePattern)).release().ptr();

    mq::def<clean_text>(m, "clean_text", kText,
                        "The text stripped of surrounding white space; None for \"\", blanks or \"-\".",
                        mq::Returns::Text, "Optional[str]");
    mq::def<parse_number>(m, "parse_number", kValue,
                          "float() of the cleaned text without its thousands separators, else None.",
                          mq::Returns::Any, "Optional[float]");
    mq::def<parse_percentage>(
        m, "parse_percentage", kValue,
        "The number of a text holding \"%\" (\"1.15%\" gives 1.15, not divided by 100), else None.",
        mq::Returns::Any, "Optional[float]");
    mq::def<parse_range>(
        m, "parse_range", kValue,
        "(first, second) of a text that is wholly a range such as \"82 - 114\" or \"-5 - 3\",\n"
        "in the order written; else None.",
        mq::Returns::Any, "Optional[tuple]");
    mq::def<extract_table_data>(
        m, "extract_table_data", kTable,
        "The first DataFrame pandas reads from the first element that table_selector\n"
        "matches, else from the first <table>; None when there is none or on error.",
        mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<extract_stats_items>(
        m, "extract_stats_items", kStats,
        "{label: typed value} of the .stats_item entries of a company page panel.",
        mq::Returns::Any, "Dict[str, Any]");
    mq::def<clean_value_by_type>(
        m, "_clean_value_by_type", kLabelValue,
        "A stats value typed: a percentage, a range, a number, else the cleaned text.",
        mq::Returns::Any, "Any");
    mq::def<extract_json_data>(m, "extract_json_data", kJson,
                               "The decoded JSON object (or None for null, or for text that is not JSON).",
                               mq::Returns::Dict, "Optional[Dict[str, Any]]");

    mq::declare_stub_result(m, "parse_range", "Optional[Tuple[float, float]]");

    own_clean_text = own(m, "clean_text");
    own_parse_number = own(m, "parse_number");
    own_parse_percentage = own(m, "parse_percentage");
    own_parse_range = own(m, "parse_range");
    own_clean_value = own(m, "_clean_value_by_type");
}
