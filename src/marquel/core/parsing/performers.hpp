// Parsers of the portal's top performers: the page "/performers" and a JSON
// document of the same three lists.
//
// The page holds three tables, in this order: the most active symbols, the top
// advancers and the top decliners, each with the headings SYMBOL, PRICE, CHANGE
// and VOLUME. A change cell holds the change and, in brackets, the percentage
// change: "-0.46 (-7.57%)".
//
// Each list becomes a frame indexed by SYMBOL with PRICE, CHANGE and %CHANGE
// (float64; NaN where a cell holds no number, such as "N/A", or a change holds
// no bracketed percentage) and VOLUME (Int64; float64 when a volume has a
// fraction). A list that the page lacks is an empty frame of the same columns.
#pragma once

#include "table_layout.hpp"

namespace performers_parsers {

namespace py = pybind11;
using namespace page_tables;

constexpr const char* kKeys[] = {"top_active", "top_advancers", "top_decliners"};
// The names under which a JSON document may also hold the lists.
constexpr const char* kShortKeys[] = {"active", "advancers", "decliners"};

inline bool is_symbol(std::string_view h) { return h == "SYMBOL"; }
inline bool is_price(std::string_view h) { return starts_with(h, "PRICE") || starts_with(h, "CURRENT"); }
inline bool is_percent(std::string_view h) {
    return contains(h, "%") || contains(h, "PERCENT") || contains(h, "PCT");
}
inline bool is_change(std::string_view h) { return starts_with(h, "CHANGE") && !is_percent(h); }
inline bool is_volume(std::string_view h) { return starts_with(h, "VOLUME"); }

inline const Layout<4> kLayout = {
    "SYMBOL",
    Key::Symbol,
    is_symbol,
    {
        {"PRICE", Values::Number, is_price},
        {"CHANGE", Values::Change, is_change},
        {"%CHANGE", Values::ChangePercent, is_percent},
        {"VOLUME", Values::Count, is_volume},
    },
};

inline py::dict three_frames(const std::vector<py::object>& frames) {
    py::dict result;
    for (size_t i = 0; i < 3; ++i)
        result[kKeys[i]] = i < frames.size() ? frames[i] : empty_frame(kLayout);
    return result;
}

inline py::object parse_performers_html(const mq::Call& call) {
    std::vector<py::object> frames;
    each_table(
        call[0], key_heading_of(kLayout), any_headings,
        [&](const Table& table, py::handle element) {
            frames.push_back(read_frame(table, element, kLayout));
            return frames.size() < 3;
        });
    return three_frames(frames);
}

// ---------------------------------------------------------------- JSON

// A record field as text: texts and numbers as they are; anything else is missing.
inline bool field_text(py::handle value, std::string& text) {
    if (PyUnicode_Check(value.ptr())) {
        text = collapse_spaces(mq::to_utf8(value));
        return true;
    }
    if ((PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr())) {
        text = mq::to_utf8(value);
        return true;
    }
    return false;
}

// One list of records such as {"symbol": "OGDC", "price": 106.9, "change":
// "-0.46 (-0.43%)", "volume": 5233000}: keys in any case, "_" for a blank.
// Records that are not dictionaries are passed over. Keys and values are held
// while they are read: reading one (its str(), its ==) may run Python code that
// changes the record, or empties the list of its keys.
struct RecordRows {
    std::vector<std::string> headings;
    std::vector<std::vector<py::object>> labels;  // the record keys behind each heading
    std::vector<py::object> records;

    explicit RecordRows(py::handle list) {
        if (!PyList_Check(list.ptr())) return;
        for (py::handle record : list) {
            if (!PyDict_Check(record.ptr())) continue;
            records.push_back(py::reinterpret_borrow<py::object>(record));
            py::list keys = mq::steal_or_throw(PyDict_Keys(record.ptr()));
            for (const py::object& key : mq::held_items(keys)) {
                if (!PyUnicode_Check(key.ptr())) continue;
                std::string heading = upper_ascii(collapse_spaces(mq::to_utf8(key)));
                for (char& c : heading)
                    if (c == '_') c = ' ';
                size_t at = 0;
                while (at < headings.size() && headings[at] != heading) ++at;
                if (at == headings.size()) {
                    headings.push_back(heading);
                    labels.emplace_back();
                }
                bool known = false;
                for (const py::object& label : labels[at]) known = known || label.equal(key);
                if (!known) labels[at].push_back(py::reinterpret_borrow<py::object>(key));
            }
        }
    }

    py::object field(size_t row, int position) const {
        if (position < 0) return py::object();
        for (const py::object& label : labels[static_cast<size_t>(position)]) {
            PyObject* value = PyDict_GetItemWithError(records[row].ptr(), label.ptr());
            if (value) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return py::object();
    }
    size_t size() const { return records.size(); }
    py::object key(size_t row, int position, Key) const {
        std::string text;
        py::object value = field(row, position);
        if (!value || !field_text(value, text)) return mq::to_str("");
        return mq::to_str(upper_ascii(text));
    }
    bool has(size_t row, int position) const {
        std::string text;
        py::object value = field(row, position);
        return value && field_text(value, text);
    }
    std::string text(size_t row, int position) const {
        std::string text;
        py::object value = field(row, position);
        if (value) field_text(value, text);
        return text;
    }
};

// The list of one category: data["data"][key], or data["data"][short key].
inline py::object category_records(py::handle document, size_t category) {
    // Each value is held at once: a lookup may run Python code (the == of a key)
    // that changes the dictionaries.
    auto item = [](py::handle dict, py::handle key) {
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return value ? py::reinterpret_borrow<py::object>(value) : py::object();
    };
    if (!PyDict_Check(document.ptr())) return py::none();
    py::object data = item(document, MQ_NAME("data"));
    if (!data || !PyDict_Check(data.ptr())) return py::none();
    for (const char* key : {kKeys[category], kShortKeys[category]}) {
        py::object found = item(data, py::str(key));
        if (found) return found;
    }
    return py::none();
}

inline py::object parse_performers_json(const mq::Call& call) {
    std::vector<py::object> frames;
    for (size_t category = 0; category < 3; ++category) {
        RecordRows rows(category_records(call[0], category));
        std::vector<size_t> positions(rows.headings.size());
        for (size_t h = 0; h < positions.size(); ++h) positions[h] = h;
        frames.push_back(read_frame(rows, rows.headings, positions, kLayout));
    }
    return three_frames(frames);
}

inline const mq::Param kPage[] = {{"html", mq::Kind::Text}};
inline const mq::Param kDocument[] = {{"data", mq::Kind::Any, {}, "Any"}};

inline void register_performers_parsers(py::module_& m) {
    load_table_reading();
    mq::def<parse_performers_html>(
        m, "parse_performers_html", kPage,
        "The three lists of the performers page as {\"top_active\", \"top_advancers\", "
        "\"top_decliners\"}: frames indexed by SYMBOL with PRICE, CHANGE, %CHANGE (float) and "
        "VOLUME (Int64, float when a volume has a fraction). A change cell such as \"-0.46 (-7.57%)\" gives CHANGE -0.46 and "
        "%CHANGE -7.57; a list that the page lacks is an empty frame.",
        mq::Returns::Dict, "Dict[str, pd.DataFrame]");
    mq::def<parse_performers_json>(
        m, "parse_performers_json", kDocument,
        "The three lists of a JSON document {\"data\": {\"top_active\": [...], "
        "\"top_advancers\": [...], \"top_decliners\": [...]}} (or under \"active\", "
        "\"advancers\", \"decliners\"), each a list of records with symbol, price, change, "
        "percent change and volume, as the frames of parse_performers_html.",
        mq::Returns::Dict, "Dict[str, pd.DataFrame]");
}

}  // namespace performers_parsers

using performers_parsers::register_performers_parsers;
