// Small checked wrappers for the object protocol calls that every module
// makes on pandas objects.
#pragma once

#include "support/python.hpp"

#include <vector>

namespace mq {

// bool(value)
bool truth(py::handle value);
// item in container
bool contains(py::handle container, py::handle item);
// isinstance(value, type)
bool is_instance(py::handle value, py::handle type);

// list(values) as held references, for C++ to go through while Python code
// runs: neither a list that a caller's object hands over nor a list of our own
// (which that code can still reach, through the garbage collector) is read by
// position meanwhile, since the code may empty it or let its items go.
std::vector<py::object> held_items(py::handle values);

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

// [value] * count
py::list repeated(py::handle value, size_t count);

// pd.DataFrame(columns, index=pd.MultiIndex.from_arrays(levels, names=names)):
// the frame that adding the level columns and set_index(names) gives, built
// in one step.
py::object frame_with_levels(py::handle pandas, py::handle columns, py::handle levels, py::handle names);

}  // namespace mq
