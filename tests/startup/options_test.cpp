/*
 * Tests the command-line parser by turning each outcome into text that can be compared in one
 * step. parse() builds an argv from strings, runs the parser and records its return value, its
 * messages and the options that ended up set. One table holds accepted command lines, which must
 * print nothing, and the other holds refused ones, which must return -1 with an exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime_startup.h"
#include "test_files.h"

namespace {

struct Parsed {
    int result;
    std::string options;  // set options, in record order
    std::string printed;
};

// Takes the arguments by value because argv points into the strings' own writable storage, which
// must stay alive while the parser runs and its results are read.
Parsed parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // Ends argv with a null pointer as main() receives it. It is not counted in args.size(), so an
    // empty list gives argc 0 with argv[0] null.
    argv.push_back(nullptr);
    StartupOptions o;
    Parsed parsed;
    parsed.printed = printed_by([&](FILE* err) {
        parsed.result =
            runtime_startup_parse_options(static_cast<int>(args.size()), argv.data(), &o, err);
    });
    // A null value means the option was not given and adds nothing. The text is copied into
    // parsed.options, so the result does not depend on args after the return.
    const auto text = [&](const char* name, const char* value) {
        if (value) {
            parsed.options += std::string(name) + "=" + value + " ";
        }
    };
    // The order is fixed here and not by the command line, so "--stop-before-entry --cpu-only"
    // still yields "cpu-only stop-before-entry ". Each entry ends in a space, which the expected
    // strings must include.
    if (o.cpu_only) parsed.options += "cpu-only ";
    if (o.strict_imports) parsed.options += "strict-imports ";
    if (o.stop_before_entry) parsed.options += "stop-before-entry ";
    text("import-report", o.import_report);
    text("dump-image", o.dump_image);
    text("content-profile", o.content_profile);
    text("app0", o.app0);
    text("user", o.user);
    text("patches", o.patches);
    text("import-aliases", o.import_aliases);
    return parsed;
}

TEST(StartupOptionsTest, AcceptsEveryOption) {
    const struct {
        std::vector<std::string> args;
        const char* options;
    } rows[] = {
        // The boot file alone runs with every default.
        {{"zovrun", "boot.bin"}, ""},
        // The first argument is always the boot file, whatever it looks like.
        {{"zovrun", "--cpu-only"}, ""},
        {{"zovrun", "b", "--stop-before-entry", "--cpu-only", "--strict-imports"},
         "cpu-only strict-imports stop-before-entry "},
        {{"zovrun", "b", "--import-report", "r", "--dump-image", "d", "--content-profile", "c",
          "--app0", "a", "--user", "u", "--patches", "p", "--import-aliases", "i"},
         "import-report=r dump-image=d content-profile=c app0=a user=u patches=p "
         "import-aliases=i "},
        // A later occurrence replaces an earlier one.
        {{"zovrun", "b", "--user", "first", "--user", "second"}, "user=second "},
        // A valued option takes the next argument, even one that looks like an option.
        {{"zovrun", "b", "--app0", "--cpu-only"}, "app0=--cpu-only "},
        // --timeout takes its number and changes nothing.
        {{"zovrun", "b", "--timeout", "30", "--cpu-only"}, "cpu-only "},
    };
    for (const auto& row : rows) {
        const Parsed parsed = parse(row.args);
        EXPECT_EQ(parsed.result, 0) << row.options;
        EXPECT_EQ(parsed.options, row.options);
        EXPECT_EQ(parsed.printed, "");
    }
}

TEST(StartupOptionsTest, RefusesWithTheUsageLineOrTheUnknownArgument) {
    // Starts with a space because the program name goes in front: argv[0] as given, path included,
    // or "zovrun" when there are no arguments at all.
    const std::string usage =
        " boot.bin [--cpu-only] [--strict-imports] [--content-profile file] [--app0 dir] "
        "[--user dir] [--patches file] [--import-aliases file] [--import-report file] "
        "[--dump-image file] [--stop-before-entry] [--timeout seconds]\n";
    const struct {
        std::vector<std::string> args;
        std::string printed;
    } rows[] = {
        {{"/opt/k/zovrun"}, "Usage: /opt/k/zovrun" + usage},
        {{}, "Usage: zovrun" + usage},
        // A valued option in the last position has no value.
        {{"zovrun", "boot.bin", "--app0"}, "Unknown option: --app0\n"},
        {{"zovrun", "boot.bin", "--cpu-only", "--timeout"}, "Unknown option: --timeout\n"},
        {{"zovrun", "boot.bin", "--bogus"}, "Unknown option: --bogus\n"},
        // Names compare exactly.
        {{"zovrun", "boot.bin", "--CPU-ONLY"}, "Unknown option: --CPU-ONLY\n"},
        {{"zovrun", "boot.bin", "--cpu-only", "extra.bin"}, "Unknown option: extra.bin\n"},
    };
    for (const auto& row : rows) {
        const Parsed parsed = parse(row.args);
        // Only the result and the message are compared; options set before the refusal, such as
        // --cpu-only in some rows, are not checked.
        EXPECT_EQ(parsed.result, -1) << row.printed;
        EXPECT_EQ(parsed.printed, row.printed);
    }
}

}  // namespace
