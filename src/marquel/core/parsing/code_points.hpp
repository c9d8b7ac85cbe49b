// Reading a str one code point at a time with the character classes of
// Python's `re` and `float()`: `\d` is a Unicode decimal digit (category Nd),
// `\s` Unicode white space, and float() reads those digits as their ASCII
// values. Scanners written on these give the answers of the patterns they
// replace without running the regular-expression engine.
#pragma once

#include "support/python.hpp"

namespace code_points {

namespace py = pybind11;

class Text {
public:
    explicit Text(py::handle text)
        : object_(text.ptr()),
          kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          size_(PyUnicode_GET_LENGTH(text.ptr())) {}

    Py_ssize_t size() const { return size_; }
    Py_UCS4 operator[](Py_ssize_t at) const { return PyUnicode_READ(kind_, data_, at); }
    bool is_decimal(Py_ssize_t at) const { return at < size_ && Py_UNICODE_ISDECIMAL((*this)[at]); }
    bool is_space(Py_ssize_t at) const { return at < size_ && Py_UNICODE_ISSPACE((*this)[at]); }
    bool is(Py_ssize_t at, Py_UCS4 c) const { return at < size_ && (*this)[at] == c; }

    // text[from:to]
    py::object slice(Py_ssize_t from, Py_ssize_t to) const {
        return mq::steal_or_throw(PyUnicode_Substring(object_, from, to));
    }

private:
    PyObject* object_;
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

// The end of \d+(?:\.\d+)? read at `at`, or -1 when no digit stands there.
inline Py_ssize_t number_end(const Text& text, Py_ssize_t at) {
    Py_ssize_t end = at;
    while (text.is_decimal(end)) ++end;
    if (end == at) return -1;
    if (text.is(end, '.') && text.is_decimal(end + 1)) {
        end += 2;
        while (text.is_decimal(end)) ++end;
    }
    return end;
}

// float(text), or a null object when float() raises a value error.
inline py::object float_or_null(py::handle text) {
    PyObject* number = PyFloat_FromString(text.ptr());
    if (number) return py::reinterpret_steal<py::object>(number);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// A new str of the code points of `text` that `keep` accepts.
template <class Keep>
py::object kept(const Text& text, Keep&& keep) {
    Py_UCS4 widest = 0;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < text.size(); ++i)
        if (keep(text[i])) {
            ++count;
            if (text[i] > widest) widest = text[i];
        }
    PyObject* out = PyUnicode_New(count, widest);
    if (!out) throw py::error_already_set();
    Py_ssize_t next = 0;
    for (Py_ssize_t i = 0; i < text.size(); ++i)
        if (keep(text[i])) PyUnicode_WRITE(PyUnicode_KIND(out), PyUnicode_DATA(out), next++, text[i]);
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace code_points
