/*
 * Collects members and their declaration records one by one, then creates the Python class from
 * them in a single step. method and property both go through add, which wraps the C++ function and
 * fills two lists; finish turns one into the class namespace and records the other. Nothing is
 * visible in the module until finish runs.
 */
#include "support/method.hpp"

#include "support/declarations.hpp"
#include "support/function_object.hpp"

namespace mq {

ClassBuilder::ClassBuilder(py::module_& module, const char* name, const char* doc)
    : module_(module), name_(name), doc_(doc ? py::object(py::str(doc)) : py::object(py::none())) {}

void ClassBuilder::add(Impl impl, const char* name, const Param* params, size_t count, const char* doc,
                       const char* result, bool is_property) {
    // The copy made below is never freed, so the pointer given to make_spec stays valid for the
    // process.
    std::string qualname = name_ + "." + name;
    // The qualified name labels the argument errors: "PSXTicker.history() takes ...".
    FunctionSpec* spec = make_spec((new std::string(qualname))->c_str(), params, count, impl, Returns::Any, result);
    py::object method = make_function_object(module_, spec, name, qualname, doc, is_property);
    if (is_property) {
        members_.append(py::make_tuple(name, import("builtins").attr("property")(method)));
        declarations_.append(declaration_of(*spec, "property", name));
    } else {
        members_.append(py::make_tuple(name, method));
        declarations_.append(declaration_of(*spec, "def", name));
    }
}

void ClassBuilder::property(Impl impl, const char* name, const char* doc, const char* result) {
    static const Param kSelf[] = {{"self"}};
    add(impl, name, kSelf, 1, doc, result, true);
}

void ClassBuilder::attribute(const char* name, const char* annotation) {
    // Only a declaration is added: the class itself gets no such member, and reading it before a
    // method has set it raises AttributeError.
    declarations_.append(py::make_tuple("attribute", name, annotation));
}

py::object ClassBuilder::finish() {
    py::dict namespace_;
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc_;
    // A name added twice ends up with the later object, while both declarations stay in the list.
    for (py::handle member : members_) namespace_[member[py::int_(0)]] = member[py::int_(1)];
    py::object type = import("builtins").attr("type");
    py::object cls = type(name_, py::make_tuple(import("builtins").attr("object")), namespace_);
    // Without overwrite, pybind11 refuses a name that the module already has.
    module_.add_object(name_.c_str(), cls, /*overwrite=*/true);
    record_declaration(module_, py::make_tuple("class", name_, py::make_tuple("object"), declarations_));
    return cls;
}

}  // namespace mq
