// Cells of lxml.html trees for the page parsers: their texts with Beautiful
// Soup's get_text() semantics, and their symbol cells by the rules of
// support/symbol_cell.hpp, so that read_symbol_cell(td) gives what
// parse_symbol_from_td gives for the same HTML parsed by Beautiful Soup.
//
// An lxml element holds its first text in `.text` and the text after each
// child in that child's `.tail`; comments and processing instructions are
// children whose `.tag` is not a str, and only their tails are text.
// Beautiful Soup gives the strings inside <script>, <style>, <template>, <rt>
// and <rp> types of their own that get_text() of other elements leaves out;
// the walk here keeps track of the same.
#pragma once

#include "support/function.hpp"
#include "support/symbol_cell.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace lxml_cells {

namespace py = pybind11;

// The type Beautiful Soup gives the strings directly inside an element.
enum class Strings : uint8_t { Plain, Rt, Rp, Style, Script, Template };

inline bool is_named(py::handle tag, const char* name) {
    return PyUnicode_CompareWithASCIIString(tag.ptr(), name) == 0;
}

// The strings of an element with this tag, inside strings of type `outer`.
inline Strings strings_inside(py::handle tag, Strings outer) {
    switch (PyUnicode_GET_LENGTH(tag.ptr())) {
        case 2:
            if (is_named(tag, "rt")) return Strings::Rt;
            if (is_named(tag, "rp")) return Strings::Rp;
            break;
        case 5:
            if (is_named(tag, "style")) return Strings::Style;
            break;
        case 6:
            if (is_named(tag, "script")) return Strings::Script;
            break;
        case 8:
            if (is_named(tag, "template")) return Strings::Template;
            break;
    }
    return outer;
}

// node.tag when the node is an element, else null.
inline py::object element_tag(py::handle node) {
    py::object tag = mq::attr(node, MQ_NAME("tag"));
    return PyUnicode_Check(tag.ptr()) ? tag : py::object();
}

// element.get(name): the attribute's text, or None.
inline py::object attribute(py::handle element, py::handle name) {
    return mq::vcall_method(element, MQ_NAME("get"), name);
}

// Whether the class attribute lists `wanted` among its white-space separated
// names (str.split() white space, as Beautiful Soup splits it). A class that is
// no text (never so in an lxml tree) lists nothing.
inline bool has_class(py::handle element, std::string_view wanted) {
    py::object value = attribute(element, MQ_NAME("class"));
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject* s = value.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t at = 0; at < length;) {
        while (at < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) ++at;
        Py_ssize_t begin = at;
        while (at < length && !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) ++at;
        if (static_cast<size_t>(at - begin) != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < wanted.size(); ++i)
            same = PyUnicode_READ(kind, data, begin + static_cast<Py_ssize_t>(i)) ==
                   static_cast<Py_UCS4>(static_cast<unsigned char>(wanted[i]));
        if (same) return true;
    }
    return false;
}

// len(element): its children, comments and processing instructions included.
// Checked first because most cells and their parts have none.
inline bool has_children(py::handle element) {
    Py_ssize_t count = PyObject_Size(element.ptr());
    if (count < 0) throw py::error_already_set();
    return count > 0;
}

// Calls visit(element, tag, strings) for every element below `element`, in
// document order, until it returns true; `strings` is the type of the strings
// directly inside `element`. Returns whether the visit stopped. The walk keeps
// its own stack: a cell may be nested deeper than the C stack would allow.
template <class Visit>
bool each_descendant(py::handle element, Strings strings, Visit& visit) {
    struct Open {
        py::object children;  // an iterator over them
        Strings strings;      // the type of the strings directly inside
    };
    std::vector<Open> open;
    auto enter = [&](py::handle parent, Strings inner) {
        if (has_children(parent)) open.push_back({mq::steal_or_throw(PyObject_GetIter(parent.ptr())), inner});
    };
    enter(element, strings);
    while (!open.empty()) {
        PyObject* next = PyIter_Next(open.back().children.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            open.pop_back();
            continue;
        }
        py::object child = py::reinterpret_steal<py::object>(next);
        py::object tag = element_tag(child);
        if (!tag) continue;
        Strings inner = strings_inside(tag, open.back().strings);
        if (visit(child, tag, inner)) return true;
        enter(child, inner);
    }
    return false;
}

// A node's .text or .tail: None, or text; anything else (never so in an lxml
// tree) is no text.
inline void add_text(py::handle text, bool stripped, py::list& pieces) {
    if (!PyUnicode_Check(text.ptr())) return;
    if (!stripped) {
        pieces.append(text);
        return;
    }
    py::object piece = mq::cell_text::strip(text);
    if (!mq::cell_text::is_empty(piece)) pieces.append(piece);
}

// Appends the texts of type `wanted` at and below `element`, and calls
// visit(element, tag, strings) for every element below it, in document order.
// Walked with a stack of its own, as each_descendant() is.
template <class Visit>
void gather_text(py::handle element, Strings strings, Strings wanted, bool stripped,
                 py::list& pieces, Visit& visit) {
    struct Open {
        py::object element;
        py::object children;  // an iterator over them; null when it has none
        Strings strings;      // the type of the strings directly inside
    };
    std::vector<Open> open;
    auto enter = [&](py::handle node, Strings inner) {
        if (inner == wanted) add_text(mq::attr(node, MQ_NAME("text")), stripped, pieces);
        py::object children;
        if (has_children(node)) children = mq::steal_or_throw(PyObject_GetIter(node.ptr()));
        open.push_back({py::reinterpret_borrow<py::object>(node), std::move(children), inner});
    };
    enter(element, strings);
    while (!open.empty()) {
        PyObject* next = open.back().children ? PyIter_Next(open.back().children.ptr()) : nullptr;
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object done = std::move(open.back().element);
            open.pop_back();
            // Its tail is text of the element around it (the walk's own element has none here).
            if (!open.empty() && open.back().strings == wanted)
                add_text(mq::attr(done, MQ_NAME("tail")), stripped, pieces);
            continue;
        }
        py::object child = py::reinterpret_steal<py::object>(next);
        Strings outer = open.back().strings;
        py::object tag = element_tag(child);
        if (tag) {
            Strings inner = strings_inside(tag, outer);
            visit(child, tag, inner);
            enter(child, inner);
        } else if (outer == wanted) {
            add_text(mq::attr(child, MQ_NAME("tail")), stripped, pieces);
        }
    }
}

inline py::object joined(const py::list& pieces) {
    return mq::steal_or_throw(PyUnicode_Join(mq::cell_text::empty().ptr(), pieces.ptr()));
}

// element.get_text() (or get_text(strip=True)) of Beautiful Soup, for an element
// whose own strings are of type `strings`.
inline py::object text_of(py::handle element, py::handle tag, Strings strings, bool stripped) {
    py::list pieces;
    auto ignore = [](py::handle, py::handle, Strings) {};
    gather_text(element, strings, strings_inside(tag, Strings::Plain), stripped, pieces, ignore);
    return joined(pieces);
}

// get_text() of an element that stands outside <script>, <style>, <template>,
// <rt> and <rp>, as the cells of a page's data tables do.
inline py::object text_of(py::handle element, bool stripped) {
    py::object tag = element_tag(element);
    if (!tag) return py::reinterpret_borrow<py::object>(mq::cell_text::empty());
    return text_of(element, tag, strings_inside(tag, Strings::Plain), stripped);
}

// The type of the strings around an element: that of its nearest ancestor
// among <rt>, <rp>, <style>, <script> and <template>, else plain. Every cell of
// a table has the table's.
inline Strings strings_around(py::handle element) {
    py::object ancestors =
        mq::vcall_method(element, MQ_NAME("iterancestors"), MQ_NAME("rt"), MQ_NAME("rp"),
                         MQ_NAME("style"), MQ_NAME("script"), MQ_NAME("template"));
    PyObject* nearest = PyIter_Next(ancestors.ptr());
    if (!nearest) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Strings::Plain;
    }
    py::object ancestor = py::reinterpret_steal<py::object>(nearest);
    py::object tag = element_tag(ancestor);
    return tag ? strings_inside(tag, Strings::Plain) : Strings::Plain;
}

// A <td> (or any element) of an lxml tree as a cell of the symbol rules.
class LxmlCell {
public:
    // `around`: the type of the strings around the cell (strings_around()).
    LxmlCell(py::handle td, py::handle tag, Strings around)
        : td_(td), tag_(tag), strings_(strings_inside(tag, around)) {}

    py::object data_search() const { return attribute(td_, MQ_NAME("data-search")); }

    py::object first_href() const {
        py::object href = py::none();
        auto visit = [&](py::handle element, py::handle tag, Strings) {
            if (!is_named(tag, "a")) return false;
            py::object value = attribute(element, MQ_NAME("href"));
            if (value.is_none()) return false;
            href = std::move(value);
            return true;
        };
        each_descendant(td_, strings_, visit);
        return href;
    }

    py::object symbol_link_text() const {
        py::object link, link_tag;
        Strings link_strings = Strings::Plain;
        auto find_link = [&](py::handle element, py::handle tag, Strings inner) {
            if (!is_named(tag, "a") || !has_class(element, "tbl__symbol")) return false;
            link = py::reinterpret_borrow<py::object>(element);
            link_tag = py::reinterpret_borrow<py::object>(tag);
            link_strings = inner;
            return true;
        };
        if (!each_descendant(td_, strings_, find_link)) return py::none();
        py::object text;
        auto find_strong = [&](py::handle element, py::handle tag, Strings inner) {
            if (!is_named(tag, "strong")) return false;
            text = text_of(element, tag, inner, true);
            return true;
        };
        if (!each_descendant(link, link_strings, find_strong))
            text = text_of(link, link_tag, link_strings, true);
        return text;
    }

    py::object stripped_text() const { return text_of(td_, tag_, strings_, true); }

    py::object raw_text() const {
        return raw_text_ ? raw_text_ : text_of(td_, tag_, strings_, false);
    }

    // One walk gives the boxes and, for raw_text(), the cell's text.
    py::list tag_box_texts() const {
        py::list texts, pieces;
        auto visit = [&](py::handle element, py::handle tag, Strings inner) {
            if (is_named(tag, "div") && has_class(element, "tag"))
                texts.append(text_of(element, tag, inner, true));
        };
        gather_text(td_, strings_, strings_inside(tag_, Strings::Plain), false, pieces, visit);
        raw_text_ = joined(pieces);
        return texts;
    }

private:
    py::handle td_, tag_;
    Strings strings_;  // the type of the cell's own strings
    mutable py::object raw_text_;
};

// {"symbol": ..., "tags": [...]} of an element of an lxml tree; anything that
// is not an element (a comment, None, text) gives {"symbol": "", "tags": []}.
// `around` is the type of the strings around the cell when the caller knows
// it (the same for every cell of a table).
inline py::dict read_symbol_cell(py::handle lxml_td, Strings around) {
    py::object tag;
    if (PyObject_HasAttr(lxml_td.ptr(), MQ_NAME("tag").ptr())) tag = element_tag(lxml_td);
    py::object cell = tag ? mq::read_symbol_cell(LxmlCell(lxml_td, tag, around)) : mq::empty_symbol_cell();
    return py::reinterpret_steal<py::dict>(cell.release());
}

inline py::dict read_symbol_cell(py::handle lxml_td) {
    bool element = PyObject_HasAttr(lxml_td.ptr(), MQ_NAME("tag").ptr()) && element_tag(lxml_td);
    return read_symbol_cell(lxml_td, element ? strings_around(lxml_td) : Strings::Plain);
}

// ---------------------------------------------------------------- module

inline py::object symbol_cell_of_lxml(const mq::Call& call) { return read_symbol_cell(call[0]); }

inline const mq::Param kLxmlCell[] = {{"td"}};

inline void register_lxml_cells(py::module_& m) {
    mq::load_symbol_cell_rules();
    mq::def<symbol_cell_of_lxml>(
        m, "_symbol_cell_of_lxml", kLxmlCell,
        "{\"symbol\": ..., \"tags\": [...]} of a table cell of an lxml.html tree, as "
        "marquel.core.code_reader.parse_symbol_from_td reads the same cell parsed by Beautiful "
        "Soup.",
        mq::Returns::Any, "Dict[str, Union[str, List[str]]]");
}

}  // namespace lxml_cells

using lxml_cells::register_lxml_cells;
