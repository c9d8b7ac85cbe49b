#include "support/logging.hpp"

#include "support/guard.hpp"

namespace mq {

namespace {

constexpr const char* kEmitSource =
    "def _emit(logger, level, message):\n"
    "    getattr(logger, level)(message)\n";

PyObject* null_call(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

// null_call takes three arguments and PyCFunction two, hence the cast by way of a plain function
// pointer; METH_KEYWORDS makes the interpreter pass all three.
PyMethodDef null_call_def = {"null_log", reinterpret_cast<PyCFunction>(
                                             reinterpret_cast<void (*)()>(&null_call)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

// `_N.__getattr__`: every missing attribute is a do-nothing function.
PyObject* null_getattr(PyObject*, PyObject*) { return PyCFunction_New(&null_call_def, nullptr); }

// A builtin function does not bind to an instance, so it gets the attribute name alone;
// METH_VARARGS accepts that, and the name is ignored.
PyMethodDef null_getattr_def = {"__getattr__", &null_getattr, METH_VARARGS, nullptr};

}  // namespace

void Logger::prepare(py::module_& module) {
    module_ = module.ptr();
    // A dict apart from the module's own, so _emit does not show up as a module attribute. It
    // needs __builtins__ for getattr and __name__ for the record's name.
    py::dict scope;
    scope["__name__"] = module.attr("__name__");
    scope["__builtins__"] = import("builtins");
    std::string filename = "<" + to_utf8(module.attr("__name__")) + ">";
    py::object code = steal_or_throw(Py_CompileString(kEmitSource, filename.c_str(), Py_file_input));
    steal_or_throw(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
    emit_ = scope["_emit"].cast<py::object>().release().ptr();
}

void Logger::use_loguru(py::module_& module) {
    prepare(module);
    module.attr("logger") = import("loguru").attr("logger");
}

void Logger::use_loguru_quietly(py::module_& module) {
    prepare(module);
    py::object logger, failure;
    bool loaded = guard(
        [&] {
            logger = import("loguru").attr("logger");
            // The inner guard lets a missing handler pass; any other failure is raised again for
            // the outer guard, which leads to the null logger.
            py::object removal;
            // Handler 0 is loguru's default; ValueError means it is gone already.
            if (!guard([&] { vcall_method(logger, MQ_NAME("remove"), py::int_(0)); }, removal) &&
                !is_error(removal, PyExc_ValueError))
                raise_again(removal);
        },
        failure);
    if (!loaded) {
        use_null_logger(module);
        return;
    }
    module.attr("logger") = logger;
}

void Logger::use_null_logger(py::module_& module) {
    py::dict namespace_;
    namespace_["__getattr__"] =
        steal_or_throw(PyCFunction_New(&null_getattr_def, nullptr));
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__doc__"] = "Null logger: every attribute is a function that does nothing.";
    py::object null_class = vcall(reinterpret_cast<PyObject*>(&PyType_Type), py::str("_N"),
                                  py::tuple(), namespace_);
    module.attr("_N") = null_class;
    module.attr("logger") = vcall(null_class);
}

void Logger::emit(py::handle level, std::string_view message) const {
    py::object logger = global(module_, MQ_NAME("logger"));
    // For debug this runs logger.debug(message). No further arguments are passed, so loguru does
    // not format the message and braces in it stay as they are.
    vcall(emit_, logger, level, to_str(message));
}

void Logger::debug(std::string_view message) const { emit(MQ_NAME("debug"), message); }
void Logger::info(std::string_view message) const { emit(MQ_NAME("info"), message); }
void Logger::warning(std::string_view message) const { emit(MQ_NAME("warning"), message); }
void Logger::error(std::string_view message) const { emit(MQ_NAME("error"), message); }

}  // namespace mq
