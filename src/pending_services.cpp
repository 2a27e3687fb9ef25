#include "pending_services.h"

// A stand-in that does nothing.

void runtime_content_configure(const uint32_t*) {}
