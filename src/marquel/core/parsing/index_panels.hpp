// Reader of an index's detail panel on the portal's main page (the element
// .tabs__panel.marketIndices__details[data-name=CODE]), as Beautiful Soup's
// "html.parser" tree gives it, into an ordered dictionary of metric texts:
// the price and change, the date, the label and value of every stats item
// with its range (from the .numRange attributes, then from the value text),
// and label/value pairs of further metric elements and two-cell table rows.
// A later write to a key keeps the key where it first stood.
//
// Range texts are read as the patterns
//   (\d+(?:\.\d+)?)\s*—\s*(\d+(?:\.\d+)?)   then with "-", then with "to"
// searched in the text without its commas, the third number of the text (if
// any) being the current point; the scanner below gives what `re` gives.
#pragma once

#include "code_points.hpp"

#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"

#include <string_view>

namespace index_panels {

namespace py = pybind11;
using namespace py::literals;
using code_points::Text;

constexpr Py_UCS4 kEmDash = 0x2014;

// ---------------------------------------------------------------- text

// element.get_text(" ", strip=True)
inline py::object spaced_text(py::handle element) {
    return mq::attr(element, MQ_NAME("get_text"))(MQ_NAME(" "), "strip"_a = true);
}

inline py::object select_one(py::handle element, py::handle selector) {
    return mq::vcall_method(element, MQ_NAME("select_one"), selector);
}

inline std::vector<py::object> select(py::handle element, py::handle selector) {
    return mq::held_items(mq::vcall_method(element, MQ_NAME("select"), selector));
}

inline void put(py::handle data, py::handle key, py::handle value) {
    if (PyDict_SetItem(data.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// label + " " + word
inline py::object sub_key(py::handle label, const char* word) {
    py::str suffix(std::string(" ") + word);
    return mq::steal_or_throw(PyUnicode_Concat(label.ptr(), suffix.ptr()));
}

// ---------------------------------------------------------------- ranges

// The end of `separator` (\s*SEP\s*) read at `at`, or -1.
inline Py_ssize_t separator_end(const Text& text, Py_ssize_t at, std::u32string_view separator) {
    while (text.is_space(at)) ++at;
    for (char32_t c : separator) {
        if (!text.is(at, c)) return -1;
        ++at;
    }
    while (text.is_space(at)) ++at;
    return at;
}

// The first number, separator and number of the text, as (first, second) slices.
inline bool find_range(const Text& text, std::u32string_view separator, py::object& first, py::object& second) {
    for (Py_ssize_t start = 0; start < text.size(); ++start) {
        Py_ssize_t first_end = code_points::number_end(text, start);
        if (first_end < 0) continue;
        Py_ssize_t second_start = separator_end(text, first_end, separator);
        if (second_start < 0) continue;
        Py_ssize_t second_end = code_points::number_end(text, second_start);
        if (second_end < 0) continue;
        first = text.slice(start, first_end);
        second = text.slice(second_start, second_end);
        return true;
    }
    return false;
}

// The third of the text's numbers (\d+(?:\.\d+)? read left to right), or a null object.
inline py::object third_number(const Text& text) {
    int seen = 0;
    for (Py_ssize_t at = 0; at < text.size();) {
        Py_ssize_t end = code_points::number_end(text, at);
        if (end < 0) {
            ++at;
            continue;
        }
        if (++seen == 3) return text.slice(at, end);
        at = end;
    }
    return py::object();
}

// {"low": ..., "high": ..., "current": ... or None} read from a value text,
// or None when it shows no range.
inline py::object range_of_text(py::handle value) {
    py::object cleaned = mq::vcall_method(
        code_points::kept(Text(value), [](Py_UCS4 c) { return c != ','; }), MQ_NAME("strip"));
    Text text(cleaned);
    static constexpr char32_t kEm[] = {kEmDash, 0};
    for (std::u32string_view separator : {std::u32string_view(kEm), std::u32string_view(U"-"), std::u32string_view(U"to")}) {
        py::object first, second;
        if (!find_range(text, separator, first, second)) continue;
        py::object low = code_points::float_or_null(first), high = code_points::float_or_null(second);
        if (!low || !high) continue;
        py::object current = py::none();
        py::object third = third_number(text);
        if (third) {
            py::object number = code_points::float_or_null(third);
            if (number) current = number;
        }
        py::dict range;
        range["low"] = low;
        range["high"] = high;
        range["current"] = current;
        return std::move(range);
    }
    return py::none();
}

inline bool holds_dash(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;  // a panel's text that is no text
    Text text(value);
    for (Py_ssize_t i = 0; i < text.size(); ++i)
        if (text[i] == kEmDash || text[i] == '-') return true;
    return false;
}

// ---------------------------------------------------------------- panel parts

// "Price" from the first segment of the price text (split at every blank),
// "Change" from the others joined by one blank.
inline void read_price(py::handle panel, py::handle data) {
    py::object price = select_one(panel, MQ_NAME(".marketIndices__price"));
    if (price.is_none()) return;
    py::list segments = mq::vcall_method(spaced_text(price), MQ_NAME("split"), MQ_NAME(" "));
    put(data, MQ_NAME("Price"), segments[0]);
    if (segments.size() < 2) return;
    py::object rest = mq::steal_or_throw(PyList_GetSlice(segments.ptr(), 1, PY_SSIZE_T_MAX));
    put(data, MQ_NAME("Change"), mq::vcall_method(MQ_NAME(" "), MQ_NAME("join"), rest));
}

inline void read_date(py::handle panel, py::handle data) {
    py::object date = select_one(panel, MQ_NAME(".marketIndices__date"));
    if (!date.is_none()) put(data, MQ_NAME("Date"), mq::stripped_text(date));
}

// A stats item: its label and value element, or false when it lacks either.
struct StatsItem {
    py::object label;
    py::object value;
};

inline bool read_stats_item(py::handle item, StatsItem& read) {
    py::object label = select_one(item, MQ_NAME(".stats_label"));
    py::object value = select_one(item, MQ_NAME(".stats_value"));
    if (label.is_none() || value.is_none()) return false;
    read.label = mq::stripped_text(label);
    read.value = spaced_text(value);
    return true;
}

// label + " low"/" high"/" current" from the item's first .numRange element's
// data-low, data-high and data-current attributes, those it carries.
inline void read_range_attributes(py::handle item, py::handle label, py::handle data) {
    py::object range = select_one(item, MQ_NAME(".numRange"));
    if (range.is_none()) return;
    static constexpr const char* kWords[] = {"low", "high", "current"};
    py::handle attributes[] = {MQ_NAME("data-low"), MQ_NAME("data-high"), MQ_NAME("data-current")};
    for (size_t i = 0; i < 3; ++i) {
        if (!mq::truth(mq::vcall_method(range, MQ_NAME("has_attr"), attributes[i]))) continue;
        put(data, sub_key(label, kWords[i]), mq::steal_or_throw(PyObject_GetItem(range.ptr(), attributes[i].ptr())));
    }
}

inline void put_range(py::handle data, py::handle label, py::handle range) {
    for (const char* word : {"low", "high", "current"})
        put(data, sub_key(label, word), mq::steal_or_throw(PyObject_GetItem(range.ptr(), py::str(word).ptr())));
}

// Label/value pairs of the panel's metric elements, then of the first two
// cells of every row of every table in it (a nested table's rows are visited
// once per enclosing table); empty labels or values write nothing.
inline void read_additional(py::handle panel, py::handle data) {
    for (py::handle metric : select(panel, MQ_NAME(".marketIndices__metric, .index__stat, .metric__item"))) {
        py::object label = select_one(metric, MQ_NAME(".label, .metric__label"));
        py::object value = select_one(metric, MQ_NAME(".value, .metric__value"));
        if (label.is_none() || value.is_none()) continue;
        py::object label_text = mq::stripped_text(label), value_text = mq::stripped_text(value);
        if (mq::truth(label_text) && mq::truth(value_text)) put(data, label_text, value_text);
    }
    for (py::handle table : select(panel, MQ_NAME("table"))) {
        for (py::handle row : select(table, MQ_NAME("tr"))) {
            std::vector<py::object> cells = select(row, MQ_NAME("td"));
            if (cells.size() < 2) continue;
            py::object label = mq::stripped_text(cells[0]), value = mq::stripped_text(cells[1]);
            if (mq::truth(label) && mq::truth(value)) put(data, label, value);
        }
    }
}

// ---------------------------------------------------------------- metric frame

// The word after the last blank of `key` when `key` starts with `prefix`:
// 0 low, 1 high, 2 current, -1 anything else.
inline int range_word(std::string_view key, std::string_view prefix) {
    if (key.substr(0, prefix.size()) != prefix) return -1;
    std::string_view last = key.substr(key.rfind(' ') + 1);
    if (last == "low") return 0;
    if (last == "high") return 1;
    if (last == "current") return 2;
    return -1;
}

// One row per key but "Index": METRIC, VALUE, and LOW, HIGH and CURRENT from
// the keys "<key> ... low|high|current" (the last such key wins), as a frame
// indexed by METRIC; a null object when there is no such key.
inline py::object metric_frame(py::handle pd, py::handle data) {
    // The keys and values are held first, apart from any list or the dictionary:
    // reading a key's text may run Python code (a str subclass) that empties them.
    std::vector<py::object> keys, values;
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(data.ptr(), &at, &key, &value)) {  // no Python code runs in this loop
        keys.push_back(py::reinterpret_borrow<py::object>(key));
        values.push_back(py::reinterpret_borrow<py::object>(value));
    }
    std::vector<std::string> texts;
    for (const py::object& key : keys) {
        // A key that is not text has no words to test.
        if (!PyUnicode_Check(key.ptr()))
            mq::raise(PyExc_AttributeError,
                      std::string("'") + mq::type_name(key) + "' object has no attribute 'startswith'");
        texts.push_back(mq::to_utf8(key));
    }
    py::list metric, value_column, ranges[3];
    for (size_t row = 0; row < keys.size(); ++row) {
        if (texts[row] == "Index") continue;
        std::string prefix = texts[row] + " ";
        py::handle found[3] = {Py_None, Py_None, Py_None};
        for (size_t other = 0; other < keys.size(); ++other) {
            int word = range_word(texts[other], prefix);
            if (word >= 0) found[word] = values[other];
        }
        metric.append(keys[row]);
        value_column.append(values[row]);
        for (int i = 0; i < 3; ++i) ranges[i].append(found[i]);
    }
    if (metric.empty()) return py::object();
    py::dict columns;
    columns["METRIC"] = metric;
    columns["VALUE"] = value_column;
    columns["LOW"] = ranges[0];
    columns["HIGH"] = ranges[1];
    columns["CURRENT"] = ranges[2];
    py::object df = mq::vcall(mq::attr(pd, MQ_NAME("DataFrame")), columns);
    return mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("METRIC"));
}

}  // namespace index_panels
