#include "support/method.hpp"

#include "support/declarations.hpp"

#include <pybind11/detail/common.h>
#include <structmember.h>

#include <cstddef>

namespace mq {

namespace {

struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionSpec* spec;
    PyObject* module;       // the defining module, for globals read at call time
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* annotations;  // built on first use
    PyObject* signature;    // built on first use
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MethodObject* method = as_method(self);
    return invoke(*method->spec, method->module, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// A property's getter: property.__get__ calls it with the instance alone,
// which needs no binding; any other call is bound and checked as usual.
PyObject* getter_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames) return method_vectorcall(self, args, nargsf, kwnames);
    MethodObject* method = as_method(self);
    return invoke_on(*method->spec, method->module, args[0]);
}

// Read from a class it is itself; read from an instance, a bound method.
PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<method %U of %U>", as_method(self)->qualname, as_method(self)->module_name);
}

void method_dealloc(PyObject* self) {
    MethodObject* method = as_method(self);
    Py_XDECREF(method->module);
    Py_XDECREF(method->name);
    Py_XDECREF(method->qualname);
    Py_XDECREF(method->module_name);
    Py_XDECREF(method->doc);
    Py_XDECREF(method->annotations);
    Py_XDECREF(method->signature);
    Py_TYPE(self)->tp_free(self);
}

// An annotation text evaluated in the defining module's namespace ("pd.DataFrame"
// gives the class); the text itself when it cannot be evaluated.
py::object evaluate(MethodObject* method, const std::string& text) {
    py::object source = to_str(text);
    py::dict globals;
    globals["__builtins__"] = import("builtins");
    PyObject* value = PyRun_String(text.c_str(), Py_eval_input, globals.ptr(), PyModule_GetDict(method->module));
    if (value) return py::reinterpret_steal<py::object>(value);
    PyErr_Clear();
    return source;
}

// {parameter: annotation, ..., "return": annotation}, as a Python function keeps them
// (no "return" where the result declares no annotation).
py::object annotations_of(MethodObject* method) {
    if (method->annotations) return py::reinterpret_borrow<py::object>(method->annotations);
    const FunctionSpec& spec = *method->spec;
    py::dict annotations;
    for (size_t i = 0; i < spec.count; ++i) {
        std::string text = annotation_of(spec.params[i]);
        if (!text.empty()) annotations[spec.names[i]] = evaluate(method, text);
    }
    std::string result = result_of(spec);
    if (!result.empty()) annotations["return"] = evaluate(method, result);
    method->annotations = annotations.inc_ref().ptr();
    return std::move(annotations);
}

py::object signature_of(MethodObject* method) {
    if (method->signature) return py::reinterpret_borrow<py::object>(method->signature);
    const FunctionSpec& spec = *method->spec;
    py::dict annotations = annotations_of(method);
    py::object inspect = import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list parameters;
    for (size_t i = 0; i < spec.count; ++i) {
        py::handle name = spec.names[i];
        py::object annotation = annotations.contains(name) ? py::object(annotations[name]) : empty;
        py::handle fallback = spec.defaults[i] ? spec.defaults[i] : py::handle(empty);
        parameters.append(parameter(name, kind, py::arg("default") = fallback,
                                    py::arg("annotation") = annotation));
    }
    py::object result = annotations.contains("return") ? py::object(annotations["return"]) : empty;
    py::object signature = inspect.attr("Signature")(parameters, py::arg("return_annotation") = result);
    method->signature = signature.inc_ref().ptr();
    return signature;
}

template <py::object (*Get)(MethodObject*)>
PyObject* lazy_getter(PyObject* self, void*) {
    return at_python_boundary([&] { return Get(as_method(self)).release().ptr(); });
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MethodObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(MethodObject, module_name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(MethodObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__signature__", lazy_getter<signature_of>, nullptr, nullptr, nullptr},
    {"__annotations__", lazy_getter<annotations_of>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One type per module that uses it; made when the module loads. A static type
// (not a heap type) so that its own __module__ is not the member below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject method_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyTypeObject* ready_method_type() {
    if (method_type.tp_flags & Py_TPFLAGS_READY) return &method_type;
    method_type.tp_name = "marquel.method";
    method_type.tp_basicsize = sizeof(MethodObject);
    method_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                           Py_TPFLAGS_IMMUTABLETYPE;
    method_type.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    method_type.tp_call = PyVectorcall_Call;
    method_type.tp_descr_get = method_get;
    method_type.tp_repr = method_repr;
    method_type.tp_dealloc = method_dealloc;
    method_type.tp_members = method_members;
    method_type.tp_getset = method_getset;
    if (PyType_Ready(&method_type) < 0) throw py::error_already_set();
    return &method_type;
}

py::object make_method(py::module_& module, FunctionSpec* spec, const char* name, const std::string& qualname,
                       py::handle doc, bool is_getter) {
    PyTypeObject* type = ready_method_type();
    auto* method = PyObject_New(MethodObject, type);
    if (!method) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(method));
    method->vectorcall = is_getter ? getter_vectorcall : method_vectorcall;
    method->spec = spec;
    method->module = module.inc_ref().ptr();
    method->name = py::str(name).release().ptr();
    method->qualname = to_str(qualname).release().ptr();
    method->module_name = py::object(module.attr("__name__")).release().ptr();
    method->doc = doc.inc_ref().ptr();
    method->annotations = nullptr;
    method->signature = nullptr;
    return owner;
}

}  // namespace

ClassBuilder::ClassBuilder(py::module_& module, const char* name, const char* doc)
    : module_(module), name_(name), doc_(doc ? py::object(py::str(doc)) : py::object(py::none())) {}

void ClassBuilder::add(Impl impl, const char* name, const Param* params, size_t count, const char* doc,
                       const char* result, bool is_property) {
    std::string qualname = name_ + "." + name;
    // The qualified name labels the argument errors: "PSXTicker.history() takes ...".
    FunctionSpec* spec = make_spec((new std::string(qualname))->c_str(), params, count, impl, Returns::Any, result);
    py::object method =
        make_method(module_, spec, name, qualname, doc ? py::object(py::str(doc)) : py::none(), is_property);
    if (is_property) {
        members_.append(py::make_tuple(name, import("builtins").attr("property")(method)));
        declarations_.append(py::make_tuple("property", name, result_of(*spec)));
    } else {
        members_.append(py::make_tuple(name, method));
        declarations_.append(declaration_of(*spec, "def", name));
    }
}

void ClassBuilder::property(Impl impl, const char* name, const char* doc, const char* result) {
    static const Param kSelf[] = {{"self"}};
    add(impl, name, kSelf, 1, doc, result, true);
}

py::object ClassBuilder::finish() {
    py::dict namespace_;
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc_;
    for (py::handle member : members_) namespace_[member[py::int_(0)]] = member[py::int_(1)];
    py::object type = import("builtins").attr("type");
    py::object cls = type(name_, py::make_tuple(import("builtins").attr("object")), namespace_);
    module_.add_object(name_.c_str(), cls, /*overwrite=*/true);
    record_declaration(module_, py::make_tuple("class", name_, py::make_tuple("object"), declarations_));
    return cls;
}

}  // namespace mq
