#include "support/frames.hpp"

namespace mq {

namespace {

bool checked(int result) {
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

}  // namespace

bool truth(py::handle value) { return checked(PyObject_IsTrue(value.ptr())); }

bool contains(py::handle container, py::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr()));
}

bool is_instance(py::handle value, py::handle type) {
    return checked(PyObject_IsInstance(value.ptr(), type.ptr()));
}

std::vector<py::object> held_items(py::handle values) {
    py::object list = steal_or_throw(PySequence_List(values.ptr()));
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i)  // no Python code runs in this loop
        items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
    return items;
}

bool is_empty(py::handle df) { return truth(attr(df, MQ_NAME("empty"))); }

bool has_column(py::handle df, py::handle label) {
    return contains(attr(df, MQ_NAME("columns")), label);
}

py::object column(py::handle df, py::handle label) {
    return steal_or_throw(PyObject_GetItem(df.ptr(), label.ptr()));
}

void set_column(py::handle df, py::handle label, py::handle values) {
    // pandas reads a reference count as low as a C caller leaves it as the
    // target of a chained assignment and warns; the extra reference stands
    // for the one a Python caller's stack holds.
    py::object held = py::reinterpret_borrow<py::object>(df);
    checked(PyObject_SetItem(df.ptr(), label.ptr(), values.ptr()));
}

void set_column(py::handle df, const char* label, py::handle values) {
    set_column(df, py::handle(intern(label)), values);
}

void set_attr(py::handle owner, py::handle name, py::handle value) {
    checked(PyObject_SetAttr(owner.ptr(), name.ptr(), value.ptr()));
}

py::list repeated(py::handle value, size_t count) {
    py::list list(count);
    for (size_t i = 0; i < count; ++i) list[i] = value;
    return list;
}

py::object frame_with_levels(py::handle pandas, py::handle columns, py::handle levels, py::handle names) {
    py::object from_arrays = attr(attr(pandas, MQ_NAME("MultiIndex")), MQ_NAME("from_arrays"));
    py::object index = from_arrays(levels, py::arg("names") = names);
    return attr(pandas, MQ_NAME("DataFrame"))(columns, py::arg("index") = index);
}

}  // namespace mq
