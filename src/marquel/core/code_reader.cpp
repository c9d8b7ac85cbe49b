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
// The rules themselves live in support/symbol_cell.hpp, shared with the page
// parsers that read cells of lxml trees; SoupCell is their Beautiful Soup side.
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/symbol_cell.hpp"


namespace py = pybind11;

namespace {

// Leaked on purpose: they live as long as the process.
PyTypeObject* tag_type = nullptr;     // bs4.Tag
PyTypeObject* string_type = nullptr;  // bs4.NavigableString

using namespace mq::cell_text;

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
        if (!mq::truth(contents)) break;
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
    return mq::contains(types, reinterpret_cast<PyObject*>(type));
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
    return mq::steal_or_throw(PyUnicode_Join(empty().ptr(), pieces.ptr()));
}

// ---------------------------------------------------------------- cells

// A Beautiful Soup tag as a cell of the symbol rules.
struct SoupCell {
    py::handle td;

    py::object data_search() const { return attribute(td, MQ_NAME("data-search")); }

    py::object first_href() const {
        py::object link = find_tag(td, [](py::handle node) {
            return is_named(node, "a") && !attribute(node, MQ_NAME("href")).is_none();
        });
        return link.is_none() ? link : attribute(link, MQ_NAME("href"));
    }

    py::object symbol_link_text() const {
        py::object link = find_tag(td, [](py::handle node) {
            return is_named(node, "a") && has_class(node, MQ_NAME("tbl__symbol"));
        });
        if (link.is_none()) return link;
        py::object strong = find_tag(link, [](py::handle node) { return is_named(node, "strong"); });
        return text_of(strong.is_none() ? link : strong, true);
    }

    py::object stripped_text() const { return text_of(td, true); }
    py::object raw_text() const { return text_of(td, false); }

    py::list tag_box_texts() const {
        py::list texts;
        walk(td, [&](py::handle node) {
            if (is_tag(node) && is_named(node, "div") && has_class(node, MQ_NAME("tag")))
                texts.append(text_of(node, true));
            return false;
        });
        return texts;
    }
};

py::object read_cell(py::handle td) {
    if (!is_tag(td)) return mq::empty_symbol_cell();
    return mq::read_symbol_cell(SoupCell{td});
}

// ---------------------------------------------------------------- functions

const mq::Param kCell[] = {{"td_element", mq::Kind::Any, {}, "Tag"}};
const mq::Param kTable[] = {{"soup", mq::Kind::Any, {}, "BeautifulSoup"},
                            {"table_selector", mq::Kind::Text, mq::none()}};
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
        int differs = PyObject_RichCompareBool(symbol.ptr(), empty().ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) cells.append(cell);
    }
    return cells;
}

py::object extract_symbol_from_href(const mq::Call& call) { return company_symbol(call[0]); }

}  // namespace

PYBIND11_MODULE(code_reader, m) {
    m.doc() = "Symbols and status tags read out of the table cells of portal pages.";

    py::object bs4 = mq::import("bs4");
    mq::bind_from(m, "bs4", {"BeautifulSoup", "Tag", "NavigableString"});
    py::object re = mq::import("re");
    m.attr("re") = re;
    mq::bind_from(m, "typing", {"Dict", "List", "Optional"});

    tag_type = reinterpret_cast<PyTypeObject*>(py::object(bs4.attr("Tag")).release().ptr());
    string_type = reinterpret_cast<PyTypeObject*>(py::object(bs4.attr("NavigableString")).release().ptr());
    mq::load_symbol_cell_rules();

    mq::def<parse_symbol_from_td>(
        m, "parse_symbol_from_td", kCell,
        "Read {\"symbol\": ..., \"tags\": [...]} from a table cell (a Beautiful Soup Tag).\n\n"
        "The symbol comes from the first of: the data-search attribute, the first link's\n"
        "/company/<SYMBOL> path, the text of the a.tbl__symbol link without a trailing\n"
        "XD/XR/NC/DC, two to six letters or digits starting the cell's text. Tags come from\n"
        "the div.tag boxes, else from the words XD, NC, DC and XR in the cell's text.\n"
        "Anything that is not an element gives {\"symbol\": \"\", \"tags\": []}.",
        mq::Returns::Any, "Dict[str, any]");
    mq::def<parse_symbols_from_table>(
        m, "parse_symbols_from_table", kTable,
        "Symbol cells of the first cell of every row but the header row of a table: the\n"
        "first element that table_selector matches, else the first <table>. Rows without a\n"
        "symbol are left out.",
        mq::Returns::Any, "List[Dict[str, any]]");
    mq::def<extract_symbol_from_href>(
        m, "extract_symbol_from_href", kHref,
        "The upper-cased symbol of a /company/<SYMBOL> link, else None.", mq::Returns::Text,
        "Optional[str]");
}
