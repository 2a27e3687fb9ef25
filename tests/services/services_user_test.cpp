/*
 * Checks the user, system parameter, network and mouse services through their imported names.
 * Calls that depend on environment variables, use up one-time state or end the process run in a
 * child, which hands back a string or an exit code. The remaining calls run directly in the test
 * process and share its counters and error number with other tests there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "services_call.h"

namespace {

using ServicesTest::Service;
using TestSupport::RunInChild;
using TestSupport::RunToExit;

TEST(ServicesUserTest, UserServiceAnswersForUserOneOnly) {
    auto get_name = Service<int32_t(int32_t, char*, uint64_t)>("sceUserServiceGetUserName");
    const std::string out = RunInChild({{"ZOV_USER_NAME", nullptr}}, [&] {
        std::string result;
        // Filled with letters up to its terminator, so a name copied without its own terminator
        // would show trailing x characters.
        char text[16] = "xxxxxxxxxxxxxxx";
        // "Player" needs 7 bytes with its terminator: room for 6 is refused and room for 7 is
        // enough.
        result += std::to_string(get_name(1, text, 6)) + " ";
        result += std::to_string(get_name(1, text, 7)) + " " + text + " ";
        // An unknown user and a null buffer give the same error code.
        result += std::to_string(get_name(2, text, 16)) + " ";
        result += std::to_string(get_name(1, nullptr, 16));
        return result;
    });
    EXPECT_EQ(out, std::to_string(int32_t(0x8096000A)) + " 0 Player " +
                       std::to_string(int32_t(0x80960005)) + " " +
                       std::to_string(int32_t(0x80960005)));

    const std::string named = RunInChild({{"ZOV_USER_NAME", "Ada"}}, [&] {
        char text[8] = {};
        return std::to_string(get_name(1, text, sizeof text)) + " " + text;
    });
    EXPECT_EQ(named, "0 Ada");

    int32_t list[4] = {};
    EXPECT_EQ(Service<int32_t(int32_t*)>("sceUserServiceGetLoginUserIdList")(list), 0);
    EXPECT_EQ(list[0], 1);
    // The list starts as zeros, so the -1 in the last slot shows that unused places are marked and
    // not just left alone.
    EXPECT_EQ(list[3], -1);
    int32_t initial = 0;
    EXPECT_EQ(Service<int32_t(int32_t*)>("sceUserServiceGetInitialUser")(&initial), 0);
    EXPECT_EQ(initial, 1);
}

// The first call reports event 0 for user 1 and the second finds nothing more. Reading the event
// uses it up, so the child gets it and the test process keeps its own.
TEST(ServicesUserTest, LoginEventArrivesOnce) {
    auto get_event = Service<int32_t(int32_t*)>("sceUserServiceGetEvent");
    const std::string out = RunInChild({}, [&] {
        int32_t event[2] = {-1, -1};
        std::string result = std::to_string(get_event(event));
        result += " " + std::to_string(event[0]) + " " + std::to_string(event[1]);
        return result + " " + std::to_string(get_event(event));
    });
    EXPECT_EQ(out, "0 0 1 " + std::to_string(int32_t(0x80960007)));
}

// The local time offset against Python's datetime in the same zone.
std::string PythonOffsetMinutes(const char* zone) {
    // The zone stands in single quotes because names such as <+03>-3 would otherwise be read by
    // the shell as redirections.
    const std::string command =
        std::string("TZ='") + zone +
        "' python3 -c 'import datetime; "
        "print(int(datetime.datetime.now().astimezone().utcoffset().total_seconds() / 60))'";
    std::string result;
    // If the command cannot be run or prints nothing, the result stays empty, and the caller
    // asserts against that.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            result += line;
        }
        pclose(pipe);
    }
    while (!result.empty() && result.back() == '\n') {
        result.pop_back();
    }
    return result;
}

TEST(ServicesUserTest, SystemParametersAndTheirStop) {
    auto param = Service<int32_t(int32_t, int32_t*)>("sceSystemServiceParamGetInt");
    // POSIX zone strings count west of Greenwich as positive, so <+03>-3 is 180 minutes ahead. CET
    // may shift with daylight saving time, which is why the expected value is computed and not
    // written down.
    for (const char* zone : {"<+03>-3", "<-0330>3:30", "CET"}) {
        SCOPED_TRACE(zone);
        const std::string expected = PythonOffsetMinutes(zone);
        ASSERT_FALSE(expected.empty());
        // A child per zone gives the time functions a fresh process with TZ set, and leaves the
        // zone of the test process alone.
        EXPECT_EQ(RunInChild({{"TZ", zone}}, [&] {
                      int32_t value = 0;
                      param(4, &value);
                      return std::to_string(value);
                  }),
                  expected);
    }
    // A fixed zone checks the Python helper itself: 3 hours 30 minutes behind is -(3 * 60 + 30) =
    // -210.
    EXPECT_EQ(PythonOffsetMinutes("<-0330>3:30"), "-210");

    EXPECT_EQ(RunInChild({{"ZOV_LANGUAGE", "12"}}, [&] {
                  // The start values differ from the expected ones, so each result has to be
                  // written by its call: 12, 1 and 0 join to "1210".
                  int32_t language = 0, fixed = 0, zero = -1;
                  param(1, &language);
                  param(1000, &fixed);
                  param(7, &zero);
                  return std::to_string(language) + std::to_string(fixed) + std::to_string(zero);
              }),
              "1210");
    EXPECT_EQ(param(1, nullptr), int32_t(0x80A10003));

    for (int id : {6, 8, -1}) {
        // An unsupported id ends the process, so the exit code and the error text are examined
        // from outside.
        const auto exit = RunToExit([&] {
            int32_t value;
            param(id, &value);
        });
        EXPECT_EQ(exit.code, 21);
        EXPECT_EQ(exit.err, "STOP: unsupported system parameter " + std::to_string(id) + "\n");
    }
}

// Seven calls alternate between socket and connect, and each fails. The report is printed only six
// times in total, so the two functions share one limit. The child starts with its own report
// counter.
TEST(ServicesUserTest, SocketCallsFailWithUnreachableAndReportSixTimes) {
    auto socket = Service<int32_t()>("sceNetSocket");
    auto connect = Service<int32_t()>("sceNetConnect");
    auto errno_location = Service<int32_t*()>("sceNetErrnoLoc");
    const std::string out = RunInChild({}, [&] {
        testing::internal::CaptureStdout();
        std::string codes;
        for (int i = 0; i < 7; i++) {
            codes += std::to_string((i % 2 ? connect : socket)() == int32_t(0x80410133));
        }
        // 51 is 0x33, the low byte of the returned 0x80410133.
        codes += " " + std::to_string(*errno_location());
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = printed.find("DIAG: socket call -> ENETUNREACH\n", at)) !=
                                 std::string::npos;
             at++) {
            // The loop's at++ steps past the start of the last match; without it find would return
            // the same position forever.
            lines++;
        }
        return codes + " " + std::to_string(lines);
    });
    EXPECT_EQ(out, "1111111 51 6");

    auto pton = Service<int32_t(int32_t, const char*, void*)>("sceNetInetPton");
    uint8_t address[4] = {};
    EXPECT_EQ(pton(2, "10.1.2.3", address), 1);
    EXPECT_EQ(address[3], 3);
    // Family 28 is refused, and here the error number is 47, which is not the low byte of the
    // returned code (0x16, or 22).
    EXPECT_EQ(pton(28, "::1", address), int32_t(0x80410116));
    EXPECT_EQ(*errno_location(), 47);
    EXPECT_EQ(Service<uint16_t(uint16_t)>("sceNetHtons")(0x1234), 0x3412);
    EXPECT_EQ(Service<uint32_t(uint32_t)>("sceNetNtohl")(0x12345678u), 0x78563412u);
}

TEST(ServicesUserTest, NetCtlIsDisconnectedAndHttpHandlesComeFromTheSharedCounter) {
    uint8_t nat[16];
    std::memset(nat, 0xEE, sizeof nat);
    EXPECT_EQ(Service<int32_t(void*)>("sceNetCtlGetNatInfo")(nat), 0);
    // The first four bytes belong to the caller and keep their fill. The other twelve are cleared,
    // apart from the 3 at offset 8.
    const uint8_t expected_nat[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(nat, expected_nat, sizeof nat), 0);
    EXPECT_EQ(Service<int32_t(void*)>("sceNetCtlGetNatInfo")(nullptr), int32_t(0x80412107));
    int32_t state = -1;
    EXPECT_EQ(Service<int32_t(int32_t*)>("sceNetCtlGetState")(&state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(Service<int32_t()>("sceNetCtlGetInfo")(), int32_t(0x80412108));

    auto create_epoll = Service<int32_t(int32_t, uint64_t*)>("sceHttpCreateEpoll");
    auto new_id = Service<int32_t()>("sceNetPoolCreate");
    uint64_t first = 0, second = 0;
    ASSERT_EQ(create_epoll(1, &first), 0);
    const int32_t between = new_id();
    ASSERT_EQ(create_epoll(1, &second), 0);
    // An epoll handle is a counter value plus 256, and the pool id comes from the same counter. If
    // the first call draws 10, the handles are 266 and 268 with pool id 11 between them. Only
    // differences are compared, because earlier tests in this process may have drawn ids.
    EXPECT_EQ(first, uint64_t(between) - 1 + 256);
    EXPECT_EQ(second, uint64_t(between) + 1 + 256);
    EXPECT_EQ(create_epoll(1, nullptr), int32_t(0x80431077));
    EXPECT_EQ(Service<int32_t()>("sceHttpSendRequest")(), int32_t(0x80431063));

    uint8_t mouse[40];
    std::memset(mouse, 0xEE, sizeof mouse);
    auto mouse_read = Service<int32_t(int32_t, void*, int32_t)>("sceMouseRead");
    EXPECT_EQ(mouse_read(1, mouse, 4), 1);
    // The last byte of the 40 is cleared, so the single record returned is written to its end.
    EXPECT_EQ(mouse[39], 0);
    EXPECT_EQ(mouse_read(1, mouse, 0), int32_t(0x80DF0001));
}

}  // namespace
