// A stand-in for an entry point that start-up calls: the content profile's
// parameters.
#pragma once

#include <cstdint>

// Accepts the content profile's five parameters.
void runtime_content_configure(const uint32_t parameters[5]);
