// Entry points that start-up calls in services not built yet. Each one moves
// to its own service module (content) when that service is built, and its
// stand-in here is deleted.
#pragma once

#include <cstdint>

// Accepts the content profile's five parameters.
void runtime_content_configure(const uint32_t parameters[5]);
