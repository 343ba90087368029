#include "pyext/text.hpp"

#include <exception>

namespace pyext {
namespace {

ConstText*& registry() {
    static ConstText* head = nullptr;
    return head;
}

}  // namespace

ConstText::ConstText(std::string_view text, bool interned)
    : text_(text), interned_(interned), next_(registry()) {
    registry() = this;
}

bool ConstText::materialize_all() noexcept {
    for (ConstText* c = registry(); c != nullptr; c = c->next_) {
        if (c->object_ != nullptr) continue;
        c->object_ =
            PyUnicode_FromStringAndSize(c->text_.data(), static_cast<Py_ssize_t>(c->text_.size()));
        if (c->object_ == nullptr) return false;
        if (c->interned_) PyUnicode_InternInPlace(&c->object_);
    }
    return true;
}

Ref join(const ConstText& separator, PyObject* items) noexcept {
    return Ref::steal(PyUnicode_Join(separator.get(), items));
}

bool TextParts::grow_and_add(Ref text) noexcept {
    // The list grows with the caller's data; a vector that cannot grow (bad_alloc, or
    // length_error past its maximum size) must end in MemoryError, not unwind into C.
    try {
        if (parts_.empty()) parts_.reserve(expected_);
        parts_.push_back(std::move(text));
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

}  // namespace pyext
