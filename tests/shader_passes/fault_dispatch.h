#pragma once

// The process's access-fault path as the runtime's crash handler provides
// it: SIGSEGV goes to the fault dispatcher, and a fault no handler serves
// ends the process as before.

#include <csignal>

#include "core/signals.h"
#include "common/singleton.h"

namespace Shader::Test {

inline void InstallFaultDispatch() {
    struct sigaction action{};
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = [](int, siginfo_t* info, void* context) {
        if (Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
                context, info->si_addr)) {
            return;
        }
        std::signal(SIGSEGV, SIG_DFL);
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace Shader::Test
