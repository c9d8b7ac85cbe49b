// Module-level functions with a declared Python signature.
//
//   static const mq::Param kFetchHtml[] = {
//       {"url", mq::Kind::Text},
//       {"timeout", mq::Kind::Float, mq::real(5.0)},
//       {"ttl", mq::Kind::OptFloat, mq::none()},
//   };
//   static py::object fetch_html(const mq::Call& call) { ... call[0] ... }
//   mq::def<fetch_html>(m, "fetch_html", kFetchHtml, "Fetch a page.", mq::Returns::Text);
//
// Every function is a function object of the library (support/function_object.hpp)
// called through vectorcall, so a call costs what a Python function call costs.
// Arguments are checked against the declared kinds with the library's exact
// error texts; inspect.signature(), __annotations__ and help() show the declared
// defaults and annotations, as for a Python function.
#pragma once

#include "support/python.hpp"

#include <pybind11/detail/common.h>

#include <array>
#include <cstdint>

namespace mq {

enum class Kind : uint8_t {
    Any,       // anything, unchanged
    Text,      // exactly str (None only where the default is None)
    List,      // exactly list (None only where the default is None)
    Dict,      // exactly dict (None only where the default is None)
    Int,       // an int unchanged, any other number converted with int()
    Float,     // any real number as float; other values raise the float conversion's TypeError
    OptFloat,  // None, or any real number as float
    Flag,      // any value, by its truth
};

struct Default {
    enum class Tag : uint8_t { Required, None, Real, Integer, Text, True, False };
    Tag tag = Tag::Required;
    double number = 0.0;
    long long integer = 0;
    const char* text = nullptr;
};

constexpr Default none() { return {Default::Tag::None}; }
constexpr Default real(double value) { return {Default::Tag::Real, value}; }
constexpr Default integer(long long value) { return {Default::Tag::Integer, 0.0, value}; }
constexpr Default text(const char* value) { return {Default::Tag::Text, 0.0, 0, value}; }
constexpr Default yes() { return {Default::Tag::True}; }
constexpr Default no() { return {Default::Tag::False}; }

struct Param {
    const char* name;
    Kind kind = Kind::Any;
    Default fallback = {};
    // The annotation of signatures and type stubs, as Python source evaluated in
    // the defining module's namespace (e.g. "pd.DataFrame"; "'pd.DataFrame'" gives
    // the str). nullptr: the kind's own ("str", "Optional[float]", ...; none for
    // Any). "": no annotation.
    const char* annotation = nullptr;
};

// What a function declares to return; Text and Dict are checked. The result
// annotation of signatures and stubs is the text given to def() (e.g.
// "Optional[pd.DataFrame]"; "" for none), or when none is given the check's
// type ("str", "dict"; "Any" for Any).
enum class Returns : uint8_t { Any, Text, Dict };

constexpr size_t kMaxParams = 10;

struct FunctionSpec;

// The bound, converted arguments of one call.
class Call {
public:
    Call(const FunctionSpec& spec, PyObject* module) : spec_(spec), module_(module) {}

    py::handle operator[](size_t index) const { return values_[index]; }
    double real(size_t index) const { return reals_[index]; }
    bool flag(size_t index) const { return reals_[index] != 0.0; }
    bool is_none(size_t index) const { return values_[index].is_none(); }
    // The calling module, for globals read at call time.
    py::handle module() const { return module_; }
    py::object global(py::handle name) const { return mq::global(module_, name); }

private:
    friend void bind_arguments(Call&, PyObject* const*, Py_ssize_t, PyObject*);
    friend PyObject* invoke_on(const FunctionSpec&, PyObject*, PyObject*);
    const FunctionSpec& spec_;
    py::handle module_;
    std::array<py::object, kMaxParams> values_;
    std::array<double, kMaxParams> reals_{};
};

using Impl = py::object (*)(const Call&);

struct FunctionSpec {
    const char* name;
    const Param* params;
    size_t count;
    Impl impl;
    Returns returns;
    std::array<py::handle, kMaxParams> names;     // interned parameter names
    std::array<py::handle, kMaxParams> defaults;  // default objects (null when required)
    const char* result = nullptr;                 // the declared result annotation, if given
};

// The FunctionSpec of a function or method: parameter names interned, default
// objects made. Kept for the life of the process.
FunctionSpec* make_spec(const char* name, const Param* params, size_t count, Impl impl,
                        Returns returns, const char* result);

// Runs the body of a call from Python: its new reference, or null with the
// Python error set (a C++ exception translated; a thread's forced unwind goes on).
template <class Body>
PyObject* at_python_boundary(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Shared body of every entry point.
PyObject* invoke(const FunctionSpec& spec, PyObject* module, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames);

// invoke() of a function whose one parameter takes anything and has no
// default (a property's getter), given that one argument: nothing to bind.
PyObject* invoke_on(const FunctionSpec& spec, PyObject* module, PyObject* argument);

// Builds the FunctionSpec and the function object; adds it to the module. The
// FunctionSpec is kept for the life of the process. The module records the
// declaration for its type stubs (support/declarations.hpp).
void define(py::module_& module, const char* name, const Param* params, size_t count, Impl impl,
            const char* doc, Returns returns, const char* result = nullptr);

// The error checks of a declared result.
void check_result(Returns returns, py::handle result);

// The argument type error of the library.
[[noreturn]] void raise_argument_type(const char* name, const char* expected, py::handle value);

// The value of an integer parameter: an int unchanged, any other number
// converted with int(); anything else raises the argument type error.
py::object int_argument(const char* name, py::handle value);

template <Impl F, size_t N>
void def(py::module_& module, const char* name, const Param (&params)[N], const char* doc,
         Returns returns = Returns::Any, const char* result = nullptr) {
    static_assert(N <= kMaxParams, "too many parameters");
    define(module, name, params, N, F, doc, returns, result);
}

// A function without parameters.
template <Impl F>
void def(py::module_& module, const char* name, const char* doc,
         Returns returns = Returns::Any, const char* result = nullptr) {
    define(module, name, nullptr, 0, F, doc, returns, result);
}

}  // namespace mq
