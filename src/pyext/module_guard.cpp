/*
 * Lets the extension be loaded by exactly one module object in one interpreter per process, using
 * multi-phase initialisation. module_init stores the definition and the module-specific
 * initialiser in globals. The interpreter then calls create_module, which asks
 * ModuleGuard::create, and exec_module, which brackets the shared setup and the initialiser
 * between begin_exec and end_exec. The guard keeps its own reference to the module and the owning
 * interpreter's id, with -1 meaning none yet. A failed exec clears both, so a later import can try
 * again.
 */
#include "pyext/module_guard.hpp"

#include <cstdio>

#include "pyext/date_text.hpp"
#include "pyext/function.hpp"
#include "pyext/text.hpp"

namespace pyext {
namespace {

// Compares the interpreter's major.minor with the headers this module was built with.
bool warn_on_version_mismatch(const char* name) noexcept {
    int major = 0, minor = 0;
    // If the version text does not parse, major and minor stay 0 and the mismatch warning is
    // issued.
    std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    // Returns false only when the warning is turned into an exception, for example by a warnings
    // filter set to "error".
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, name, "does not match", major,
                            minor) == 0;
}

}  // namespace

PyObject* ModuleGuard::create(PyObject* module_spec) noexcept {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id_ != -1 && interpreter_id_ != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import in the same interpreter gets the module already made, not a second one.
    if (module_ != nullptr) return Py_NewRef(module_);

    Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    // The process belongs to this interpreter from the moment its module exists.
    interpreter_id_ = current;
    // The guard keeps a reference of its own, and the caller receives the other.
    module_ = module.new_ref();
    return module.release();
}

int ModuleGuard::begin_exec(PyObject* module) noexcept {
    // Returns 0 to skip an exec already completed, 1 to run the initialisation, or -1 with an
    // exception set.
    if (module == module_ && initialised_) return 0;
    // Adopts a module that did not come through create(), and records its interpreter.
    if (module_ == nullptr) {
        module_ = Py_NewRef(module);
        interpreter_id_ = PyInterpreterState_GetID(PyInterpreterState_Get());
    }
    if (module != module_) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     name_);
        return -1;
    }
    if (!warn_on_version_mismatch(name_)) return -1;
    return 1;
}

void ModuleGuard::end_exec(PyObject* module, bool succeeded) noexcept {
    if (succeeded) {
        initialised_ = true;
    } else if (module == module_) {
        // Nothing of a failed load may keep another interpreter (or a later import in
        // this one) out.
        Py_CLEAR(module_);
        interpreter_id_ = -1;
    }
}

namespace {

ModuleGuard* module_guard = nullptr;
ModuleInitialiser module_initialise = nullptr;

PyObject* create_module(PyObject* module_spec, PyModuleDef*) noexcept {
    return module_guard->create(module_spec);
}

int exec_module(PyObject* module) noexcept {
    const int state = module_guard->begin_exec(module);
    if (state <= 0) return state;
    // The steps run in this order and stop at the first failure; the module's own initialiser runs
    // last, after the shared text constants and types are ready.
    const bool succeeded = ConstText::materialize_all() && ready_function_type() &&
                           ready_date_text() && module_initialise(module);
    module_guard->end_exec(module, succeeded);
    return succeeded ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT};

}  // namespace

PyObject* module_init(const char* name, const char* doc, ModuleInitialiser initialise) noexcept {
    // Constructed only on the first call; later calls reuse the same guard.
    static ModuleGuard guard{name};
    module_guard = &guard;
    module_initialise = initialise;
    module_definition.m_name = name;
    module_definition.m_doc = doc;
    module_definition.m_size = 0;
    module_definition.m_slots = module_slots;
    // Hands the definition back to the interpreter, which then drives create_module and
    // exec_module itself.
    return PyModuleDef_Init(&module_definition);
}

}  // namespace pyext
