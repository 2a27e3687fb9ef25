/*
 * Checks how a trace list becomes a bit mask and which lines the trace writer leaves in its file.
 * The output path and the cap come from the environment, so they are set before zov_trace_init,
 * and a second init with null closes the file before the test reads it back.
 */
#include "runtime_trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

TEST(EventTrace, ParsesSubsystemLists) {
    // Matching is case-sensitive, and unknown or empty entries add nothing; "all" gives the six
    // bits of 63.
    const struct {
        const char* text;
        uint32_t mask;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"file,unknown", ZOV_TRACE_FILE},
        {"loader,patch", ZOV_TRACE_LOADER | ZOV_TRACE_PATCH},
        {"gpu,,title,kernel", ZOV_TRACE_GPU | ZOV_TRACE_TITLE | ZOV_TRACE_KERNEL},
        {"all", 63},
        {"File", 0},
        {"kernel,all", 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zov_trace_parse(c.text), c.mask) << (c.text ? c.text : "(null)");
    }
}

TEST(EventTrace, StopsEachSubsystemAtTheCap) {
    char path[] = "/tmp/trace_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("ZOV_TRACE_FILE", path, 1);
    setenv("ZOV_TRACE_CAP", "3", 1);
    zov_trace_init("file,unknown");
    EXPECT_EQ(zov_trace_mask, static_cast<uint32_t>(ZOV_TRACE_FILE));
    // With a cap of 3, events 1 to 3 are written, the fourth yields the cap line and the fifth
    // leaves nothing.
    for (int i = 1; i <= 5; i++) zov_trace_emit(ZOV_TRACE_FILE, "open", "n=%d", i);
    // The mask is the caller's test: an emit always writes.
    zov_trace_emit(ZOV_TRACE_LOADER, "start", "argc=%d", 2);
    zov_trace_emit(ZOV_TRACE_FILE | ZOV_TRACE_LOADER, "both", "x");
    // Neither the two-bit mask above nor 64, the first bit beyond 63, may produce a line.
    zov_trace_emit(64, "beyond", "x");
    zov_trace_init(nullptr);  // closes the file
    unsetenv("ZOV_TRACE_FILE");
    unsetenv("ZOV_TRACE_CAP");
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::regex expected(
        "t=\\d+ sub=file ev=open n=1\n"
        "t=\\d+ sub=file ev=open n=2\n"
        "t=\\d+ sub=file ev=open n=3\n"
        "sub=file ev=cap_reached cap=3\n"
        "t=\\d+ sub=loader ev=start argc=2\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    unlink(path);
}

}  // namespace
