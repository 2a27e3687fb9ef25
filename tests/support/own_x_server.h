#pragma once

// An X server (Xvfb) of the test's own for the programs it runs. The suite's
// shared server resets whenever its last client leaves, and a program that
// connects during the reset is refused and opens no window; with many tests
// coming and going in parallel that happens now and then.

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport {

class OwnXServer {
public:
    // Starts the server and waits until it accepts connections; a failure to
    // start is a test failure, and Display() is then empty.
    OwnXServer();
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // ":N", the display the server chose.
    const std::string& Display() const { return display; }

    // Points an environment ("NAME=value" entries) at this server: any DISPLAY
    // or XAUTHORITY entry is replaced; the server asks local clients for no key.
    void SetIn(std::vector<std::string>& env) const;

private:
    pid_t pid = -1;
    std::string display;
};

} // namespace TestSupport
