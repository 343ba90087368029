// Holding exceptions aside from C++: the one being raised, and the one being handled.
// The interpreter changed both APIs across the versions we build for (3.11 tracks the
// handled exception as one object, 3.12 the raised one); exceptions.cpp is the one
// place that knows.
#pragma once

#include "pyext/ref.hpp"

namespace pyext {

// Takes the exception being raised out of the thread's state until restore(), so that
// code run meanwhile starts with no exception set and cannot change it.
class RaisedException {
  public:
    RaisedException() noexcept;
    RaisedException(const RaisedException&) = delete;
    RaisedException& operator=(const RaisedException&) = delete;

    // Sets the exception again, as it was taken; call it once.
    void restore() noexcept;

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_, *traceback_;
#endif
    PyObject* value_;
};

// Takes the exception being raised and makes it the one being handled until the end of
// the scope, so that an exception raised meanwhile gets it as __context__, exactly as
// when Python code fails inside `except:`. Restores the earlier handled exception.
class HandlingException {
  public:
    HandlingException() noexcept;
    ~HandlingException();
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

  private:
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* previous_;
#else
    PyObject *previous_type_, *previous_value_, *previous_traceback_;
#endif
};

}  // namespace pyext
