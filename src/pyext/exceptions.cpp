#include "pyext/exceptions.hpp"

namespace pyext {

#if PY_VERSION_HEX >= 0x030C0000  // 3.12 hands over a raised exception as one object

RaisedException::RaisedException() noexcept : value_(PyErr_GetRaisedException()) {}
void RaisedException::restore() noexcept {
    PyErr_SetRaisedException(value_);
}

#else

// Kept as the triple, unnormalised: setting it aside must not run the exception's
// constructor.
RaisedException::RaisedException() noexcept {
    PyErr_Fetch(&type_, &value_, &traceback_);
}
void RaisedException::restore() noexcept {
    PyErr_Restore(type_, value_, traceback_);
}

#endif

#if PY_VERSION_HEX >= 0x030B0000  // 3.11 tracks the handled exception as one object

HandlingException::HandlingException() noexcept : previous_(PyErr_GetHandledException()) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised = PyErr_GetRaisedException();
#else
    PyObject *type, *raised, *traceback;
    PyErr_Fetch(&type, &raised, &traceback);
    PyErr_NormalizeException(&type, &raised, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(raised, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    PyErr_SetHandledException(raised);
    Py_XDECREF(raised);
}

HandlingException::~HandlingException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

#else

HandlingException::HandlingException() noexcept {
    PyErr_GetExcInfo(&previous_type_, &previous_value_, &previous_traceback_);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyErr_SetExcInfo(type, value, traceback);  // steals all three
}

HandlingException::~HandlingException() {
    PyErr_SetExcInfo(previous_type_, previous_value_, previous_traceback_);
}

#endif

}  // namespace pyext
