/*
 * Turns function specs and stub-only hints into plain Python tuples, lists and dicts stored as
 * attributes of the module. declaration_of builds a record from the annotation and result texts,
 * and record_declaration appends it to a list. The declare_stub functions instead fill dicts keyed
 * by name, so declaring the same name again replaces the earlier entry. Each container is created
 * the first time it is needed.
 */
#include "support/declarations.hpp"

namespace mq {

namespace {

// Only a None default widens the type: Kind::Text gives "Optional[str]" with one and "str"
// otherwise.
std::string optional(const Param& param, const char* type) {
    if (param.fallback.tag == Default::Tag::None) return std::string("Optional[") + type + "]";
    return type;
}

// Here an empty text means that nothing is declared; the overload for C strings maps only a null
// pointer to None and keeps "" as a text.
py::object text_or_none(const std::string& text) {
    if (text.empty()) return py::none();
    return to_str(text);
}

py::object text_or_none(const char* text) {
    if (!text) return py::none();
    return to_str(text);
}

// The module's dict attribute `name`, made on first use.
py::dict module_dict(py::handle module, py::handle name) {
    if (PyObject_HasAttr(module.ptr(), name.ptr())) return attr(module, name);
    py::dict results;
    // The module and the caller share this one dict, so entries added through the returned handle
    // are seen in the module.
    if (PyObject_SetAttr(module.ptr(), name.ptr(), results.ptr()) < 0) throw py::error_already_set();
    return results;
}

}  // namespace

// An explicit annotation wins over the kind, even when empty. Int, Float and Flag ignore a None
// default, so such a parameter needs its own annotation to read as optional.
std::string annotation_of(const Param& param) {
    if (param.annotation) return param.annotation;  // "" declares none
    switch (param.kind) {
        case Kind::Text: return optional(param, "str");
        case Kind::List: return optional(param, "list");
        case Kind::Dict: return optional(param, "dict");
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::OptFloat: return "Optional[float]";
        case Kind::Flag: return "bool";
        default: return "";
    }
}

std::string result_of(const FunctionSpec& spec) {
    if (spec.result) return spec.result;  // "" declares none
    switch (spec.returns) {
        case Returns::Text: return "str";
        case Returns::Dict: return "dict";
        // Unlike a parameter of another kind, which stays unannotated, a result of another kind is
        // declared as "Any".
        default: return "Any";
    }
}

py::tuple declaration_of(const FunctionSpec& spec, const char* kind, const char* name) {
    py::object result = text_or_none(result_of(spec));
    // A property's record has no params element, so its result is third rather than fourth.
    if (std::string_view(kind) == "property") return py::make_tuple(kind, name, result);
    py::tuple params(spec.count);
    for (size_t i = 0; i < spec.count; ++i) {
        py::object annotation = text_or_none(annotation_of(spec.params[i]));
        // The tuple's length says whether there is a default: three elements with one, two
        // without. A default of Python's None is a non-null object and is therefore still
        // recorded.
        if (spec.defaults[i])
            params[i] = py::make_tuple(spec.names[i], annotation, spec.defaults[i]);
        else
            params[i] = py::make_tuple(spec.names[i], annotation);
    }
    return py::make_tuple(kind, name, params, result);
}

void record_declaration(py::handle module, py::handle record) {
    py::handle name = MQ_NAME("__mq_declarations__");
    py::object records;
    if (PyObject_HasAttr(module.ptr(), name.ptr())) {
        records = attr(module, name);
    } else {
        records = py::list();
        if (PyObject_SetAttr(module.ptr(), name.ptr(), records.ptr()) < 0) throw py::error_already_set();
    }
    if (PyList_Append(records.ptr(), record.ptr()) < 0) throw py::error_already_set();
}

void declare_stub_result(py::handle module, const char* name, const char* result) {
    // A single case with no parameter and no value: result "int" is stored as (None, ((None,
    // "int"),)).
    declare_stub_results(module, name, nullptr, {{nullptr, result}});
}

void declare_stub_results(py::handle module, const char* name, const char* parameter,
                          std::initializer_list<StubCase> cases) {
    py::tuple entries(cases.size());
    size_t i = 0;
    // The order given is kept, so the caller must put the case with the null value last.
    for (const StubCase& stub_case : cases)
        entries[i++] = py::make_tuple(text_or_none(stub_case.value), to_str(stub_case.result));
    module_dict(module, MQ_NAME("__mq_stub_results__"))[to_str(name)] =
        py::make_tuple(text_or_none(parameter), entries);
}

void declare_stub_parameters(py::handle module, const char* name, std::initializer_list<StubParameter> parameters) {
    py::dict annotations;
    for (const StubParameter& parameter : parameters) annotations[to_str(parameter.name)] = to_str(parameter.annotation);
    module_dict(module, MQ_NAME("__mq_stub_parameters__"))[to_str(name)] = annotations;
}

void declare_stub_setting(py::handle module, const char* name, const char* annotation) {
    module_dict(module, MQ_NAME("__mq_stub_settings__"))[to_str(name)] = to_str(annotation);
}

}  // namespace mq
