/*
 * Joins the constant pieces of a query and the strs that fill its holes into one new str, in two
 * passes over the same parts. The first pass sums the lengths and finds the widest character, so
 * the result is allocated once at its final size and kind. The second pass copies each part into
 * it.
 */
#include "pyext/query_text.hpp"

#include <algorithm>
#include <cstring>

namespace pyext {

Ref join_query(std::span<const ConstText> pieces, std::span<const uint8_t> value_of_hole,
               std::span<const QueryValue> values) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    const bool measured = each_part(pieces, value_of_hole, values, [&](PyObject* s) {
        // A value that failed has its exception set; before 3.12 a str may still need
        // its canonical form.
        if (s == nullptr) return false;
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) return false;
#endif
        // The check is a subtraction so the running sum can never overflow; a text too long to
        // hold ends as MemoryError.
        if (PyUnicode_GET_LENGTH(s) > PY_SSIZE_T_MAX - length) {
            PyErr_NoMemory();
            return false;
        }
        length += PyUnicode_GET_LENGTH(s);
        max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(s));
        return true;
    });
    if (!measured) return {};
    Ref result = Ref::steal(PyUnicode_New(length, max_char));
    if (!result) return {};
    const int kind = PyUnicode_KIND(result.get());
    char* out = static_cast<char*>(PyUnicode_DATA(result.get()));
    Py_ssize_t at = 0;
    const bool copied = each_part(pieces, value_of_hole, values, [&](PyObject* s) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        // A part of the result's own kind is copied bytewise. A narrower one goes through
        // PyUnicode_CopyCharacters, which widens each character. For example, "abc" at 1 byte per
        // character goes into a 2-byte result that way.
        if (PyUnicode_KIND(s) == kind) {
            std::memcpy(out + at * kind, PyUnicode_DATA(s), static_cast<size_t>(n) * kind);
        } else if (PyUnicode_CopyCharacters(result.get(), at, s, 0, n) < 0) {
            return false;
        }
        at += n;
        return true;
    });
    return copied ? result : Ref{};
}

}  // namespace pyext
