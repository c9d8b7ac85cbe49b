/*
 * Binds the arguments of a call from Python to a declared signature, runs the C++ body and checks
 * its result. make_spec() prepares names and default objects once; for a call, invoke() makes a
 * Call, bind_arguments() fills it and the body reads it. values_ holds the Python objects and
 * reals_ the C++ numbers of float and flag parameters, under the same index. Python errors travel
 * as C++ exceptions up to at_python_boundary(), which sets them again and returns null.
 */
#include "support/function.hpp"

#include "support/declarations.hpp"
#include "support/function_object.hpp"

#include <pybind11/detail/common.h>

namespace mq {

namespace {

const char* expected_name(Kind kind) {
    switch (kind) {
        case Kind::Text: return "str";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        case Kind::Int: return "int";
        case Kind::Float:
        case Kind::OptFloat: return "float";
        default: return "object";
    }
}

bool is_real_number(PyObject* value) {
    if (PyFloat_Check(value) || PyLong_Check(value)) return true;
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    return number && (number->nb_float || number->nb_index);
}

bool is_number(PyObject* value) {
    // Text is refused even where a subclass defines __int__, so "12" is an argument error for an
    // int parameter and is not parsed.
    if (PyUnicode_Check(value) || PyBytes_Check(value)) return false;
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    return number && (number->nb_int || number->nb_index || number->nb_float);
}

// The objects are of immutable types, so one default can serve every call. A required parameter
// gives a null object, which the binding code tests for.
py::object make_default(const Default& fallback) {
    switch (fallback.tag) {
        case Default::Tag::None: return py::none();
        case Default::Tag::Real: return py::float_(fallback.number);
        case Default::Tag::Integer: return py::int_(fallback.integer);
        case Default::Tag::Text: return py::reinterpret_borrow<py::object>(intern(fallback.text));
        case Default::Tag::True: return py::bool_(true);
        case Default::Tag::False: return py::bool_(false);
        default: return py::object();
    }
}

std::string function_label(const FunctionSpec& spec) { return std::string(spec.name) + "()"; }

[[noreturn]] void raise_count(const FunctionSpec& spec, Py_ssize_t given) {
    // One past the last parameter without a default. With three parameters of which only the first
    // is required, four arguments give "takes from 1 to 3 positional arguments but 4 were given".
    size_t required = 0;
    for (size_t i = 0; i < spec.count; ++i)
        if (!spec.defaults[i]) required = i + 1;
    std::string takes;
    if (required == spec.count)
        takes = std::to_string(spec.count);
    else
        takes = "from " + std::to_string(required) + " to " + std::to_string(spec.count);
    raise(PyExc_TypeError, function_label(spec) + " takes " + takes + " positional argument" +
                               (spec.count == 1 && required == 1 ? "" : "s") + " but " +
                               std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

Py_ssize_t find_keyword(const FunctionSpec& spec, PyObject* keyword) {
    // Names are interned, as are keywords written out in Python source, so comparing pointers
    // finds those. The second loop is for equal strings that are other objects, such as keys built
    // at run time and passed with **.
    for (size_t i = 0; i < spec.count; ++i)
        if (spec.names[i].ptr() == keyword) return static_cast<Py_ssize_t>(i);
    for (size_t i = 0; i < spec.count; ++i) {
        int equal = PyObject_RichCompareBool(spec.names[i].ptr(), keyword, Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

}  // namespace

void raise_argument_type(const char* name, const char* expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, type_name(value));
    throw py::error_already_set();
}

py::object int_argument(const char* name, py::handle value) {
    if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!is_number(value.ptr())) raise_argument_type(name, "int", value);
    return steal_or_throw(PyNumber_Long(value.ptr()));
}

void bind_arguments(Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FunctionSpec& spec = call.spec_;
    // Has to come before the copy below: given has kMaxParams slots and count must not exceed
    // that, so nargs then fits. Too few arguments are reported later, by name.
    if (nargs > static_cast<Py_ssize_t>(spec.count)) raise_count(spec, nargs);

    std::array<PyObject*, kMaxParams> given{};
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
    if (kwnames) {
        Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = find_keyword(spec, keyword);
            if (index < 0)
                raise(PyExc_TypeError, function_label(spec) + " got an unexpected keyword argument '" +
                                           to_utf8(keyword) + "'");
            if (given[index])
                raise(PyExc_TypeError, function_label(spec) + " got multiple values for argument '" +
                                           spec.params[index].name + "'");
            // Vectorcall puts keyword values right after the positional ones: in f(a, y=b), nargs
            // is 1 and the value of y is args[1].
            given[index] = args[nargs + k];
        }
    }

    // Defaults go through the same conversion as given values, which is how a default of 5.0
    // reaches reals_.
    for (size_t i = 0; i < spec.count; ++i) {
        const Param& param = spec.params[i];
        PyObject* value = given[i];
        if (!value) {
            if (!spec.defaults[i])
                raise(PyExc_TypeError, function_label(spec) + " missing required argument '" +
                                           param.name + "' (pos " + std::to_string(i + 1) + ")");
            value = spec.defaults[i].ptr();
        }
        bool none_allowed = value == Py_None && param.fallback.tag == Default::Tag::None;
        switch (param.kind) {
            case Kind::Any: break;
            case Kind::Text:
                if (!PyUnicode_CheckExact(value) && !none_allowed)
                    raise_argument_type(param.name, "str", value);
                break;
            case Kind::List:
                if (!PyList_CheckExact(value) && !none_allowed)
                    raise_argument_type(param.name, "list", value);
                break;
            case Kind::Dict:
                if (!PyDict_CheckExact(value) && !none_allowed)
                    raise_argument_type(param.name, "dict", value);
                break;
            case Kind::Int:
                call.values_[i] = int_argument(param.name, value);
                // The slot is filled already; going on to the next parameter keeps the line after
                // the switch from putting the unconverted value back.
                continue;
            case Kind::Float:
            case Kind::OptFloat: {
                // None leaves reals_[i] at 0.0, so the body must ask is_none(i) to tell it from a
                // given 0.
                if (param.kind == Kind::OptFloat && value == Py_None) break;
                if (param.kind == Kind::OptFloat && !is_real_number(value))
                    raise_argument_type(param.name, expected_name(param.kind), value);
                double number = PyFloat_AsDouble(value);
                // -1.0 is also a valid number, so only a pending error marks a failed conversion.
                if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                call.reals_[i] = number;
                // An exact float is kept as it is; an int 5 is replaced by a new 5.0, so that
                // call[i] is a float as well.
                if (!PyFloat_CheckExact(value)) {
                    call.values_[i] = py::float_(number);
                    continue;
                }
                break;
            }
            case Kind::Flag: {
                int truth = PyObject_IsTrue(value);
                if (truth < 0) throw py::error_already_set();
                call.reals_[i] = truth;
                break;
            }
        }
        call.values_[i] = py::reinterpret_borrow<py::object>(value);
    }
}

void check_result(Returns returns, py::handle result) {
    if (returns == Returns::Any || result.is_none()) return;
    bool ok = returns == Returns::Text ? PyUnicode_CheckExact(result.ptr())
                                       : PyDict_CheckExact(result.ptr());
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s",
                     returns == Returns::Text ? "str" : "dict", type_name(result));
        throw py::error_already_set();
    }
}

PyObject* invoke(const FunctionSpec& spec, PyObject* module, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) {
    return at_python_boundary([&] {
        Call call(spec, module);
        // nargs may still carry the vectorcall offset flag, which PyVectorcall_NARGS() removes;
        // left in, it would spoil the count.
        bind_arguments(call, args, PyVectorcall_NARGS(nargs), kwnames);
        py::object result = spec.impl(call);
        check_result(spec.returns, result);
        return result.release().ptr();
    });
}

PyObject* invoke_on(const FunctionSpec& spec, PyObject* module, PyObject* argument) {
    return at_python_boundary([&] {
        Call call(spec, module);
        // Nothing is written to reals_, so real(0) and flag(0) would read as 0.0 and false here;
        // the body has to use call[0].
        call.values_[0] = py::reinterpret_borrow<py::object>(argument);
        py::object result = spec.impl(call);
        check_result(spec.returns, result);
        return result.release().ptr();
    });
}

FunctionSpec* make_spec(const char* name, const Param* params, size_t count, Impl impl,
                        Returns returns, const char* result) {
    auto* spec = new FunctionSpec{name, params, count, impl, returns, {}, {}, result};
    for (size_t i = 0; i < count; ++i) {
        spec->names[i] = intern(params[i].name);
        // release() hands the reference to the spec, whose handles count no references themselves;
        // a default is thus never freed, and calls can borrow it.
        spec->defaults[i] = make_default(params[i].fallback).release();
    }
    return spec;
}

void define(py::module_& module, const char* name, const Param* params, size_t count, Impl impl,
            const char* doc, Returns returns, const char* result) {
    FunctionSpec* spec = make_spec(name, params, count, impl, returns, result);
    py::object function = make_function_object(module, spec, name, name, doc);
    // Replaces an attribute of that name if the module already has one; without overwrite,
    // pybind11 would fail instead.
    module.add_object(name, function, /*overwrite=*/true);
    record_declaration(module, declaration_of(*spec, "def", name));
}

}  // namespace mq
