// Reader of the strip of top indices on the portal's home page, as Beautiful
// Soup's "html.parser" tree gives it: every div.topIndices__item, each with
// a name, value, change, percentage change and date div.
//
// The numbers are read as the portal writes them: the value with thousands
// separators (161,281.76), the change with a sign and separators (-1,521.39,
// +487.24), the percentage in brackets ((-0.93%)), kept on its own scale.
#pragma once

#include "code_points.hpp"

#include "support/frames.hpp"
#include "support/function.hpp"

namespace home_strip {

namespace py = pybind11;
using namespace py::literals;
using code_points::Text;

// The parts of an item: the class of its div and the columns it feeds.
struct Part {
    const char* css_class;
    const char* column;      // the number, or the text itself for name and date
    const char* raw_column;  // the text as found, for the numbers; else null
};

constexpr Part kName = {"topIndices__item__name", "NAME", nullptr};
constexpr Part kValue = {"topIndices__item__val", "VALUE", "VALUE_RAW"};
constexpr Part kChange = {"topIndices__item__change", "CHANGE", "CHANGE_RAW"};
constexpr Part kPercent = {"topIndices__item__changep", "CHANGE_PERCENT", "CHANGE_PERCENT_RAW"};
constexpr Part kDate = {"topIndices__item__date", "DATE", nullptr};

// soup.find_all("div", class_="topIndices__item")
inline std::vector<py::object> items_of(py::handle soup) {
    return mq::held_items(
        mq::attr(soup, MQ_NAME("find_all"))(MQ_NAME("div"), "class_"_a = MQ_NAME("topIndices__item")));
}

// The whole text of the item's first div of that class, stripped; None without
// one, or when what a soup-like element gives is no text.
inline py::object part_text(py::handle item, const Part& part) {
    py::object element = mq::attr(item, MQ_NAME("find"))(MQ_NAME("div"), "class_"_a = part.css_class);
    if (element.is_none()) return element;
    py::object text = mq::vcall_method(mq::vcall_method(element, MQ_NAME("get_text")), MQ_NAME("strip"));
    return PyUnicode_Check(text.ptr()) ? text : py::none();
}

inline py::object or_none(py::object number) { return number ? number : py::none(); }

// float(text.replace(",", "")), None when it does not convert.
inline py::object value_number(py::handle text) {
    return or_none(code_points::float_or_null(code_points::kept(Text(text), [](Py_UCS4 c) { return c != ','; })));
}

// float() of the text's digits, points and minus signs (re.sub(r"[^\d.-]", "", text)),
// None when none is left or they do not convert.
inline py::object change_number(py::handle text) {
    py::object kept = code_points::kept(
        Text(text), [](Py_UCS4 c) { return Py_UNICODE_ISDECIMAL(c) || c == '.' || c == '-'; });
    if (PyUnicode_GET_LENGTH(kept.ptr()) == 0) return py::none();
    return or_none(code_points::float_or_null(kept));
}

// The number of the first "([+-]digits[.digits]%)" in the text, None without one.
inline py::object bracketed_percent(py::handle text) {
    Text t(text);
    for (Py_ssize_t open = 0; open < t.size(); ++open) {
        if (t[open] != '(') continue;
        Py_ssize_t start = open + 1, at = start;
        if (t.is(at, '+') || t.is(at, '-')) ++at;
        Py_ssize_t digits = at;
        while (t.is_decimal(at)) ++at;
        if (at == digits) continue;
        if (t.is(at, '.')) ++at;
        while (t.is_decimal(at)) ++at;
        if (t.is(at, '%') && t.is(at + 1, ')')) return or_none(code_points::float_or_null(t.slice(start, at)));
    }
    return py::none();
}

// The columns of the strip, filled an item at a time.
struct Columns {
    py::list name, value, value_raw, change, change_raw, percent, percent_raw, date;

    size_t size() const { return name.size(); }

    // Adds the item's row; false (and nothing added) for an item without a name.
    bool add(py::handle item) {
        py::object item_name = part_text(item, kName);
        if (item_name.is_none() || PyUnicode_GET_LENGTH(item_name.ptr()) == 0) return false;
        py::object texts[] = {part_text(item, kValue), part_text(item, kChange), part_text(item, kPercent),
                              part_text(item, kDate)};
        auto number = [](py::handle text, py::object (*read)(py::handle)) {
            return text.is_none() || PyUnicode_GET_LENGTH(text.ptr()) == 0 ? py::none() : read(text);
        };
        py::object numbers[] = {number(texts[0], value_number), number(texts[1], change_number),
                                number(texts[2], bracketed_percent)};
        name.append(item_name);
        value.append(numbers[0]);
        value_raw.append(texts[0]);
        change.append(numbers[1]);
        change_raw.append(texts[1]);
        percent.append(numbers[2]);
        percent_raw.append(texts[2]);
        date.append(texts[3]);
        return true;
    }

    // The frame of the rows, indexed by NAME.
    py::object frame(py::handle pd) const {
        py::dict data;
        data[kName.column] = name;
        data[kValue.column] = value;
        data[kValue.raw_column] = value_raw;
        data[kChange.column] = change;
        data[kChange.raw_column] = change_raw;
        data[kPercent.column] = percent;
        data[kPercent.raw_column] = percent_raw;
        data[kDate.column] = date;
        py::object df = mq::vcall(mq::attr(pd, MQ_NAME("DataFrame")), data);
        return mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("NAME"));
    }
};

}  // namespace home_strip
