#pragma once

// The registration functions of the guest graphics and media libraries: each
// appends its guest-callable entries to the guest symbol table.

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {
// The kernel event-queue entries; their timers run on the kernel service thread.
void RegisterEventQueue(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::Kernel

namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::AvPlayer

namespace Libraries::GnmDriver {
// Also builds the command processor and the presenter, which need the window.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::GnmDriver

namespace Libraries::VideoOut {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::VideoOut
