// Plain Python classes whose members are C++ functions.
//
//   static const mq::Param kHistory[] = {
//       {"self"}, {"period", mq::Kind::Text, mq::text("1y")},
//   };
//   static py::object history(const mq::Call& call) { ... call[0] is self ... }
//
//   mq::ClassBuilder ticker(m, "PSXTicker", "One symbol of the exchange.");
//   ticker.method(history, "history", kHistory, "Price series.", "pd.DataFrame");
//   ticker.property(info, "info", "Company info.", "Dict[str, Any]");
//   ticker.attribute("symbol", "str");  // set by __init__
//   ticker.finish();  // binds m.PSXTicker
//
// The class is made by type(name, (object,), namespace) with the members in
// the order they were added, so it is an ordinary class: no metaclass of its
// own, instances with a __dict__, subclassing and overriding as usual.
//
// Each member is a function object (support/function_object.hpp) whose first
// parameter is self: its arguments are bound and checked like those of mq::def.
// It binds as a Python function does (instance.member is a types.MethodType,
// Class.member the object itself) and carries __name__, __qualname__,
// __module__, __doc__, __annotations__ and what inspect reads a signature from,
// so inspect.signature() and help() show it as a Python method.
//
// Members reach each other through the instance (vcall_method(self, ...)), so
// a subclass's override is what they call.
#pragma once

#include "support/function.hpp"

#include <string>

namespace mq {

class ClassBuilder {
public:
    ClassBuilder(py::module_& module, const char* name, const char* doc);

    // A method; params[0] is self. `result` is the result annotation.
    template <size_t N>
    void method(Impl impl, const char* name, const Param (&params)[N], const char* doc,
                const char* result = nullptr) {
        static_assert(N >= 1 && N <= kMaxParams, "a method takes self and at most nine more");
        add(impl, name, params, N, doc, result, false);
    }

    // A read-only property computed by impl(self).
    void property(Impl impl, const char* name, const char* doc, const char* result = nullptr);

    // An attribute that a method sets on the instances (as __init__ sets
    // symbol), declared for the type stubs with its annotation.
    void attribute(const char* name, const char* annotation);

    // Creates the class, binds it as a module attribute and records its
    // declaration; returns it.
    py::object finish();

private:
    void add(Impl impl, const char* name, const Param* params, size_t count, const char* doc,
             const char* result, bool is_property);

    py::module_& module_;
    std::string name_;
    py::object doc_;
    py::list members_;       // (name, object) in definition order
    py::list declarations_;  // their declaration records
};

}  // namespace mq
