// Small checked wrappers for the object protocol calls that every module
// makes on pandas objects.
#pragma once

#include "support/python.hpp"

namespace mq {

// bool(value)
bool truth(py::handle value);
// item in container
bool contains(py::handle container, py::handle item);
// isinstance(value, type)
bool is_instance(py::handle value, py::handle type);

// df.empty
bool is_empty(py::handle df);
// label in df.columns
bool has_column(py::handle df, py::handle label);
// df[label]
py::object column(py::handle df, py::handle label);
// df[label] = values
void set_column(py::handle df, py::handle label, py::handle values);
void set_column(py::handle df, const char* label, py::handle values);
// setattr(owner, name, value)
void set_attr(py::handle owner, py::handle name, py::handle value);

}  // namespace mq
