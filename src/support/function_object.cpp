#include "support/function_object.hpp"

#include "support/declarations.hpp"

#include <pybind11/detail/common.h>
#include <structmember.h>

#include <cstddef>

namespace mq {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionSpec* spec;
    PyObject* module;       // the defining module, for globals read at call time
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* annotations;  // built on first use
    PyObject* code;         // built on first use
    PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* function = as_function(self);
    return invoke(*function->spec, function->module, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// A property's getter: property.__get__ calls it with the instance alone,
// which needs no binding; any other call is bound and checked as usual.
PyObject* getter_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames) return function_vectorcall(self, args, nargsf, kwnames);
    FunctionObject* function = as_function(self);
    return invoke_on(*function->spec, function->module, args[0]);
}

// Read from a class it is itself; read from an instance, a bound method.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// <function returns of marquel.analysis.stats>, <method PSXTicker.history of marquel.ticker>
PyObject* function_repr(PyObject* self) {
    FunctionObject* function = as_function(self);
    int is_member = PyUnicode_Compare(function->qualname, function->name) != 0;
    if (is_member && PyErr_Occurred()) return nullptr;
    return PyUnicode_FromFormat("<%s %U of %U>", is_member ? "method" : "function", function->qualname,
                                function->module_name);
}

// Pickled and copied by reference: the name of a global of its module.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

void function_dealloc(PyObject* self) {
    FunctionObject* function = as_function(self);
    if (function->weakrefs) PyObject_ClearWeakRefs(self);
    Py_XDECREF(function->module);
    Py_XDECREF(function->name);
    Py_XDECREF(function->qualname);
    Py_XDECREF(function->module_name);
    Py_XDECREF(function->doc);
    Py_XDECREF(function->annotations);
    Py_XDECREF(function->code);
    Py_TYPE(self)->tp_free(self);
}

// An annotation text evaluated in the defining module's namespace ("pd.DataFrame"
// gives the class, "'pd.DataFrame'" the str); the text itself when its
// evaluation fails. A KeyboardInterrupt or SystemExit on the way goes on.
py::object evaluate(FunctionObject* function, const std::string& text) {
    py::object source = to_str(text);
    py::dict globals;
    globals["__builtins__"] = import("builtins");
    PyObject* value =
        PyRun_String(text.c_str(), Py_eval_input, globals.ptr(), PyModule_GetDict(function->module));
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return source;
}

// {parameter: annotation, ..., "return": annotation}, as a Python function keeps
// them: only the parameters that declare one, "return" only when declared.
py::object annotations_of(FunctionObject* function) {
    if (function->annotations) return py::reinterpret_borrow<py::object>(function->annotations);
    const FunctionSpec& spec = *function->spec;
    py::dict annotations;
    for (size_t i = 0; i < spec.count; ++i) {
        std::string text = annotation_of(spec.params[i]);
        if (!text.empty()) annotations[spec.names[i]] = evaluate(function, text);
    }
    std::string result = result_of(spec);
    if (!result.empty()) annotations["return"] = evaluate(function, result);
    // Evaluating may run another thread that built them first: theirs stay.
    if (!function->annotations) function->annotations = annotations.inc_ref().ptr();
    return py::reinterpret_borrow<py::object>(function->annotations);
}

// A code object with the parameters' names and nothing to run. inspect reads a
// signature from it, __defaults__ and __kwdefaults__ as from a Python function's,
// so it evaluates text annotations on request (eval_str=True) in __globals__.
py::object code_of(FunctionObject* function) {
    if (function->code) return py::reinterpret_borrow<py::object>(function->code);
    const FunctionSpec& spec = *function->spec;
    py::tuple names(spec.count);
    for (size_t i = 0; i < spec.count; ++i) PyTuple_SET_ITEM(names.ptr(), i, spec.names[i].inc_ref().ptr());
    py::object filename = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(function->module));
    if (!filename) PyErr_Clear();
    py::object empty = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyCode_NewEmpty(
        filename ? to_utf8(filename).c_str() : "<unknown>", to_utf8(function->name).c_str(), 0)));
    if (!empty) throw py::error_already_set();
    py::object count = py::int_(spec.count);
    py::object code = attr(empty, MQ_NAME("replace"))(py::arg("co_argcount") = count, py::arg("co_nlocals") = count,
                                                      py::arg("co_varnames") = names,
                                                      py::arg("co_qualname") = py::handle(function->qualname));
    if (!function->code) function->code = code.inc_ref().ptr();
    return py::reinterpret_borrow<py::object>(function->code);
}

// The defaults of the trailing parameters that have one, as a def keeps them.
py::object defaults_of(FunctionObject* function) {
    const FunctionSpec& spec = *function->spec;
    size_t first = spec.count;
    while (first > 0 && spec.defaults[first - 1]) --first;
    if (first == spec.count) return py::none();
    py::tuple defaults(spec.count - first);
    for (size_t i = first; i < spec.count; ++i)
        PyTuple_SET_ITEM(defaults.ptr(), i - first, spec.defaults[i].inc_ref().ptr());
    return std::move(defaults);
}

py::object keyword_defaults_of(FunctionObject*) { return py::none(); }

py::object globals_of(FunctionObject* function) {
    return py::reinterpret_borrow<py::object>(PyModule_GetDict(function->module));
}

template <py::object (*Get)(FunctionObject*)>
PyObject* getter_of(PyObject* self, void*) {
    return at_python_boundary([&] { return Get(as_function(self)).release().ptr(); });
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__annotations__", getter_of<annotations_of>, nullptr, nullptr, nullptr},
    {"__code__", getter_of<code_of>, nullptr, nullptr, nullptr},
    {"__defaults__", getter_of<defaults_of>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", getter_of<keyword_defaults_of>, nullptr, nullptr, nullptr},
    {"__globals__", getter_of<globals_of>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// One type per module that uses it (each module links the support library);
// made when the module loads. A static type (not a heap type) so that its own
// __module__ is not the member above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyTypeObject* ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return &function_type;
    function_type.tp_name = "marquel.function";
    function_type.tp_basicsize = sizeof(FunctionObject);
    function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                             Py_TPFLAGS_IMMUTABLETYPE;
    function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    function_type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    function_type.tp_call = PyVectorcall_Call;
    function_type.tp_descr_get = function_get;
    function_type.tp_repr = function_repr;
    function_type.tp_dealloc = function_dealloc;
    function_type.tp_members = function_members;
    function_type.tp_getset = function_getset;
    function_type.tp_methods = function_methods;
    if (PyType_Ready(&function_type) < 0) throw py::error_already_set();
    return &function_type;
}

}  // namespace

py::object make_function_object(py::handle module, FunctionSpec* spec, const char* name,
                                const std::string& qualname, const char* doc, bool is_getter) {
    PyTypeObject* type = ready_function_type();
    py::object doc_object = doc ? py::object(py::str(doc)) : py::object(py::none());
    py::object name_object = py::str(name);
    py::object qualname_object = to_str(qualname);
    py::object module_name = attr(module, MQ_NAME("__name__"));
    auto* function = PyObject_New(FunctionObject, type);
    if (!function) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
    function->vectorcall = is_getter ? getter_vectorcall : function_vectorcall;
    function->spec = spec;
    function->module = module.inc_ref().ptr();
    function->name = name_object.release().ptr();
    function->qualname = qualname_object.release().ptr();
    function->module_name = module_name.release().ptr();
    function->doc = doc_object.release().ptr();
    function->annotations = nullptr;
    function->code = nullptr;
    function->weakrefs = nullptr;
    return owner;
}

}  // namespace mq
