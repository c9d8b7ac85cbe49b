/*
 * Applies the calling module's public functions to price frames, finding them by name at call time
 * so that a replaced function takes effect. map_per_symbol handles a dict of frames by calling the
 * named function once per entry; its null result tells the caller to go on with a single frame.
 * aligned_returns builds on returns_of to join two series, and column_at picks a column out of a
 * frame.
 */
#include "support/analysis.hpp"

#include <array>
#include <string>

namespace mq {

py::object map_per_symbol(const Call& call, py::handle name, size_t count) {
    py::handle frames = call[0];
    if (!PyDict_Check(frames.ptr())) return py::object();

    py::object function = call.global(name);
    py::object items = vcall_method(frames, MQ_NAME("items"));
    py::object entries = steal_or_throw(PyObject_GetIter(items.ptr()));
    py::dict answers;
    // Slot 0 is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite for
    // the call. Slot 1 takes the current frame, and call[i] sits in slot i + 1: with count 3,
    // slots 2 and 3 are filled once, before the loop. The array bounds count to kMaxParams.
    std::array<PyObject*, kMaxParams + 1> argv{};
    for (size_t i = 1; i < count; ++i) argv[i + 1] = call[i].ptr();
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(next);
        py::object pair = steal_or_throw(PySequence_Tuple(entry.ptr()));
        Py_ssize_t size = PyTuple_GET_SIZE(pair.ptr());
        if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (size < 2)
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(size) + ")");
        // Borrowed from pair, as is the value, so pair must live until the answer is stored.
        PyObject* key = PyTuple_GET_ITEM(pair.ptr(), 0);
        argv[1] = PyTuple_GET_ITEM(pair.ptr(), 1);
        py::object answer = steal_or_throw(PyObject_Vectorcall(
            function.ptr(), argv.data() + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (PyDict_SetItem(answers.ptr(), key, answer.ptr()) < 0) throw py::error_already_set();
    }
    // PyIter_Next gives null both at the end and on an error; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::move(answers);
}

py::object returns_of(const Call& call, py::handle df, py::handle column) {
    return vcall(call.global(MQ_NAME("returns")), df, column);
}

py::object aligned_returns(const Call& call, py::handle pandas, py::handle first,
                           py::handle second, py::handle column) {
    py::list both;
    both.append(returns_of(call, first, column));
    both.append(returns_of(call, second, column));
    return attr(pandas, MQ_NAME("concat"))(both, py::arg("axis") = 1, py::arg("join") = "inner");
}

// Position, unlike a label, stays unambiguous when two joined columns share a name.
py::object column_at(py::handle frame, int position) {
    py::object at = attr(frame, MQ_NAME("iloc"));
    return at[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

}  // namespace mq
