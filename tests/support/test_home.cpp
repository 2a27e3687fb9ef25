// Every test program runs with a home folder of its own, so that nothing a
// test runs (the graphics stack keeps its user folder under the data home
// when it finds no other) writes into the real user's home.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct TestHome {
    std::string path;
    pid_t owner = getpid();

    TestHome() {
        char pattern[] = "/tmp/zov_test_home_XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
            setenv("HOME", pattern, 1);
            unsetenv("XDG_DATA_HOME");
        }
    }
    // Forked children that exit normally leave the folder to the parent.
    ~TestHome() {
        if (!path.empty() && getpid() == owner) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

TestHome home;

}  // namespace
