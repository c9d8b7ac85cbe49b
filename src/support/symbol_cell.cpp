// Text work of the symbol-cell rules. ASCII text is handled in C++; other text
// goes through the str methods and compiled `re` patterns, because under
// re.IGNORECASE some non-ASCII letters (ſ, K, ı, İ) match [A-Z].
#include "support/symbol_cell.hpp"

#include <string>
#include <string_view>

namespace mq {

namespace {

// Leaked on purpose: they live as long as the process.
PyObject* empty_text = nullptr;      // ""
PyObject* company_regex = nullptr;   // /company/([A-Z0-9]+)
PyObject* suffix_regex = nullptr;    // (XD|XR|NC|DC)$
PyObject* leading_regex = nullptr;   // ^([A-Z0-9]{2,6})
PyObject* tag_word_regex = nullptr;  // \b(XD|NC|DC|XR)\b

// Releases the new reference from its py::object, so the raw pointer owns it and the pattern
// outlives this call.
PyObject* compile(py::handle re, py::handle ignore_case, const char* pattern) {
    return vcall_method(re, MQ_NAME("compile"), py::str(pattern), ignore_case).release().ptr();
}

// Chooses between the byte scans and the `re` route. The type test comes first because
// PyUnicode_IS_ASCII may only read a str.
bool is_ascii_text(py::handle text) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr());
}

// Borrows the characters of the str, so `text` must outlive the view. Needs is_ascii_text(text) to
// hold: only then is each character one byte below 128.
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

// XD, XR, NC or DC in either case.
bool is_status_pair(char a, char b) {
    a = upper_char(a);
    b = upper_char(b);
    return (a == 'X' && (b == 'D' || b == 'R')) || ((a == 'N' || a == 'D') && b == 'C');
}

// Expects ASCII input: 127 is the highest character the new str may hold. Its buffer is filled in
// place before the object is handed out, while nobody else can see it.
py::object upper_ascii(std::string_view text) {
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (!result) throw py::error_already_set();
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result));
    for (size_t i = 0; i < text.size(); ++i) out[i] = upper_char(text[i]);
    return py::reinterpret_steal<py::object>(result);
}

// regex.search(text)[1], or None.
py::object search_group(PyObject* regex, py::handle text) {
    py::object match = vcall_method(regex, MQ_NAME("search"), text);
    if (match.is_none()) return match;
    return steal_or_throw(PyObject_GetItem(match.ptr(), py::int_(1).ptr()));
}

py::object or_empty(py::object symbol) {
    return symbol.is_none() ? py::reinterpret_borrow<py::object>(empty_text) : symbol;
}

// re.search("^([A-Z0-9]{2,6})", text, re.I)[1].upper(), or None.
py::object leading_symbol(py::handle text) {
    if (!is_ascii_text(text)) {
        py::object group = search_group(leading_regex, text);
        return group.is_none() ? group : cell_text::upper(group);
    }
    std::string_view view = ascii_view(text);
    // Takes the longest run of up to six: "RELIANCE" gives "RELIAN", while "A-B" has a run of one
    // and gives None.
    size_t length = 0;
    while (length < 6 && length < view.size() && is_alnum(view[length])) ++length;
    if (length < 2) return py::none();
    return upper_ascii(view.substr(0, length));
}

// re.sub("(XD|XR|NC|DC)$", "", text, flags=re.I).strip()
py::object without_suffix(py::handle text) {
    if (!is_ascii_text(text)) {
        return cell_text::strip(vcall_method(suffix_regex, MQ_NAME("sub"), empty_text, text));
    }
    // `$` also matches before a final newline.
    std::string_view view = ascii_view(text);
    // `end` leaves out one final newline, which is put back after the cut: "TCSXD\n" has end 5,
    // keeps "TCS" plus "\n", and strip() then gives "TCS". The cut happens once, so "ABCXDNC"
    // gives "ABCXD", and before stripping, so "TCSXD " keeps its XD.
    size_t end = view.size();
    if (end > 0 && view[end - 1] == '\n') --end;
    if (end >= 2 && is_status_pair(view[end - 2], view[end - 1])) {
        std::string kept(view.substr(0, end - 2));
        kept.append(view.substr(end));
        return cell_text::strip(py::str(kept));
    }
    return cell_text::strip(text);
}

}  // namespace

void load_symbol_cell_rules() {
    // The last pattern assigned serves as the done flag: if an import or a compile throws
    // part-way, it is still null and the next call starts again.
    if (tag_word_regex) return;
    empty_text = intern("");
    py::object re = import("re");
    py::object ignore_case = re.attr("IGNORECASE");
    company_regex = compile(re, ignore_case, "/company/([A-Z0-9]+)");
    suffix_regex = compile(re, ignore_case, "(XD|XR|NC|DC)$");
    leading_regex = compile(re, ignore_case, "^([A-Z0-9]{2,6})");
    tag_word_regex = compile(re, ignore_case, "\\b(XD|NC|DC|XR)\\b");
}

namespace cell_text {

// A borrowed handle, null until load_symbol_cell_rules() has run.
py::handle empty() { return empty_text; }

bool is_empty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

// The white space test and the substring call of CPython's own str.strip().
py::object strip(py::handle text) {
    PyObject* s = text.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // The range [begin, end) shrinks from both sides. For text that is all white space the first
    // loop brings begin up to end, the second does nothing, and the substring is empty.
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return steal_or_throw(PyUnicode_Substring(s, begin, end));
}

// ASCII letters map one to one, so the length stays the same. Other text needs str.upper(), where
// one character can become several ("ß" gives "SS").
py::object upper(py::handle text) {
    if (is_ascii_text(text)) return upper_ascii(ascii_view(text));
    return vcall_method(text, MQ_NAME("upper"));
}

py::object company_symbol(py::handle href) {
    if (!is_ascii_text(href)) {
        py::object group = search_group(company_regex, href);
        return group.is_none() ? group : upper(group);
    }
    constexpr std::string_view marker = "/company/";
    std::string_view text = ascii_view(href);
    // Adding on the left keeps the test right for texts shorter than the marker, where an unsigned
    // subtraction would wrap round.
    for (size_t at = 0; at + marker.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < marker.size() && upper_char(text[at + i]) == upper_char(marker[i])) ++i;
        if (i < marker.size()) continue;
        size_t begin = at + marker.size(), end = begin;
        while (end < text.size() && is_alnum(text[end])) ++end;
        // A marker with no letter or digit after it doesn't end the search, as the pattern's +
        // demands one: in "/company//company/TCS" the match at 0 fails and the one at 9 gives
        // "TCS".
        if (end > begin) return upper_ascii(text.substr(begin, end - begin));
    }
    return py::none();
}

// When the value is true: str(value), stripped and upper-cased.
py::object symbol_from_attribute(py::handle value) {
    // The truth test can run Python code and fail, hence the check for a negative result. A value
    // of only spaces is true but strips to "", so read_symbol_cell() still moves on to the href.
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return py::reinterpret_borrow<py::object>(empty_text);
    return upper(strip(steal_or_throw(PyObject_Str(value.ptr()))));
}

py::object symbol_from_href(py::handle href) {
    if (href.is_none()) return py::reinterpret_borrow<py::object>(empty_text);
    return or_empty(company_symbol(href));
}

py::object symbol_from_link_text(py::handle text) {
    if (text.is_none()) return py::reinterpret_borrow<py::object>(empty_text);
    // Link text that is only a tag, such as "xd", becomes "" here, which sends read_symbol_cell()
    // on to the cell text.
    return without_suffix(upper(text));
}

// The match is anchored at the first character, so the text must come already stripped. No tag is
// cut off here: "TCSXD" stays "TCSXD".
py::object symbol_from_cell_text(py::handle text) { return or_empty(leading_symbol(text)); }

void append_box_tags(py::handle box_texts, py::list& tags) {
    for (py::handle text : box_texts)
        if (!is_empty(text)) tags.append(upper(text));
}

// [m.upper() for m in re.findall(r"\b(XD|NC|DC|XR)\b", text, re.I)]
void append_tag_words(py::handle text, py::list& tags) {
    if (!is_ascii_text(text)) {
        // With a single group in the pattern, findall() returns the group's strings, not match
        // objects.
        py::object found = vcall_method(tag_word_regex, MQ_NAME("findall"), text);
        for (py::handle word : found) tags.append(upper(word));
        return;
    }
    std::string_view view = ascii_view(text);
    for (size_t at = 0; at + 2 <= view.size();) {
        // Both neighbours must be non-word characters or the edge of the text: "XD-NC" gives XD
        // and NC, while "XDNC" and "XD_1" give nothing.
        bool starts = at == 0 || !is_word(view[at - 1]);
        bool ends = at + 2 == view.size() || !is_word(view[at + 2]);
        if (starts && ends && is_status_pair(view[at], view[at + 1])) {
            tags.append(upper_ascii(view.substr(at, 2)));
            at += 2;
        } else {
            ++at;
        }
    }
}

py::object make_cell(py::handle symbol, py::handle tags) {
    py::object cell = steal_or_throw(PyDict_New());
    // PyDict_SetItem takes its own references, so the caller keeps its own; the dict holds the
    // same `tags` list, not a copy.
    if (PyDict_SetItem(cell.ptr(), MQ_NAME("symbol").ptr(), symbol.ptr()) < 0 ||
        PyDict_SetItem(cell.ptr(), MQ_NAME("tags").ptr(), tags.ptr()) < 0)
        throw py::error_already_set();
    return cell;
}

namespace {

// Needs end >= 2. Unlike is_status_pair(), this matches upper case only and does not count DC as a
// tag.
bool ends_in_status_tag(PyObject* text, Py_ssize_t end) {
    Py_UCS4 first = PyUnicode_READ_CHAR(text, end - 2), second = PyUnicode_READ_CHAR(text, end - 1);
    return (first == 'X' && (second == 'D' || second == 'R')) || (first == 'N' && second == 'C');
}

}  // namespace

Py_ssize_t length_without_status_tags(PyObject* text, bool spaced) {
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    // Each round drops one tag: "BOPXDNC" goes from 7 to 5 to 3. At least three characters must
    // remain, so a tag is never taken when nothing stands before it.
    while (end >= 3 && ends_in_status_tag(text, end)) {
        Py_ssize_t before = end - 2;
        while (spaced && before > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, before - 1))) --before;
        // Only white space stood before the tag, so the tag stays: "  XD" with `spaced` gives 4,
        // not 0.
        if (before == 0) break;
        end = before;
    }
    return end;
}

}  // namespace cell_text

}  // namespace mq
