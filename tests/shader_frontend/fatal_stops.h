#pragma once

// Turns the fatal stops into exceptions for the life of the object, so that
// one test process can feed the decoder many inputs that stop it; their log
// lines go to /dev/null meanwhile.

#include <fcntl.h>
#include <unistd.h>

#include "common/assert.h"

namespace Shader::Gcn {

struct FatalStop {};

class ThrowingFatalStops {
public:
    ThrowingFatalStops() : saved_stderr_{dup(STDERR_FILENO)} {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
        SetTestFatalStopHook([] { throw FatalStop{}; });
    }
    ~ThrowingFatalStops() {
        SetTestFatalStopHook(nullptr);
        dup2(saved_stderr_, STDERR_FILENO);
        close(saved_stderr_);
    }
    ThrowingFatalStops(const ThrowingFatalStops&) = delete;
    ThrowingFatalStops& operator=(const ThrowingFatalStops&) = delete;

private:
    int saved_stderr_;
};

} // namespace Shader::Gcn
