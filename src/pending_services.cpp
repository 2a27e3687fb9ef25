#include "pending_services.h"

// Stand-ins that do nothing: no service behind them exists yet.

void runtime_content_configure(const uint32_t*) {}
