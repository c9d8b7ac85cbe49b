// What a module declares, kept for its type stubs.
//
// Every module built with the support library carries the list
// __mq_declarations__, one record per declaration in definition order:
//
//   ("def", name, params, result)          a function (mq::def) or method
//   ("property", name, result)             a read-only property
//   ("class", name, bases, members)        a class (mq::ClassBuilder); members
//                                          are "def", "property" and "attribute"
//                                          records:
//     ("attribute", name, annotation)      an attribute that the instances have
//   ("import", module, name)               a name bound from another module
//
// params is a tuple of (name, annotation) or (name, annotation, default);
// annotations and results are texts such as "str", "Optional[float]",
// "pd.DataFrame" or "'pd.DataFrame'" (a quoted one is kept as written), None
// where none is declared (an annotation or result given as ""). They are made
// from the same parameter tables that check the arguments and give the
// run-time signatures, so the stubs that src/support/stubgen.py writes from
// them cannot drift from the code.
//
// Where a stub says more about a call's result than the run-time annotation
// (a member annotated pd.DataFrame that gives None when nothing is found, an
// endpoint whose format="json" gives records instead of the frame), the module
// declares the stub's result too, in __mq_stub_results__:
//
//   {name: (parameter, cases)}   name: a function's, or "Class.member"
//
// cases is a tuple of (value, result): the call gives `result` when the
// parameter is the text `value`; the last case, whose value is None, covers
// every other text. parameter is None where one result serves every call. The
// stub writes an @overload per value, and one for a text the checker cannot
// know, which gives any of the results (the pattern of typeshed's open()).
//
// Where a stub says more about a parameter than its run-time annotation (a
// bare dict that is a form of text fields, a parameter declared without one),
// the module declares that in __mq_stub_parameters__:
//
//   {name: {parameter: annotation}}
#pragma once

#include "support/function.hpp"

#include <initializer_list>

namespace mq {

// The annotation text of a parameter, empty when it declares none: its
// Param::annotation when given ("" for none), else the one of its kind.
std::string annotation_of(const Param& param);

// The annotation text of a function's result, empty when it declares none:
// the result text given to def() ("" for none), else the one of its Returns.
std::string result_of(const FunctionSpec& spec);

// (kind, name, params, result) of a function or method; ("property", name,
// result) when kind is "property".
py::tuple declaration_of(const FunctionSpec& spec, const char* kind, const char* name);

// Appends the record to the module's __mq_declarations__.
void record_declaration(py::handle module, py::handle record);

// One case of a stub's result: `result` when the choosing parameter is the
// text `value`; value nullptr: any other value.
struct StubCase {
    const char* value;
    const char* result;
};

// The stub's result of `name` (a function's, or "Class.member"): one for every call...
void declare_stub_result(py::handle module, const char* name, const char* result);

// ...or one per value of `parameter`, the last case (value nullptr) for any other.
void declare_stub_results(py::handle module, const char* name, const char* parameter,
                          std::initializer_list<StubCase> cases);

// The stub's annotations of some parameters of `name` (a function's, or
// "Class.member"): {parameter, annotation} pairs.
struct StubParameter {
    const char* name;
    const char* annotation;
};
void declare_stub_parameters(py::handle module, const char* name, std::initializer_list<StubParameter> parameters);

// The stub's annotation of a module setting whose functions take more than
// the type of its default value (None, any number), in __mq_stub_settings__:
// {name: annotation}.
void declare_stub_setting(py::handle module, const char* name, const char* annotation);

}  // namespace mq
