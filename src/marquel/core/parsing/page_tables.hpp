// Reading the HTML tables of portal pages with lxml: the page is parsed once,
// each table gives its headings and its data rows, each cell its text, and the
// texts become numbers in C++. Frames are built a whole column at a time.
//
// A table's own rows are its <tr> children and those of its <thead>, <tbody>
// and <tfoot> (never the rows of a table nested in a cell). The heading row is
// found by its content: the first of the <thead> rows and the table's first
// five rows that holds the table's key heading (SYMBOL, say), so that a title
// row above the headings or a row of column filters below them is passed by.
// The data rows are the rows of the table and its <tbody> after the heading
// row that hold at least one <td> (a <tfoot> holds totals, not data). Cells are
// the <td> and <th> children of a row, matched to the headings by column
// position: a cell with a colspan covers that many columns. A data cell that
// spans columns is a note ("No records found", a group title such as "REGULAR
// MARKET", "Total"), so it gives no value at any column it covers; a heading
// that spans columns names the first of them. Spans are kept as they are
// written, one entry per cell, never as one slot per column covered.
//
// Pages are parsed with lxml's huge-tree option, which lets libxml2 descend
// 2048 levels instead of 256; a page nested deeper still, or any other error
// that stops the parser, raises ValueError with the parser's message rather
// than giving the part of the page read before it.
//
// Cell text is lxml's text_content() with every run of white space (no-break
// spaces included) collapsed to one blank and the ends stripped.
#pragma once

#include "support/frames.hpp"
#include "support/function.hpp"

#include <pybind11/numpy.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace page_tables {

namespace py = pybind11;
using namespace py::literals;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Looked up once when the first parser is registered and kept for the process
// (never lazily: a thread waiting on a static's first initialisation while
// holding the GIL could deadlock).
struct Library {
    PyObject* pandas;
    PyObject* numpy;
    PyObject* fromstring;    // lxml.etree.fromstring
    PyObject* html_parser;   // lxml.html.HTMLParser
    PyObject* parser_options;  // its keywords: encoding="utf-8", huge_tree=True
    PyObject* tables;        // XPath: every table, in document order
    PyObject* data_rows;     // XPath: its rows that hold a <td>, <tfoot> left out
    PyObject* cells;         // XPath: a row's cells
    PyObject* has_spans;     // XPath: whether a cell of the table's own rows has a colspan
};

inline Library* library = nullptr;

inline void load_library() {
    if (library) return;
    py::object etree = mq::import("lxml.etree");
    py::object html = mq::import("lxml.html");
    auto keep = [](py::object value) { return value.release().ptr(); };
    auto xpath = [&](const char* path) { return keep(etree.attr("XPath")(path)); };
    py::dict options;
    options["encoding"] = "utf-8";
    options["huge_tree"] = true;
    library = new Library{
        keep(mq::import("pandas")),
        keep(mq::import("numpy")),
        keep(etree.attr("fromstring")),
        keep(html.attr("HTMLParser")),
        keep(options),
        xpath("//table"),
        xpath("./tr[td] | ./tbody/tr[td]"),
        xpath("./td | ./th"),
        xpath("boolean((./tr | ./thead/tr | ./tbody/tr | ./tfoot/tr)/*[self::td or self::th][@colspan])"),
    };
}

inline py::handle pandas() { return library->pandas; }

// ---------------------------------------------------------------- text

inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// UTF-8 text with white space runs (ASCII white space and U+00A0) collapsed
// to one blank, the ends stripped.
inline std::string collapse_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool space = is_space(c);
        if (!space && c == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            space = true;
            ++i;
        }
        if (space) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += static_cast<char>(c);
    }
    return out;
}

inline std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The portal's spellings of the percentage change heading, which differ from
// page to page, compared without their blanks.
constexpr std::string_view kPercentChangeHeadings[] = {"%CHANGE", "CHANGE%", "CHANGE(%)"};

// "% CHANGE", "CHANGE %" or "CHANGE (%)" (a collapsed, upper-cased heading).
inline bool is_percent_change(std::string_view heading) {
    std::string compact;
    for (char c : heading)
        if (c != ' ') compact += c;
    for (std::string_view spelling : kPercentChangeHeadings)
        if (compact == spelling) return true;
    return false;
}

// The cell's text, white space collapsed.
inline std::string cell_text(py::handle cell) {
    return collapse_spaces(mq::to_utf8(mq::vcall_method(cell, MQ_NAME("text_content"))));
}

// ---------------------------------------------------------------- numbers

// A number as the portal writes it: an optional sign (a Unicode minus too),
// digits with thousands separators ("," or blanks), an optional fraction and
// exponent. Anything else ("", "-", "N/A", "1.2.3", "12abc") is missing.
inline double parse_number(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ',' || is_space(static_cast<unsigned char>(c))) continue;
        if (static_cast<unsigned char>(c) < 0x80) {  // the usual case: no multi-byte character
            kept += c;
        } else if (text.compare(i, 2, "\xC2\xA0") == 0) {  // no-break space
            ++i;
        } else if (text.compare(i, 3, "\xE2\x88\x92") == 0) {  // minus sign
            kept += '-';
            i += 2;
        } else {
            kept += c;
        }
    }
    size_t at = 0, end = kept.size();
    bool negative = at < end && kept[at] == '-';
    if (at < end && (kept[at] == '-' || kept[at] == '+')) ++at;
    size_t begin = at, digits = 0;
    while (at < end && kept[at] >= '0' && kept[at] <= '9') ++at, ++digits;
    if (at < end && kept[at] == '.') {
        ++at;
        while (at < end && kept[at] >= '0' && kept[at] <= '9') ++at, ++digits;
    }
    if (digits == 0) return kMissing;
    if (at < end && (kept[at] == 'e' || kept[at] == 'E')) {
        ++at;
        if (at < end && (kept[at] == '-' || kept[at] == '+')) ++at;
        size_t exponent_digits = 0;
        while (at < end && kept[at] >= '0' && kept[at] <= '9') ++at, ++exponent_digits;
        if (exponent_digits == 0) return kMissing;
    }
    if (at != end) return kMissing;
    double value = 0.0;
    auto [stop, error] = std::from_chars(kept.data() + begin, kept.data() + end, value);
    if (error != std::errc() || stop != kept.data() + end) return kMissing;
    return negative ? -value : value;
}

// A percentage: parse_number of the text without its "%" signs.
inline double parse_percent(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (c != '%') kept += c;
    return parse_number(kept);
}

struct Change {
    double change = kMissing;
    double percent = kMissing;
};

// A change cell: "-0.46 (-7.57%)" gives -0.46 and -7.57, "+1.23" gives 1.23
// and no percentage, "2.5%" a percentage alone, "N/A" neither.
inline Change parse_change(std::string_view text) {
    Change result;
    size_t open = text.find('(');
    if (open == std::string_view::npos) {
        if (contains(text, "%"))
            result.percent = parse_percent(text);
        else
            result.change = parse_number(text);
        return result;
    }
    size_t close = text.find(')', open);
    std::string_view inside =
        text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    result.change = parse_number(text.substr(0, open));
    result.percent = parse_percent(inside);
    return result;
}

// ---------------------------------------------------------------- pages and tables

// Raises ValueError with the parser's first fatal error, if it met one: a page
// nested beyond its depth limit, for one, is read only down to that limit.
inline void check_parsed(py::handle parser) {
    py::object fatal = mq::vcall_method(mq::attr(parser, MQ_NAME("error_log")), MQ_NAME("filter_from_fatals"));
    py::object errors = mq::steal_or_throw(PyObject_GetIter(fatal.ptr()));
    PyObject* first = PyIter_Next(errors.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object error = py::reinterpret_steal<py::object>(first);
    mq::raise(PyExc_ValueError, "The page could not be parsed: " + mq::to_utf8(mq::attr(error, MQ_NAME("message"))) +
                                    " (line " + mq::to_utf8(mq::attr(error, MQ_NAME("line"))) + ")");
}

// The page's root element, or None for a page without any content. The text is
// handed to lxml as UTF-8 bytes, so an XML declaration in it is no error; a
// lone surrogate in it reaches lxml as bytes that are no UTF-8, which lxml
// reads as U+FFFD. Each page gets a parser of its own, whose error log is its.
inline py::object parse_page(py::handle html) {
    std::string text = mq::to_utf8(html);
    py::bytes data(text.data(), text.size());
    py::object parser = mq::steal_or_throw(
        PyObject_Call(library->html_parser, py::tuple().ptr(), library->parser_options));
    py::object root = mq::vcall(library->fromstring, data, parser);
    check_parsed(parser);
    return root;
}

inline py::list tables_of(py::handle root) {
    if (root.is_none()) return py::list();
    return mq::vcall(library->tables, root);
}

// A cell of a row and the columns it covers, from `column` on.
struct Cell {
    size_t column;
    size_t span;
    py::object element;
};

// A row's cells in column order, as many as the row has.
using Cells = std::vector<Cell>;

struct Table {
    std::vector<std::string> headings;  // the heading row's cells, collapsed and upper-cased
    std::vector<size_t> columns;        // the column where each heading begins
    size_t width = 0;                   // the columns that the headings cover
    std::vector<Cells> rows;            // the data rows
};

// The colspan of a cell as browsers read it: the leading digits of the
// attribute, 1 when there are none or they give 0, at most 1000.
inline size_t column_span(py::handle cell) {
    py::object value = mq::vcall_method(cell, MQ_NAME("get"), MQ_NAME("colspan"));
    if (value.is_none()) return 1;
    std::string text = mq::to_utf8(value);
    size_t at = 0, span = 0;
    while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && text[at] == '+') ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && span <= 1000; ++at)
        span = span * 10 + static_cast<size_t>(text[at] - '0');
    return span == 0 ? 1 : std::min<size_t>(span, 1000);
}

// The headings of a row; `spans`: whether a cell of the table has a colspan.
inline void read_headings(py::handle row, bool spans, Table& table) {
    for (py::handle cell : py::list(mq::vcall(library->cells, row))) {
        table.headings.push_back(upper_ascii(cell_text(cell)));
        table.columns.push_back(table.width);
        table.width += spans ? column_span(cell) : 1;
    }
}

// A data row's cells that begin within the first `width` columns.
inline Cells read_cells(py::handle row, size_t width, bool spans) {
    py::list elements = mq::vcall(library->cells, row);
    Cells cells;
    cells.reserve(std::min(width, elements.size()));
    size_t column = 0;
    for (py::handle element : elements) {
        if (column >= width) break;
        size_t span = spans ? column_span(element) : 1;
        cells.push_back({column, span, py::reinterpret_borrow<py::object>(element)});
        column += span;
    }
    return cells;
}

// Whether an lxml node is an element with this tag (comments have a tag that is
// no text).
inline bool has_tag(py::handle node, const char* tag) { return mq::is_text(mq::attr(node, MQ_NAME("tag")), tag); }

// The rows where a table's heading row may stand, in document order: every row
// of its <thead> and its first five rows. Walked rather than selected: an XPath
// would visit every row of a long table to keep five.
inline py::list heading_rows(py::handle table) {
    constexpr size_t kFirstRows = 5;
    py::list rows;
    size_t own = 0;  // the table's rows seen so far
    auto take = [&](py::handle row, bool in_head) {
        if (in_head || own < kFirstRows) rows.append(row);
        ++own;
    };
    for (py::handle child : table) {
        if (has_tag(child, "tr")) {
            take(child, false);
            continue;
        }
        bool head = has_tag(child, "thead");
        if (!head && !has_tag(child, "tbody") && !has_tag(child, "tfoot")) continue;
        for (py::handle row : child) {
            if (!head && own >= kFirstRows) break;
            if (has_tag(row, "tr")) take(row, head);
        }
    }
    return rows;
}

// Calls visit(table, element) for every table of the page, in document order,
// whose heading row has_key(headings) finds and whose headings accept(headings)
// takes, until visit returns false. The data rows of the other tables are never
// read.
template <class HasKey, class Accept, class Visit>
void each_table(py::handle html, HasKey&& has_key, Accept&& accept, Visit&& visit) {
    for (py::handle element : tables_of(parse_page(html))) {
        bool spans = mq::truth(mq::vcall(library->has_spans, element));
        py::list candidates = heading_rows(element);
        Table table;
        size_t heading = 0;
        for (; heading < candidates.size(); ++heading) {
            Table read;
            read_headings(candidates[heading], spans, read);
            if (has_key(read.headings)) {
                table = std::move(read);
                break;
            }
        }
        if (heading == candidates.size() || !accept(table.headings)) continue;
        for (py::handle row : py::list(mq::vcall(library->data_rows, element))) {
            bool above = false;  // the heading row, or a row above it
            for (size_t i = 0; i <= heading && !above; ++i) above = row.is(candidates[i]);
            if (!above) table.rows.push_back(read_cells(row, table.width, spans));
        }
        if (!visit(table, element)) return;
    }
}

// The cell of a row at `position` (a column), or a null handle when the row has
// none there or a cell that spans columns covers it.
inline py::handle cell_at(const Cells& cells, int position) {
    if (position < 0) return py::handle();
    size_t column = static_cast<size_t>(position);
    const Cell* cell = nullptr;
    if (column < cells.size() && cells[column].column == column) {
        cell = &cells[column];  // no span before it: the usual case
    } else {
        auto after = std::upper_bound(cells.begin(), cells.end(), column,
                                      [](size_t wanted, const Cell& each) { return wanted < each.column; });
        if (after == cells.begin()) return py::handle();
        cell = &*(after - 1);
    }
    if (cell->span != 1 || column != cell->column) return py::handle();
    return cell->element;
}

inline std::string text_at(const Cells& cells, int position) {
    py::handle cell = cell_at(cells, position);
    return cell ? cell_text(cell) : std::string();
}

// ---------------------------------------------------------------- columns and frames

// A numpy float64 array.
inline py::object float_column(const std::vector<double>& values) {
    py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return std::move(array);
}

// Counts such as volumes: a pandas "Int64" array of the whole numbers, <NA>
// where a value is missing; when some value is no whole number (1,500.5) or
// lies beyond int64, the float64 array instead, so that no value is lost.
inline py::object count_column(const std::vector<double>& values) {
    constexpr double kLimit = 9.2e18;  // inside int64 with room to spare
    for (double value : values)
        if (!std::isnan(value) && !(std::fabs(value) < kLimit && std::trunc(value) == value))
            return float_column(values);
    py::ssize_t size = static_cast<py::ssize_t>(values.size());
    py::array_t<int64_t> numbers(size);
    py::array_t<bool> missing(size);
    int64_t* number = numbers.mutable_data();
    bool* mask = missing.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) {
        mask[i] = std::isnan(values[i]);
        number[i] = mask[i] ? 0 : static_cast<int64_t>(values[i]);
    }
    return pandas().attr("arrays").attr("IntegerArray")(numbers, missing);
}

// A numpy object array of the values (texts, None), object-typed also when empty.
inline py::object object_column(const py::list& values) {
    return py::handle(library->numpy).attr("array")(values, "dtype"_a = "object");
}

// pd.DataFrame(columns, index=pd.Index(labels, dtype=object, name=index_name)).
inline py::object frame(const py::dict& columns, const py::list& labels, const char* index_name) {
    py::object index = pandas().attr("Index")(labels, "dtype"_a = "object", "name"_a = index_name);
    return pandas().attr("DataFrame")(columns, "index"_a = index);
}

}  // namespace page_tables
