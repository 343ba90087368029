// The constant pieces of query texts, made into Python strings once, and the list of
// pieces of a text repeated inside another (query_text.hpp joins them).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "pyext/ref.hpp"

namespace pyext {

// A constant text (or, interned, a name) that exists as a Python string from the
// module's exec step on, so calls never build strings for their fixed pieces.
class ConstText {
  public:
    explicit ConstText(std::string_view text) : ConstText(text, false) {}
    ConstText(const ConstText&) = delete;
    ConstText& operator=(const ConstText&) = delete;

    PyObject* get() const noexcept { return object_; }  // borrowed

    // Creates the Python strings of every constant of this extension module.
    static bool materialize_all() noexcept;

  protected:
    ConstText(std::string_view text, bool interned);

  private:
    std::string_view text_;
    bool interned_;
    PyObject* object_ = nullptr;
    ConstText* next_;
};

// An interned identifier: attribute, global and keyword names.
class Name : public ConstText {
  public:
    explicit Name(std::string_view name) : ConstText(name, true) {}
};

// `separator.join(items)`, with str.join's errors for non-string items.
Ref join(const ConstText& separator, PyObject* items) noexcept;

// The strs of one text in order, for a text whose number of pieces is known only at the
// call. Every add returns false once an error is set (MemoryError when the list cannot
// grow), so a text reads as one `&&` chain that stops at the first failure.
class TextParts {
  public:
    explicit TextParts(size_t expected_pieces) noexcept : expected_(expected_pieces) {}

    bool text(const ConstText& piece) noexcept { return add(Ref::borrow(piece.get())); }
    // A computed str, taken as it is.
    bool add(Ref text) noexcept {
        if (!text) return false;
        if (parts_.size() == parts_.capacity()) return grow_and_add(std::move(text));
        parts_.push_back(std::move(text));  // within capacity: cannot throw
        return true;
    }

    std::span<const Ref> parts() const noexcept { return parts_; }

  private:
    bool grow_and_add(Ref text) noexcept;

    size_t expected_;
    std::vector<Ref> parts_;
};

}  // namespace pyext
