#include "guest_libraries.h"

// Stand-ins for libraries not built yet: they append nothing, so their
// imports still reach the trap. Each moves to its library when that is built.

namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::AvPlayer
