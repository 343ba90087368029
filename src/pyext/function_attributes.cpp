/*
 * Supplies the Python-visible attributes of the function type as one table of getters and setters
 * and one table of plain slots, which the type takes through getset() and members(). The setters
 * keep what call binding relies on: __name__ and __qualname__ stay strings, and __defaults__ is a
 * tuple no longer than the parameter list, or nullptr. __signature__ is rebuilt from the current
 * defaults on each read, so it follows any later assignment to __defaults__.
 */
#include "pyext/function_attributes.hpp"

#include <structmember.h>

#include <cstddef>

#include "pyext/function.hpp"

namespace pyext::function_attributes {
namespace {

Function& as_function(PyObject* obj) {
    return *reinterpret_cast<Function*>(obj);
}

// __name__ and __qualname__ accept only strings, as on Python functions.
int set_text_attribute(PyObject** slot, PyObject* value, const char* attribute) {
    // A null value is a deletion, so `del f.__name__` fails with the same TypeError as assigning a
    // non-string.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    // Py_SETREF stores the new reference before releasing the old one, so code run by that release
    // never sees a freed slot.
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self).name);
}
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text_attribute(&as_function(self).name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self).qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_text_attribute(&as_function(self).qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
    PyObject* defaults = as_function(self).defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    Function& f = as_function(self);
    // Assigning None and deleting both leave no defaults, as on Python functions.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // Without this check, call binding would compute a negative required count: three parameters
    // with four defaults gives required = 3 - 4 = -1.
    if (value != nullptr && PyTuple_GET_SIZE(value) > PyTuple_GET_SIZE(f.parameter_names)) {
        PyErr_SetString(PyExc_ValueError, "__defaults__ has more values than parameters");
        return -1;
    }
    Py_XSETREF(f.defaults, Py_XNewRef(value));
    return 0;
}

// Keyword-only parameters do not exist here, so there are never keyword defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}

// inspect.signature() of the function: its parameters with their current defaults, and
// the keyword catch-all as **kwargs.
PyObject* get_signature(PyObject* self, void*) noexcept {
    const Function& f = as_function(self);
    // Owned for the whole walk: making a Parameter runs Python code that may replace
    // __defaults__.
    const Ref defaults = Ref::borrow(f.defaults);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter_type || !signature_type) return nullptr;
    const Py_ssize_t total = PyTuple_GET_SIZE(f.parameter_names);
    // Defaults belong to the last parameters: with three parameters and a one-item tuple,
    // first_default = 2 and only the third parameter gets one.
    const Py_ssize_t first_default = total - (defaults ? PyTuple_GET_SIZE(defaults.get()) : 0);
    Ref parameters = Ref::steal(PyList_New(0));
    if (!parameters) return nullptr;
    // Without a default, Parameter is given an empty dict, so it uses its own "no default" marker
    // rather than a None default.
    const auto add = [&](PyObject* name, const char* kind, PyObject* default_value) {
        Ref kind_value = Ref::steal(PyObject_GetAttrString(parameter_type.get(), kind));
        if (!kind_value) return false;
        Ref args = Ref::steal(PyTuple_Pack(2, name, kind_value.get()));
        Ref kwargs = Ref::steal(default_value ? Py_BuildValue("{sO}", "default", default_value)
                                              : PyDict_New());
        if (!args || !kwargs) return false;
        Ref parameter = Ref::steal(PyObject_Call(parameter_type.get(), args.get(), kwargs.get()));
        return parameter && PyList_Append(parameters.get(), parameter.get()) == 0;
    };
    for (Py_ssize_t i = 0; i < total; ++i) {
        PyObject* default_value =
            i >= first_default ? PyTuple_GET_ITEM(defaults.get(), i - first_default) : nullptr;
        if (!add(PyTuple_GET_ITEM(f.parameter_names, i), "POSITIONAL_OR_KEYWORD", default_value)) {
            return nullptr;
        }
    }
    // The keyword catch-all always shows as "**kwargs", whatever name the body gives it.
    if (f.definition->var_keywords) {
        Ref name = Ref::steal(PyUnicode_FromString("kwargs"));
        if (!name || !add(name.get(), "VAR_KEYWORD", nullptr)) return nullptr;
    }
    return PyObject_CallOneArg(signature_type.get(), parameters.get());
}

PyGetSetDef getset_table[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr},
};

// T_OBJECT reads a null slot as None, and deleting __module__ or __doc__ stores null; __globals__
// cannot be replaced.
PyMemberDef member_table[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr},
};

}  // namespace

PyGetSetDef* getset() {
    return getset_table;
}

PyMemberDef* members() {
    return member_table;
}

}  // namespace pyext::function_attributes
