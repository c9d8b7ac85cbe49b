// A table read into a frame of a fixed layout: one row per data row that has a
// key (a symbol read from its symbol cell, or a text such as a sector code),
// the layout's columns in the layout's order whatever the page shows (a column
// whose heading the table lacks is all missing), and an empty frame of the same
// layout when there are no rows.
//
// Columns are found by their headings (collapsed and upper-cased); each heading
// serves one column at most, the first in layout order that claims it; a
// heading's position is the column where it begins. A
// Change column reads "-0.46 (-7.57%)"; its bracketed percentage fills the
// layout's ChangePercent column in the rows where that one has no value. A row
// whose key cell spans columns, or that has no cell of its own at the key's
// position, is no record.
#pragma once

#include "lxml_cells.hpp"
#include "page_tables.hpp"

namespace page_tables {

enum class Values : uint8_t {
    Text,           // the cell's text ("" for an empty cell, None for a missing one)
    UpperText,      // the same, upper-cased
    Number,         // float64, NaN when the text is no number
    Percent,        // float64 of the text without "%"
    ChangePercent,  // the same, else the percentage in the Change cell's brackets
    Change,         // float64 of the change before the brackets
    Count,          // Int64 of whole numbers (<NA> where missing), float64 when some is not whole
};

using HeadingTest = bool (*)(std::string_view heading);

struct Column {
    const char* label;
    Values values;
    HeadingTest matches;
};

enum class Key : uint8_t { Symbol, Text };

template <size_t N>
struct Layout {
    const char* index_name;
    Key key;
    HeadingTest key_matches;
    Column columns[N];
};

// Call from the registration of every parser that reads tables.
inline void load_table_reading() {
    load_library();
    mq::load_symbol_cell_rules();
}

// The symbol that the shared symbol-cell rules read from an lxml cell, the
// strings around it of type `around`.
inline py::object symbol_of(py::handle cell, lxml_cells::Strings around) {
    py::object read = lxml_cells::read_symbol_cell(cell, around);
    return mq::steal_or_throw(PyObject_GetItem(read.ptr(), MQ_NAME("symbol").ptr()));
}

template <size_t N>
bool has_key_heading(const std::vector<std::string>& headings, const Layout<N>& layout) {
    for (const std::string& heading : headings)
        if (layout.key_matches(heading)) return true;
    return false;
}

// A test of headings for each_table(): whether they have the layout's key heading.
template <size_t N>
auto key_heading_of(const Layout<N>& layout) {
    return [&layout](const std::vector<std::string>& headings) { return has_key_heading(headings, layout); };
}

inline bool any_headings(const std::vector<std::string>&) { return true; }

// The rows of an HTML table: keys from the key cell (a symbol through the
// symbol-cell rules), texts from the cells.
struct HtmlRows {
    const Table& table;
    // The type of the strings around the table, and so around each of its
    // cells: asked once per table, since finding it climbs the ancestors.
    lxml_cells::Strings around;

    size_t size() const { return table.rows.size(); }
    py::object key(size_t row, int position, Key kind) const {
        py::handle cell = cell_at(table.rows[row], position);
        if (!cell) return py::reinterpret_borrow<py::object>(mq::cell_text::empty());
        return kind == Key::Symbol ? symbol_of(cell, around) : mq::to_str(cell_text(cell));
    }
    bool has(size_t row, int position) const { return bool(cell_at(table.rows[row], position)); }
    std::string text(size_t row, int position) const { return text_at(table.rows[row], position); }
};

// `positions[h]` is the position in the rows of the values under headings[h].
template <class Rows, size_t N>
py::object read_frame(const Rows& rows, const std::vector<std::string>& headings,
                      const std::vector<size_t>& heading_positions, const Layout<N>& layout) {
    int key_position = -1;
    int positions[N];
    std::vector<bool> claimed(headings.size(), false);
    for (size_t h = 0; h < headings.size() && key_position < 0; ++h) {
        if (layout.key_matches(headings[h])) {
            key_position = static_cast<int>(heading_positions[h]);
            claimed[h] = true;
        }
    }
    for (size_t c = 0; c < N; ++c) {
        positions[c] = -1;
        for (size_t h = 0; h < headings.size(); ++h) {
            if (!claimed[h] && layout.columns[c].matches(headings[h])) {
                positions[c] = static_cast<int>(heading_positions[h]);
                claimed[h] = true;
                break;
            }
        }
    }
    // The percentage column, filled from the change cells' brackets where it has no value.
    int change_column = -1, percent_column = -1;
    for (size_t c = 0; c < N; ++c) {
        if (layout.columns[c].values == Values::Change) change_column = static_cast<int>(c);
        if (layout.columns[c].values == Values::ChangePercent) percent_column = static_cast<int>(c);
    }

    py::list keys;
    std::vector<py::list> texts(N);
    std::vector<std::vector<double>> numbers(N);
    std::vector<double> bracketed;  // the percentages of the change cells
    for (size_t row = 0; key_position >= 0 && row < rows.size(); ++row) {
        py::object key = rows.key(row, key_position, layout.key);
        if (PyUnicode_GET_LENGTH(key.ptr()) == 0) continue;
        keys.append(key);
        for (size_t c = 0; c < N; ++c) {
            bool present = rows.has(row, positions[c]);
            std::string text = present ? rows.text(row, positions[c]) : std::string();
            switch (layout.columns[c].values) {
                case Values::Text:
                    texts[c].append(present ? py::object(mq::to_str(text)) : py::none());
                    break;
                case Values::UpperText:
                    texts[c].append(present ? mq::cell_text::upper(mq::to_str(text)) : py::none());
                    break;
                case Values::Number:
                case Values::Count:
                    numbers[c].push_back(parse_number(text));
                    break;
                case Values::Percent:
                case Values::ChangePercent:
                    numbers[c].push_back(parse_percent(text));
                    break;
                case Values::Change: {
                    Change change = parse_change(text);
                    numbers[c].push_back(change.change);
                    bracketed.push_back(change.percent);
                    break;
                }
            }
        }
    }
    if (change_column >= 0 && percent_column >= 0) {
        std::vector<double>& percent = numbers[static_cast<size_t>(percent_column)];
        for (size_t row = 0; row < percent.size(); ++row)
            if (std::isnan(percent[row])) percent[row] = bracketed[row];
    }

    py::dict columns;
    for (size_t c = 0; c < N; ++c) {
        const Column& column = layout.columns[c];
        switch (column.values) {
            case Values::Text:
            case Values::UpperText:
                columns[column.label] = object_column(texts[c]);
                break;
            case Values::Count:
                columns[column.label] = count_column(numbers[c]);
                break;
            default:
                columns[column.label] = float_column(numbers[c]);
        }
    }
    return frame(columns, keys, layout.index_name);
}

// The frame of a table read by each_table(); `element` is the table's.
template <size_t N>
py::object read_frame(const Table& table, py::handle element, const Layout<N>& layout) {
    HtmlRows rows{table, lxml_cells::strings_around(element)};
    return read_frame(rows, table.headings, table.columns, layout);
}

// The frame of a table without rows.
template <size_t N>
py::object empty_frame(const Layout<N>& layout) {
    Table none;
    return read_frame(HtmlRows{none, lxml_cells::Strings::Plain}, none.headings, none.columns, layout);
}

// The frame of the page's first table that has the layout's key heading and
// whose headings `accept` takes; an empty frame of the layout when none has.
template <size_t N, class Accept>
py::object first_frame(py::handle html, const Layout<N>& layout, Accept&& accept) {
    py::object frame;
    each_table(html, key_heading_of(layout), accept, [&](const Table& table, py::handle element) {
        frame = read_frame(table, element, layout);
        return false;
    });
    return frame ? frame : empty_frame(layout);
}

template <size_t N>
py::object first_frame(py::handle html, const Layout<N>& layout) {
    return first_frame(html, layout, any_headings);
}

}  // namespace page_tables
