// Text conversion used by the on-screen keyboard.
#pragma once

#include <cstddef>
#include <cstdint>

// UTF-16 to UTF-8 until a zero unit or `limit` units; a lone surrogate is
// encoded as a 3-byte sequence of its own value. Stops before a character
// when fewer than 5 bytes of `out` remain; `out` is always terminated
// (`size` at least 1).
void runtime_utf16_to_utf8(const uint16_t* in, size_t limit, char* out, size_t size);
