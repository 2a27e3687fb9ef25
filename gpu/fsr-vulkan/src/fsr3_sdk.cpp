/*
 * Picks the SDK table in use; scopes nest, each restoring the pointer it replaced when it ends.
 */
#include "fsr3_sdk.h"

namespace Fsr3Sdk {

namespace {

const Entries* g_active = nullptr;

} // namespace

const Entries& Active() {
    return g_active != nullptr ? *g_active : Substitute();
}

ScopedEntries::ScopedEntries(const Entries& entries) : previous{g_active} {
    g_active = &entries;
}

ScopedEntries::~ScopedEntries() {
    g_active = previous;
}

} // namespace Fsr3Sdk
