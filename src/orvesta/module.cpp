// The report module: loading, its namespace, and get_first_dom.
#include <iterator>

#include "orvesta/common.hpp"
#include "pyext/api.hpp"
#include "pyext/module_guard.hpp"

namespace orvesta {
namespace {

// Bound from the host's helper module, in this order.
constexpr const char* kHelperNames[] = {
    "now",          "today",       "_get_interval_date", "get_cast",
    "get_order_by", "get_filters", "format_group_by",
};

// Method and keyword names for get_first_dom's vectorcalls.
const pyext::Name kReplace{"replace"}, kDate{"date"}, kDay{"day"};
const pyext::Name kModuleName{"orvesta"}, kPandas{"pandas"}, kDependencies{"dependencies"};

// now().replace(day=1).date()
PyObject* first_day_of_month(Function& self, PyObject* const*) noexcept {
    // now is looked up in the module globals at each call, so import_helpers must have bound it
    // first.
    Ref now = self.global(names::now.get());
    if (!now) return nullptr;
    Ref current = pyext::call(now.get());
    if (!current) return nullptr;
    // kwnames marks the last argument as the keyword day, and the positional count of 1 makes
    // current the receiver: current.replace(day=1).
    Ref kwnames = Ref::steal(PyTuple_Pack(1, kDay.get()));
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!kwnames || !one) return nullptr;
    PyObject* replace_args[] = {current.get(), one.get()};
    Ref first =
        Ref::steal(PyObject_VectorcallMethod(kReplace.get(), replace_args, 1, kwnames.get()));
    if (!first) return nullptr;
    PyObject* date_args[] = {first.get()};
    // The receiver alone, no keywords: .date() on the first of the month, returned as a new
    // reference.
    return PyObject_VectorcallMethod(kDate.get(), date_args, 1, nullptr);
}

// The interpreter's `from <module> import <name>`: the attribute, else an already
// imported submodule of that name, else ImportError.
Ref import_from(PyObject* module, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    // Any error other than AttributeError is passed on unchanged.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    // The fallback looks up "<package>.<name>" among already imported modules; PyImport_GetModule
    // returns NULL without an error when it is absent.
    if (Ref package = Ref::steal(PyObject_GetAttrString(module, "__name__"));
        package && PyUnicode_Check(package.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (full_name) value = Ref::steal(PyImport_GetModule(full_name.get()));
    }
    if (!value) {
        // Whatever failed in the fallback is cleared, so the caller always sees ImportError naming
        // the attribute.
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    }
    return value;
}

bool import_helpers(PyObject* globals) {
    // PyTuple_SET_ITEM takes over each interned name; if one fails, the partly filled tuple is
    // released along with its empty slots.
    Ref fromlist = Ref::steal(PyTuple_New(std::size(kHelperNames)));
    if (!fromlist) return false;
    for (size_t i = 0; i < std::size(kHelperNames); ++i) {
        PyObject* name = PyUnicode_InternFromString(kHelperNames[i]);
        if (name == nullptr) return false;
        PyTuple_SET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i), name);
    }
    // from .dependencies import now, today, ...
    Ref helpers = pyext::import_module(kDependencies.get(), globals, fromlist.get(), 1);
    if (!helpers) return false;
    for (size_t i = 0; i < std::size(kHelperNames); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i));
        // Each helper is bound into globals under its own name; the first failed lookup or bind
        // stops the loop.
        if (!pyext::bind(globals, name, import_from(helpers.get(), name))) return false;
    }
    return true;
}

Ref alert_providers() {
    // A new list of two provider names; mtd_report reads ALERT_PROVIDERS from the globals at each
    // call.
    return Ref::steal(Py_BuildValue("[ss]", "ethoca", "rdr"));
}

bool define_functions(PyObject* globals, PyObject* module_name) {
    const auto define = [&](const pyext::FunctionSpec& definition) {
        return pyext::define_function(definition, globals, module_name);
    };
    // && stops at the first definition that fails, leaving the later ones undefined.
    return define(affid_report) && define(bin_report) && define(get_first_dom) &&
           define(mtd_report) && define(continuity_report) && define(inactive_report) &&
           define(approval_report);
}

bool initialise(PyObject* module) noexcept {
    PyObject* globals = PyModule_GetDict(module);
    // pandas is bound before the helpers, the provider list and the functions. A failure leaves
    // every later name unbound and returns false to module_init.
    return pyext::bind(globals, names::pd.get(), pyext::import_module(kPandas.get(), globals)) &&
           import_helpers(globals) &&
           pyext::bind(globals, names::alert_providers.get(), alert_providers()) &&
           define_functions(globals, kModuleName.get());
}

}  // namespace

// No parameters, no defaults and no keyword catch-all, unlike the reports.
const pyext::FunctionSpec get_first_dom{
    .name = "get_first_dom",
    .qualname = "get_first_dom",
    .parameters = {},
    .var_keywords = false,
    .body = first_day_of_month,
    .doc = "The first day of the current month, as a date.",
};

}  // namespace orvesta

PyMODINIT_FUNC PyInit_orvesta() noexcept {
    return pyext::module_init(
        "orvesta", "Report queries over the payments warehouse, run through pandas.read_sql.",
        orvesta::initialise);
}
