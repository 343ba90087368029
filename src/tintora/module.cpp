// The color index module: loading, and the classes Tintora and TintoraV2.
#include "pyext/api.hpp"
#include "pyext/class_body.hpp"
#include "pyext/module_guard.hpp"
#include "tintora/tintora.hpp"

namespace tintora {
namespace {

const pyext::Name kPandas{"pandas"}, kPd{"pd"}, kTintoraV2{"TintoraV2"};

Ref function(const pyext::FunctionSpec& definition, PyObject* globals) {
    return pyext::new_function(definition, globals, kModuleName.get());
}

// class Tintora: __init__, _col_map = {}, name_map (static), get
Ref tintora_class(PyObject* globals) {
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return {};
    PyObject* name = names::tintora_class.get();
    pyext::ClassBody body(name, bases.get(), kModuleName.get(), name);
    // name_map becomes a staticmethod so it is called without self; a failed creation gives an
    // empty Ref that stops the chain below.
    const auto static_name_map = [&] {
        Ref f = function(name_map, globals);
        return f ? pyext::static_method(f.get()) : Ref{};
    };
    // Each define runs only when every earlier step succeeded. _col_map is made empty here, one
    // dict held by the class itself.
    const bool filled = body.prepare() &&
                        body.define("__init__", function(tintora_init, globals)) &&
                        body.define("_col_map", Ref::steal(PyDict_New())) &&
                        body.define("name_map", static_name_map()) &&
                        body.define("get", function(tintora_get, globals));
    return filled ? body.create() : Ref{};
}

// class TintoraV2(Tintora): __init__
Ref tintora_v2_class(PyObject* globals) {
    // The base is read back from the module globals, so Tintora must already be bound when this
    // runs.
    Ref base = pyext::lookup_global(globals, names::tintora_class.get());
    Ref bases = base ? Ref::steal(PyTuple_Pack(1, base.get())) : Ref{};
    if (!bases) return {};
    PyObject* name = kTintoraV2.get();
    pyext::ClassBody body(name, bases.get(), kModuleName.get(), name);
    const bool filled =
        body.prepare() && body.define("__init__", function(tintora_v2_init, globals));
    return filled ? body.create() : Ref{};
}

bool initialise(PyObject* module) noexcept {
    PyObject* globals = PyModule_GetDict(module);
    // The order is needed: pd is bound first, and Tintora before TintoraV2, whose builder looks
    // Tintora up in globals. The first failure ends the chain with its exception set.
    return pyext::bind(globals, kPd.get(), pyext::import_module(kPandas.get(), globals)) &&
           pyext::bind(globals, names::tintora_class.get(), tintora_class(globals)) &&
           pyext::bind(globals, kTintoraV2.get(), tintora_v2_class(globals));
}

}  // namespace
}  // namespace tintora

// The entry point found by the module's name returns the definition whose exec step runs
// initialise under the loading rules of ModuleGuard.
PyMODINIT_FUNC PyInit_tintora() noexcept {
    return pyext::module_init(
        "tintora", "Color index tables of the schema ui_tintora, read through pandas.read_sql.",
        tintora::initialise);
}
