// Symbol cells: the symbol of a listed company and the status tags printed
// beside it (XD, XR, NC, DC, ...), read out of a table cell of a portal page,
// out of every row of a table, or out of a company link.
//
// A cell is walked natively. The walk follows the chain of `next_element`
// links exactly as `Tag.descendants` does, and admits tags exactly as
// Beautiful Soup's find()/find_all() do for the three filters used here: a tag
// name, an attribute that must be present (`href=True`) and one class
// (`class_="x"`). Text is gathered as `get_text()` / `get_text(strip=True)`
// gather it, honouring each element's `interesting_string_types`.
//
// Text work runs in C++ on ASCII text. Other text goes through the Python str
// methods and the compiled `re` patterns, because under re.IGNORECASE some
// non-ASCII letters (ſ, K, ı, İ) match [A-Z].
#include "support/function.hpp"

#include <string_view>

namespace py = pybind11;

namespace {

// Leaked on purpose: they live as long as the process.
PyTypeObject* tag_type = nullptr;     // bs4.Tag
PyTypeObject* string_type = nullptr;  // bs4.NavigableString
PyObject* company_regex = nullptr;    // /company/([A-Z0-9]+)
PyObject* suffix_regex = nullptr;     // (XD|XR|NC|DC)$
PyObject* leading_regex = nullptr;    // ^([A-Z0-9]{2,6})
PyObject* tag_word_regex = nullptr;   // \b(XD|NC|DC|XR)\b
PyObject* empty_text = nullptr;       // ""

// ---------------------------------------------------------------- text

bool is_ascii_text(py::handle text) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr());
}

std::string_view ascii_view(py::handle text) {
    return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A word character of `re`'s \b, among ASCII characters.
bool is_word(char c) { return is_alnum(c) || c == '_'; }

char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

py::object upper_ascii(std::string_view text) {
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (!result) throw py::error_already_set();
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result));
    for (size_t i = 0; i < text.size(); ++i) out[i] = upper_char(text[i]);
    return py::reinterpret_steal<py::object>(result);
}

// text.upper()
py::object upper(py::handle text) {
    if (is_ascii_text(text)) return upper_ascii(ascii_view(text));
    return mq::vcall_method(text, MQ_NAME("upper"));
}

// text.strip(), with the white space test and the substring call that
// CPython's own str.strip() uses.
py::object strip(py::handle text) {
    PyObject* s = text.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return mq::steal_or_throw(PyUnicode_Substring(s, begin, end));
}

bool is_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

py::object empty() { return py::reinterpret_borrow<py::object>(empty_text); }

// regex.search(text)[1], or None.
py::object search_group(PyObject* regex, py::handle text) {
    py::object match = mq::vcall_method(regex, MQ_NAME("search"), text);
    if (match.is_none()) return match;
    return mq::steal_or_throw(PyObject_GetItem(match.ptr(), py::int_(1).ptr()));
}

// re.search("/company/([A-Z0-9]+)", href, re.I)[1].upper(), or None.
py::object company_symbol(py::handle href) {
    if (!is_ascii_text(href)) {
        py::object group = search_group(company_regex, href);
        return group.is_none() ? group : upper(group);
    }
    constexpr std::string_view marker = "/company/";
    std::string_view text = ascii_view(href);
    for (size_t at = 0; at + marker.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < marker.size() && upper_char(text[at + i]) == upper_char(marker[i])) ++i;
        if (i < marker.size()) continue;
        size_t begin = at + marker.size(), end = begin;
        while (end < text.size() && is_alnum(text[end])) ++end;
        if (end > begin) return upper_ascii(text.substr(begin, end - begin));
    }
    return py::none();
}

// re.search("^([A-Z0-9]{2,6})", text, re.I)[1].upper(), or None.
py::object leading_symbol(py::handle text) {
    if (!is_ascii_text(text)) {
        py::object group = search_group(leading_regex, text);
        return group.is_none() ? group : upper(group);
    }
    std::string_view view = ascii_view(text);
    size_t length = 0;
    while (length < 6 && length < view.size() && is_alnum(view[length])) ++length;
    if (length < 2) return py::none();
    return upper_ascii(view.substr(0, length));
}

// re.sub("(XD|XR|NC|DC)$", "", text, flags=re.I).strip()
py::object without_suffix(py::handle text) {
    if (!is_ascii_text(text)) {
        return strip(mq::vcall_method(suffix_regex, MQ_NAME("sub"), empty_text, text));
    }
    // `$` also matches before a final newline; the ASCII branch sees only
    // stripped link text, which never ends in white space, but check anyway.
    std::string_view view = ascii_view(text);
    size_t end = view.size();
    if (end > 0 && view[end - 1] == '\n') --end;
    if (end >= 2) {
        std::string_view last = view.substr(end - 2, 2);
        char a = upper_char(last[0]), b = upper_char(last[1]);
        if ((a == 'X' && (b == 'D' || b == 'R')) || ((a == 'N' || a == 'D') && b == 'C')) {
            std::string kept(view.substr(0, end - 2));
            kept.append(view.substr(end));
            return strip(py::str(kept));
        }
    }
    return strip(text);
}

bool is_tag_word(char a, char b) {
    a = upper_char(a);
    b = upper_char(b);
    return (a == 'X' && (b == 'D' || b == 'R')) || ((a == 'N' || a == 'D') && b == 'C');
}

// Appends [m.upper() for m in re.findall(r"\b(XD|NC|DC|XR)\b", text, re.I)].
void append_tag_words(py::handle text, py::list& tags) {
    if (!is_ascii_text(text)) {
        py::object found = mq::vcall_method(tag_word_regex, MQ_NAME("findall"), text);
        for (py::handle word : found) tags.append(upper(word));
        return;
    }
    std::string_view view = ascii_view(text);
    for (size_t at = 0; at + 2 <= view.size();) {
        bool starts = at == 0 || !is_word(view[at - 1]);
        bool ends = at + 2 == view.size() || !is_word(view[at + 2]);
        if (starts && ends && is_tag_word(view[at], view[at + 1])) {
            tags.append(upper_ascii(view.substr(at, 2)));
            at += 2;
        } else {
            ++at;
        }
    }
}

// ---------------------------------------------------------------- tree

bool is_tag(py::handle node) { return PyObject_TypeCheck(node.ptr(), tag_type); }

// tag.name == name
bool is_named(py::handle tag, const char* name) {
    py::object value = mq::attr(tag, MQ_NAME("name"));
    if (PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_CompareWithASCIIString(value.ptr(), name) == 0;
    int equal = PyObject_RichCompareBool(value.ptr(), py::str(name).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal;
}

// tag.get(key): the attribute's value, or None.
py::object attribute(py::handle tag, py::handle key) {
    py::object attrs = mq::attr(tag, MQ_NAME("attrs"));
    if (!PyDict_Check(attrs.ptr())) return mq::vcall_method(attrs, MQ_NAME("get"), key);
    PyObject* value = PyDict_GetItemWithError(attrs.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool equals(py::handle wanted, py::handle value) {
    int equal = PyObject_RichCompareBool(wanted.ptr(), value.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal;
}

// Whether find(..., class_=wanted) admits the tag: one of its classes equals
// `wanted`, or its single class value does. (Beautiful Soup also tries the
// classes joined by blanks, which can never equal a one-word class name.)
bool has_class(py::handle tag, py::handle wanted) {
    py::object value = attribute(tag, MQ_NAME("class"));
    if (!PyList_Check(value.ptr())) return equals(wanted, value);
    for (py::handle item : value)
        if (equals(wanted, item)) return true;
    return false;
}

// The last node below `element`, as Tag._last_descendant() finds it.
py::object last_descendant(py::handle element) {
    py::object sibling = mq::attr(element, MQ_NAME("next_sibling"));
    if (!sibling.is_none()) return mq::attr(sibling, MQ_NAME("previous_element"));
    py::object last = py::reinterpret_borrow<py::object>(element);
    while (is_tag(last)) {
        py::object contents = mq::attr(last, MQ_NAME("contents"));
        int filled = PyObject_IsTrue(contents.ptr());
        if (filled < 0) throw py::error_already_set();
        if (!filled) break;
        last = mq::steal_or_throw(PySequence_GetItem(contents.ptr(), -1));
    }
    return last;
}

// Calls visit(node) for every node of `element.descendants`, in order,
// until visit returns true.
template <class Visit>
void walk(py::handle element, Visit&& visit) {
    py::object contents = mq::attr(element, MQ_NAME("contents"));
    Py_ssize_t count = PyObject_Length(contents.ptr());
    if (count < 0) throw py::error_already_set();
    if (count == 0) return;
    py::object stop = mq::attr(last_descendant(element), MQ_NAME("next_element"));
    py::object current = mq::steal_or_throw(PySequence_GetItem(contents.ptr(), 0));
    while (!current.is(stop) && !current.is_none()) {
        py::object successor = mq::attr(current, MQ_NAME("next_element"));
        if (visit(current)) return;
        current = std::move(successor);
    }
}

// element.find(...): the first descendant tag that `admits` accepts, or None.
template <class Admits>
py::object find_tag(py::handle element, Admits&& admits) {
    py::object found = py::none();
    walk(element, [&](py::handle node) {
        if (!is_tag(node) || !admits(node)) return false;
        found = py::reinterpret_borrow<py::object>(node);
        return true;
    });
    return found;
}

// Whether get_text() takes a string node of this type: `types` is the
// element's interesting_string_types (a type, or a collection of types).
bool takes_string_type(py::handle types, PyTypeObject* type) {
    if (types.is_none()) return true;
    if (PyType_Check(types.ptr())) return types.ptr() == reinterpret_cast<PyObject*>(type);
    int found = PySequence_Contains(types.ptr(), reinterpret_cast<PyObject*>(type));
    if (found < 0) throw py::error_already_set();
    return found;
}

// element.get_text() or element.get_text(strip=True).
py::object text_of(py::handle element, bool stripped) {
    py::object types = mq::attr(element, MQ_NAME("interesting_string_types"));
    if (types.is_none()) types = mq::attr(element, MQ_NAME("MAIN_CONTENT_STRING_TYPES"));
    PyTypeObject* known_type = nullptr;  // the last string type seen, and its answer
    bool known_taken = false;
    py::list pieces;
    walk(element, [&](py::handle node) {
        if (!PyObject_TypeCheck(node.ptr(), string_type)) return false;
        PyTypeObject* type = Py_TYPE(node.ptr());
        if (type != known_type) {
            known_taken = takes_string_type(types, type);
            known_type = type;
        }
        if (!known_taken) return false;
        if (!stripped) {
            pieces.append(node);
        } else {
            py::object piece = strip(node);
            if (!is_empty(piece)) pieces.append(piece);
        }
        return false;
    });
    return mq::steal_or_throw(PyUnicode_Join(empty_text, pieces.ptr()));
}

// ---------------------------------------------------------------- sources

// td.get("data-search"), stripped and upper-cased when it is true.
py::object symbol_from_attribute(py::handle td) {
    py::object value = attribute(td, MQ_NAME("data-search"));
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return empty();
    return upper(strip(mq::steal_or_throw(PyObject_Str(value.ptr()))));
}

// The company path of the first link that carries an href.
py::object symbol_from_company_link(py::handle td) {
    py::object link = find_tag(td, [](py::handle node) {
        return is_named(node, "a") && !attribute(node, MQ_NAME("href")).is_none();
    });
    if (link.is_none()) return empty();
    py::object symbol = company_symbol(attribute(link, MQ_NAME("href")));
    return symbol.is_none() ? empty() : symbol;
}

// The text of the first "tbl__symbol" link (of its <strong> when it has
// one), without one trailing status suffix.
py::object symbol_from_link_text(py::handle td) {
    py::object link = find_tag(td, [](py::handle node) {
        return is_named(node, "a") && has_class(node, MQ_NAME("tbl__symbol"));
    });
    if (link.is_none()) return empty();
    py::object strong = find_tag(link, [](py::handle node) { return is_named(node, "strong"); });
    return without_suffix(upper(text_of(strong.is_none() ? link : strong, true)));
}

// Two to six letters or digits at the start of the cell's stripped text.
py::object symbol_from_cell_text(py::handle td) {
    py::object symbol = leading_symbol(text_of(td, true));
    return symbol.is_none() ? empty() : symbol;
}

// The texts of the cell's <div class="tag"> boxes.
py::list tags_from_boxes(py::handle td) {
    py::list tags;
    walk(td, [&](py::handle node) {
        if (is_tag(node) && is_named(node, "div") && has_class(node, MQ_NAME("tag"))) {
            py::object text = text_of(node, true);
            if (!is_empty(text)) tags.append(upper(text));
        }
        return false;
    });
    return tags;
}

py::object symbol_cell(py::handle symbol, py::handle tags) {
    PyObject* cell = PyDict_New();
    if (!cell) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(cell);
    if (PyDict_SetItem(cell, MQ_NAME("symbol").ptr(), symbol.ptr()) < 0 ||
        PyDict_SetItem(cell, MQ_NAME("tags").ptr(), tags.ptr()) < 0)
        throw py::error_already_set();
    return owned;
}

py::object read_cell(py::handle td) {
    if (!is_tag(td)) return symbol_cell(empty_text, py::list());
    py::object symbol = symbol_from_attribute(td);
    if (is_empty(symbol)) symbol = symbol_from_company_link(td);
    if (is_empty(symbol)) symbol = symbol_from_link_text(td);
    if (is_empty(symbol)) symbol = symbol_from_cell_text(td);
    py::list tags = tags_from_boxes(td);
    if (tags.empty()) append_tag_words(text_of(td, false), tags);
    return symbol_cell(symbol, tags);
}

// ---------------------------------------------------------------- functions

const mq::Param kCell[] = {{"td_element"}};
const mq::Param kTable[] = {{"soup"}, {"table_selector", mq::Kind::Text, mq::none()}};
const mq::Param kHref[] = {{"href", mq::Kind::Text}};

py::object parse_symbol_from_td(const mq::Call& call) { return read_cell(call[0]); }

// The rows of a table (find_all("tr")), natively for a Beautiful Soup tag.
py::list rows_of(py::handle table) {
    if (!is_tag(table)) return py::list(mq::vcall_method(table, MQ_NAME("find_all"), MQ_NAME("tr")));
    py::list rows;
    walk(table, [&](py::handle node) {
        if (is_tag(node) && is_named(node, "tr")) rows.append(node);
        return false;
    });
    return rows;
}

py::object first_cell_of(py::handle row) {
    if (!is_tag(row)) return mq::vcall_method(row, MQ_NAME("find"), MQ_NAME("td"));
    return find_tag(row, [](py::handle node) { return is_named(node, "td"); });
}

py::object parse_symbols_from_table(const mq::Call& call) {
    py::handle soup = call[0], selector = call[1];
    py::object table;
    if (!selector.is_none() && !is_empty(selector))
        table = mq::vcall_method(soup, MQ_NAME("select_one"), selector);
    else
        table = mq::vcall_method(soup, MQ_NAME("find"), MQ_NAME("table"));
    py::list cells;
    if (table.is_none()) return cells;
    py::list rows = rows_of(table);
    for (size_t i = 1; i < rows.size(); ++i) {  // the first row is the header
        py::object td = first_cell_of(rows[i]);
        if (td.is_none()) continue;
        py::object cell = mq::vcall(call.global(MQ_NAME("parse_symbol_from_td")), td);
        py::object symbol = mq::steal_or_throw(PyObject_GetItem(cell.ptr(), MQ_NAME("symbol").ptr()));
        int differs = PyObject_RichCompareBool(symbol.ptr(), empty_text, Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) cells.append(cell);
    }
    return cells;
}

py::object extract_symbol_from_href(const mq::Call& call) { return company_symbol(call[0]); }

PyObject* compile(py::handle re, const char* pattern) {
    py::object ignore_case = re.attr("IGNORECASE");
    return mq::vcall_method(re, MQ_NAME("compile"), py::str(pattern), ignore_case).release().ptr();
}

}  // namespace

PYBIND11_MODULE(code_reader, m) {
    m.doc() = "Symbols and status tags read out of the table cells of portal pages.";

    py::object bs4 = mq::import("bs4");
    for (const char* name : {"BeautifulSoup", "Tag", "NavigableString"}) m.attr(name) = bs4.attr(name);
    py::object re = mq::import("re");
    m.attr("re") = re;

    tag_type = reinterpret_cast<PyTypeObject*>(py::object(bs4.attr("Tag")).release().ptr());
    string_type = reinterpret_cast<PyTypeObject*>(py::object(bs4.attr("NavigableString")).release().ptr());
    company_regex = compile(re, "/company/([A-Z0-9]+)");
    suffix_regex = compile(re, "(XD|XR|NC|DC)$");
    leading_regex = compile(re, "^([A-Z0-9]{2,6})");
    tag_word_regex = compile(re, "\\b(XD|NC|DC|XR)\\b");
    empty_text = mq::intern("");

    mq::def<parse_symbol_from_td>(
        m, "parse_symbol_from_td", kCell,
        "Read {\"symbol\": ..., \"tags\": [...]} from a table cell (a Beautiful Soup Tag).\n\n"
        "The symbol comes from the first of: the data-search attribute, the first link's\n"
        "/company/<SYMBOL> path, the text of the a.tbl__symbol link without a trailing\n"
        "XD/XR/NC/DC, two to six letters or digits starting the cell's text. Tags come from\n"
        "the div.tag boxes, else from the words XD, NC, DC and XR in the cell's text.\n"
        "Anything that is not an element gives {\"symbol\": \"\", \"tags\": []}.");
    mq::def<parse_symbols_from_table>(
        m, "parse_symbols_from_table", kTable,
        "Symbol cells of the first cell of every row but the header row of a table: the\n"
        "first element that table_selector matches, else the first <table>. Rows without a\n"
        "symbol are left out.");
    mq::def<extract_symbol_from_href>(
        m, "extract_symbol_from_href", kHref,
        "The upper-cased symbol of a /company/<SYMBOL> link, else None.", mq::Returns::Text);
}
