// Reading a parsed page (a Beautiful Soup document) through CSS selectors,
// find()/find_all() and attribute access, fast.
//
// Beautiful Soup answers every select() by walking the whole tree in Python
// (soupsieve) and every find() through its filter objects; on a company page
// those walks cost about as much as building the tree. A Page therefore
// mirrors the document's elements once, in document order, and answers the
// selector forms that the page readers use in C++, by soupsieve's own rules:
//
//   - compound selectors of a type, #id, .class, [attr='v'], [attr^='v'],
//     [attr*='v'] and :nth-child(n), joined by descendant combinators (blanks);
//   - element and attribute names are compared ASCII case-insensitively (an
//     HTML document), ids, classes and values exactly; an attribute found
//     under two spellings counts by its first;
//   - select() on an element matches its descendants, but the ancestors that
//     a descendant combinator asks for may lie above it; the document itself
//     is never matched and is nobody's ancestor.
//
// Pages may be nested many thousand elements deep, so no answer climbs the
// whole chain of ancestors per element: what the chain above an element
// matches of a selector is worked out once per element and selector, from
// its parent's, and kept for the page's later calls (see reached()).
//
// find(name, attrs) and find_all(name) follow Beautiful Soup: the exact name,
// and each attribute present with a value that is not None, or equal to a
// text (also when one item of a list value is, or the items joined by blanks).
//
// The mirror stands in only for a plain HTML tree: a bs4.BeautifulSoup that is
// not XML, has no namespace and no parent, whose elements are all bs4 Tags and
// none of them a <template> (soupsieve does not enter a template's contents).
// Any other document, and any object that merely offers the same methods, is
// read through its own select/select_one/find/find_all/get calls. Elements are
// handed out as the tree's own objects either way; their text is always their
// own get_text(strip=True).
#pragma once

#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace soup_view {

namespace py = pybind11;

// ---------------------------------------------------------------- selectors

enum class Test : uint8_t { Equals, StartsWith, Contains };

struct AttributeTest {
    std::string name;  // lower case
    Test test;
    std::string value;
};

struct Compound {
    std::string type;  // lower case; empty for any element
    std::string id;
    bool has_id = false;
    std::vector<std::string> classes;
    std::vector<AttributeTest> attributes;
    int nth_child = 0;  // 0: no :nth-child()
};

// A selector written in the code: compound selectors joined by blanks, the
// last one naming the elements selected.
class Selector {
public:
    // So that the counts of matched compounds that a page keeps fit a byte.
    static constexpr size_t kMostCompounds = 64;

    explicit Selector(const char* text) : text_(text), compounds_(parse(text)) {}
    const char* text() const { return text_; }
    const std::vector<Compound>& compounds() const { return compounds_; }

private:
    static bool is_name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    }
    static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

    static std::string name_at(std::string_view text, size_t& at) {
        size_t start = at;
        while (at < text.size() && is_name_char(text[at])) ++at;
        if (at == start) throw std::logic_error("selector: a name is expected in " + std::string(text));
        return std::string(text.substr(start, at - start));
    }

    // Attributes whose values soupsieve compares ASCII case-insensitively in
    // HTML; the mirror compares values exactly, so these are refused.
    static bool is_case_insensitive(std::string_view name) {
        static constexpr std::string_view kNames[] = {
            "accept", "accept-charset", "align", "alink", "axis", "bgcolor", "charset", "checked", "clear",
            "codetype", "color", "compact", "declare", "defer", "dir", "direction", "disabled", "enctype",
            "face", "frame", "hreflang", "http-equiv", "lang", "language", "link", "media", "method",
            "multiple", "nohref", "noresize", "noshade", "nowrap", "readonly", "rel", "rev", "rules", "scope",
            "scrolling", "selected", "shape", "target", "text", "type", "valign", "valuetype", "vlink"};
        for (std::string_view known : kNames)
            if (known == name) return true;
        return false;
    }

    static std::string lowered(std::string name) {
        for (char& c : name) c = lower(c);
        return name;
    }

    static std::vector<Compound> parse(std::string_view text) {
        std::vector<Compound> compounds;
        size_t at = 0;
        while (at < text.size()) {
            if (text[at] == ' ') {
                ++at;
                continue;
            }
            Compound compound;
            if (text[at] == '*') ++at;
            else if (is_name_char(text[at])) compound.type = lowered(name_at(text, at));
            while (at < text.size() && text[at] != ' ') {
                char mark = text[at++];
                if (mark == '#') {
                    compound.id = name_at(text, at);
                    compound.has_id = true;
                } else if (mark == '.') {
                    compound.classes.push_back(name_at(text, at));
                } else if (mark == '[') {
                    AttributeTest attribute{lowered(name_at(text, at)), Test::Equals, {}};
                    if (is_case_insensitive(attribute.name))
                        throw std::logic_error("selector: soupsieve matches the value of [" + attribute.name +
                                               "] case-insensitively; not supported");
                    if (text.substr(at, 2) == "^=") attribute.test = Test::StartsWith, at += 2;
                    else if (text.substr(at, 2) == "*=") attribute.test = Test::Contains, at += 2;
                    else if (text.substr(at, 1) == "=") ++at;
                    else throw std::logic_error("selector: unsupported attribute test in " + std::string(text));
                    if (at >= text.size() || (text[at] != '\'' && text[at] != '"'))
                        throw std::logic_error("selector: a quoted value is expected in " + std::string(text));
                    char quote = text[at++];
                    size_t end = text.find(quote, at);
                    if (end == std::string_view::npos || end == at || end + 1 >= text.size() || text[end + 1] != ']')
                        throw std::logic_error("selector: bad attribute value in " + std::string(text));
                    attribute.value = std::string(text.substr(at, end - at));
                    at = end + 2;
                    compound.attributes.push_back(std::move(attribute));
                } else if (mark == ':' && text.substr(at, 10) == "nth-child(") {
                    at += 10;
                    size_t end = text.find(')', at);
                    if (end == std::string_view::npos || end == at)
                        throw std::logic_error("selector: bad :nth-child in " + std::string(text));
                    compound.nth_child = std::stoi(std::string(text.substr(at, end - at)));
                    if (compound.nth_child < 1) throw std::logic_error("selector: bad :nth-child in " + std::string(text));
                    at = end + 1;
                } else {
                    throw std::logic_error("selector: unsupported form in " + std::string(text));
                }
            }
            compounds.push_back(std::move(compound));
        }
        if (compounds.empty()) throw std::logic_error("selector: empty");
        if (compounds.size() > kMostCompounds) throw std::logic_error("selector: too many compounds");
        return compounds;
    }

    const char* text_;
    std::vector<Compound> compounds_;
};

// One attribute rule of find(): present with a value that is not None, or
// equal to a text.
struct Having {
    const char* attribute;
    const char* equals = nullptr;  // null: present
};

// ---------------------------------------------------------------- the mirror

namespace detail {

struct Types {
    PyObject* soup = nullptr;  // bs4.BeautifulSoup
    PyObject* tag = nullptr;   // bs4.Tag
};

// Looked up when a page reader's module loads (never lazily under the GIL).
inline Types types;

inline void load_types() {
    if (types.soup) return;
    py::object bs4 = mq::import("bs4");
    types.tag = py::object(bs4.attr("Tag")).release().ptr();
    types.soup = py::object(bs4.attr("BeautifulSoup")).release().ptr();
}

inline bool ascii_lower_equals(PyObject* name, std::string_view lower) {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) != static_cast<Py_ssize_t>(lower.size())) return false;
    int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    for (size_t i = 0; i < lower.size(); ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

inline bool equals_ascii(PyObject* text, const char* ascii) {
    return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

inline bool rich_equal(PyObject* a, PyObject* b) {
    int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal;
}

// The element and its name (str) and attributes (dict) are held by the mirror:
// matching a selector may run Python code (the == of an attribute value that is
// no text) that changes the tree.
struct Node {
    py::object tag;
    py::object name;
    py::object attrs;
    int parent;       // -1 for the document
    int end;          // one past the last node of its subtree
    int position;     // 1-based among the element children of its parent
};

}  // namespace detail

struct Element {
    py::object object;  // null: no element
    int node = -1;      // its node in the mirror; -1 without one
    explicit operator bool() const { return static_cast<bool>(object); }
};

class Page {
public:
    explicit Page(py::handle document) : document_{py::reinterpret_borrow<py::object>(document), -1} {
        detail::load_types();
        if (mirror(document)) document_.node = 0;
        else nodes_.clear();
    }

    const Element& document() const { return document_; }
    bool mirrored() const { return document_.node == 0; }

    // scope.select(selector)
    std::vector<Element> select(const Element& scope, const Selector& selector) const {
        std::vector<Element> found;
        if (scope.node < 0) {
            py::object list = mq::vcall_method(scope.object, MQ_NAME("select"), py::str(selector.text()));
            for (py::handle element : list) found.push_back({py::reinterpret_borrow<py::object>(element), -1});
            return found;
        }
        for (int i = scope.node + 1; i < nodes_[scope.node].end; ++i)
            if (matches(i, selector)) found.push_back(element(i));
        return found;
    }

    // scope.select_one(selector)
    Element select_one(const Element& scope, const Selector& selector) const {
        if (scope.node < 0) return wrap(mq::vcall_method(scope.object, MQ_NAME("select_one"), py::str(selector.text())));
        for (int i = scope.node + 1; i < nodes_[scope.node].end; ++i)
            if (matches(i, selector)) return element(i);
        return {};
    }

    // scope.find_all(name)
    std::vector<Element> find_all(const Element& scope, const char* name) const {
        std::vector<Element> found;
        if (scope.node < 0) {
            py::object list = mq::vcall_method(scope.object, MQ_NAME("find_all"), py::str(name));
            for (py::handle element : list) found.push_back({py::reinterpret_borrow<py::object>(element), -1});
            return found;
        }
        for (int i = scope.node + 1; i < nodes_[scope.node].end; ++i)
            if (detail::equals_ascii(nodes_[i].name.ptr(), name)) found.push_back(element(i));
        return found;
    }

    // scope.find(name, {attribute: True or text, ...})
    Element find(const Element& scope, const char* name, std::initializer_list<Having> rules) const {
        if (scope.node < 0) {
            py::dict attrs;
            for (const Having& rule : rules)
                attrs[rule.attribute] = rule.equals ? py::object(py::str(rule.equals)) : py::object(py::bool_(true));
            return wrap(mq::vcall_method(scope.object, MQ_NAME("find"), py::str(name), attrs));
        }
        for (int i = scope.node + 1; i < nodes_[scope.node].end; ++i) {
            if (!detail::equals_ascii(nodes_[i].name.ptr(), name)) continue;
            bool admitted = true;
            for (const Having& rule : rules) admitted = admitted && admits(nodes_[i].attrs.ptr(), rule);
            if (admitted) return element(i);
        }
        return {};
    }

    // element.get(name, fallback)
    py::object get(const Element& element, const char* name, py::handle fallback) const {
        if (element.node < 0) return mq::vcall_method(element.object, MQ_NAME("get"), py::str(name), fallback);
        PyObject* value = PyDict_GetItemWithError(nodes_[element.node].attrs.ptr(), py::str(name).ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
    }

    // element[name]
    py::object item(const Element& element, const char* name) const {
        if (element.node < 0) return mq::steal_or_throw(PyObject_GetItem(element.object.ptr(), py::str(name).ptr()));
        return mq::steal_or_throw(PyObject_GetItem(nodes_[element.node].attrs.ptr(), py::str(name).ptr()));
    }

    // element.get_text(strip=True)
    static py::object text(const Element& element) { return mq::stripped_text(element.object); }

private:
    Element element(int i) const { return {nodes_[i].tag, i}; }
    static Element wrap(py::object found) {
        if (found.is_none()) return {};
        return {std::move(found), -1};
    }

    // Builds the mirror; false when the document is not a plain HTML tree.
    bool mirror(py::handle document) {
        if (Py_TYPE(document.ptr()) != reinterpret_cast<PyTypeObject*>(detail::types.soup)) return false;
        if (mq::truth(mq::attr(document, MQ_NAME("_is_xml")))) return false;
        if (!mq::attr(document, MQ_NAME("parent")).is_none()) return false;
        nodes_.push_back({py::reinterpret_borrow<py::object>(document), py::object(), py::object(), -1, 0, 0});
        bool root_seen = false;
        // (node, contents, next child) of every open element
        struct Open {
            int node;
            py::object contents;
            Py_ssize_t next = 0;
            int elements = 0;
        };
        std::vector<Open> open;
        open.push_back({0, mq::attr(document, MQ_NAME("contents"))});
        if (!PyList_Check(open.back().contents.ptr())) return false;
        while (!open.empty()) {
            Open& top = open.back();
            if (top.next >= PyList_GET_SIZE(top.contents.ptr())) {
                nodes_[top.node].end = static_cast<int>(nodes_.size());
                open.pop_back();
                continue;
            }
            // Held: reading its attributes (known_xml's truth) may run Python code
            // that takes it out of the page.
            py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(top.contents.ptr(), top.next++));
            if (Py_TYPE(child.ptr()) != reinterpret_cast<PyTypeObject*>(detail::types.tag)) {
                if (PyUnicode_Check(child.ptr())) continue;  // a string of the page
                return false;
            }
            py::object name = mq::attr(child, MQ_NAME("name"));
            py::object attrs = mq::attr(child, MQ_NAME("attrs"));
            py::object contents = mq::attr(child, MQ_NAME("contents"));
            if (!PyUnicode_Check(name.ptr()) || !PyDict_Check(attrs.ptr()) || !PyList_Check(contents.ptr()))
                return false;
            if (detail::ascii_lower_equals(name.ptr(), "template")) return false;
            // An element made for an XML tree has its attributes looked up exactly.
            if (mq::truth(mq::attr(child, MQ_NAME("known_xml")))) return false;
            if (!root_seen) {
                // soupsieve reads namespaces when the first element has one.
                if (mq::truth(mq::attr(child, MQ_NAME("namespace")))) return false;
                root_seen = true;
            }
            int index = static_cast<int>(nodes_.size());
            nodes_.push_back({std::move(child), std::move(name), std::move(attrs), top.node,
                              0, ++top.elements});
            open.push_back({index, std::move(contents)});
        }
        return true;
    }

    // soupsieve's get_attribute_by_name: the value of the first attribute
    // whose name is `name` ASCII case-insensitively (None counts as ""), or null.
    // Held, since comparing it may run Python code that changes the attributes.
    static py::object attribute(PyObject* attrs, std::string_view name) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(attrs, &at, &key, &value))
            if (detail::ascii_lower_equals(key, name))
                return py::reinterpret_borrow<py::object>(value == Py_None ? MQ_NAME("").ptr() : value);
        return py::object();
    }

    static bool matches_text(PyObject* value, const AttributeTest& test) {
        py::object owned;
        if (!PyUnicode_Check(value)) {
            // A list value is matched as its items joined by blanks.
            owned = mq::steal_or_throw(PyUnicode_Join(py::str(" ").ptr(), value));
            value = owned.ptr();
        }
        py::str wanted(test.value);
        switch (test.test) {
            case Test::Equals:
                return PyUnicode_Compare(value, wanted.ptr()) == 0;
            case Test::StartsWith: {
                Py_ssize_t result = PyUnicode_Tailmatch(value, wanted.ptr(), 0, PY_SSIZE_T_MAX, -1);
                if (result < 0) throw py::error_already_set();
                return result == 1;
            }
            case Test::Contains: {
                int result = PyUnicode_Contains(value, wanted.ptr());
                if (result < 0) throw py::error_already_set();
                return result == 1;
            }
        }
        return false;
    }

    static bool has_class(PyObject* attrs, const std::string& wanted) {
        py::object value = attribute(attrs, "class");
        if (!value) return false;
        if (PyUnicode_Check(value.ptr())) {
            // A class attribute kept as one text: its words between [ \t\r\n\f].
            std::string words = mq::to_utf8(value);
            size_t at = 0;
            while (at < words.size()) {
                size_t end = words.find_first_of(" \t\r\n\f", at);
                if (end == std::string::npos) end = words.size();
                if (end > at && std::string_view(words).substr(at, end - at) == wanted) return true;
                at = end + 1;
            }
            return false;
        }
        int found = PySequence_Contains(value.ptr(), py::str(wanted).ptr());
        if (found < 0) throw py::error_already_set();
        return found == 1;
    }

    bool matches_compound(int i, const Compound& compound) const {
        const detail::Node& node = nodes_[i];
        if (!compound.type.empty() && !detail::ascii_lower_equals(node.name.ptr(), compound.type)) return false;
        if (compound.nth_child && node.position != compound.nth_child) return false;
        if (compound.has_id) {
            py::object id = attribute(node.attrs.ptr(), "id");
            if (!id || !detail::rich_equal(py::str(compound.id).ptr(), id.ptr())) return false;
        }
        for (const std::string& name : compound.classes)
            if (!has_class(node.attrs.ptr(), name)) return false;
        for (const AttributeTest& test : compound.attributes) {
            py::object value;
            Py_ssize_t at = 0;
            PyObject *key, *current;
            while (PyDict_Next(node.attrs.ptr(), &at, &key, &current))
                if (detail::ascii_lower_equals(key, test.name)) {
                    value = py::reinterpret_borrow<py::object>(current);
                    break;
                }
            // An attribute whose value is None counts as missing.
            if (!value || value.is_none() || !matches_text(value.ptr(), test)) return false;
        }
        return true;
    }

    // The last compound matches node i, and the compounds before it match a
    // chain of its ancestors, each below the one before.
    bool matches(int i, const Selector& selector) const {
        const std::vector<Compound>& compounds = selector.compounds();
        size_t last = compounds.size() - 1;
        if (!matches_compound(i, compounds[last])) return false;
        return last == 0 || reached(nodes_[i].parent, selector) == last;
    }

    // How many of the selector's compounds but the last the elements from the
    // top of the page down to node i (itself included) match in turn, taking
    // each compound at the highest element that matches it; 0 for the
    // document. Taking the highest never loses a match: whatever a lower
    // element would match later, the elements below it still can.
    //
    // Each count is worked out from the parent's and kept, so that every
    // element is matched against a selector's compounds once per page
    // however deep it lies and however many calls ask.
    size_t reached(int i, const Selector& selector) const {
        std::vector<uint8_t>& known = counts_of(selector);
        std::vector<int>& path = path_;
        path.clear();
        while (known[i] == kUnknown) {
            path.push_back(i);
            i = nodes_[i].parent;
        }
        size_t count = known[i];
        const std::vector<Compound>& compounds = selector.compounds();
        size_t last = compounds.size() - 1;
        for (size_t at = path.size(); at-- > 0;) {
            int node = path[at];
            if (count < last && matches_compound(node, compounds[count])) ++count;
            known[node] = static_cast<uint8_t>(count);
        }
        return count;
    }

    // The counts of reached() kept for a selector, kUnknown where not yet
    // worked out. Selectors are told apart by their text: one built for a
    // single call may share the address of an earlier one.
    std::vector<uint8_t>& counts_of(const Selector& selector) const {
        for (Counts& counts : counts_)
            if (counts.selector == selector.text()) return counts.counts;
        counts_.push_back({selector.text(), std::vector<uint8_t>(nodes_.size(), kUnknown)});
        std::vector<uint8_t>& counts = counts_.back().counts;
        counts[0] = 0;  // the document matches nothing
        return counts;
    }

    static bool admits(PyObject* attrs, const Having& rule) {
        PyObject* found = PyDict_GetItemWithError(attrs, py::str(rule.attribute).ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (!found || found == Py_None) return false;
        if (!rule.equals) return true;
        if (PyUnicode_Check(found)) return PyUnicode_CompareWithASCIIString(found, rule.equals) == 0;
        py::object value = py::reinterpret_borrow<py::object>(found);  // held while its items are compared
        py::str wanted(rule.equals);
        if (PyList_Check(value.ptr())) {
            // Held: the items' own == may empty any list that holds them.
            std::vector<py::object> items = mq::held_items(value);
            for (const py::object& item : items)
                if (detail::rich_equal(item.ptr(), wanted.ptr())) return true;
            if (items.size() == 1) return false;
            py::list all;
            for (const py::object& item : items) all.append(item);
            py::object joined = mq::steal_or_throw(PyUnicode_Join(py::str(" ").ptr(), all.ptr()));
            return PyUnicode_Compare(joined.ptr(), wanted.ptr()) == 0;
        }
        return detail::rich_equal(value.ptr(), wanted.ptr());
    }

    static constexpr uint8_t kUnknown = 0xFF;
    static_assert(Selector::kMostCompounds < kUnknown);

    struct Counts {
        std::string selector;
        std::vector<uint8_t> counts;
    };

    Element document_;
    std::vector<detail::Node> nodes_;
    mutable std::vector<Counts> counts_;
    mutable std::vector<int> path_;  // reached()'s climb, kept to spare its allocations
};

}  // namespace soup_view
