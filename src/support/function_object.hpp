// The function objects of the library: module-level functions (mq::def) and
// class members (mq::ClassBuilder) are both objects of this one type.
//
// A call goes through vectorcall straight to invoke(), which binds and checks
// the arguments against the FunctionSpec. The object carries what tools read
// from a Python function: __name__, __qualname__, __module__, __doc__,
// __globals__ (the defining module's namespace), __annotations__ built on first
// use from the declared annotations (evaluated in that namespace, as Python
// evaluates them when a def runs), and __code__ (the parameter names, nothing
// to run), __defaults__ and __kwdefaults__, from which inspect.signature() and
// help() read its signature as a Python function's (eval_str=True included).
// typing.get_type_hints() resolves its text annotations in __globals__, and it
// takes weak references. It pickles and copies by reference (__reduce__ gives
// its qualified name), and it is a method descriptor: stored in a class it binds
// as a Python function does (instance.member is a types.MethodType,
// Class.member the object itself) and the interpreter calls
// instance.member(...) without making the bound method.
#pragma once

#include "support/function.hpp"

#include <string>

namespace mq {

// A function object of `spec` defined in `module`, its __doc__ `doc` (None when
// null). A getter (a property's fget) takes its one-argument call without binding.
py::object make_function_object(py::handle module, FunctionSpec* spec, const char* name,
                                const std::string& qualname, const char* doc, bool is_getter = false);

}  // namespace mq
