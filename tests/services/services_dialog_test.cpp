/*
 * Checks the dialog services through calls resolved by symbol name: their status changes, the save
 * dialog's result and printed message, the text the IME puts in the game's buffer, and the UTF-16
 * to UTF-8 conversion. Dialog state lasts as long as the process, so those sequences run in a
 * child and return their findings as a string, which the parent compares or decodes. The
 * conversion is called directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "runtime_services_dialogs.h"
#include "services_call.h"

namespace {

using ServicesTest::Service;
using TestSupport::RunInChild;

constexpr int32_t kNotInitialized = int32_t(0x80B80003);
constexpr int32_t kInitialized = int32_t(0x80B80004);

// One step: a call and the value it must give (a code, or a status).
struct Step {
    const char* symbol;
    int32_t expected;
};

TEST(ServicesDialogTest, DialogStatesFollowTheirCalls) {
    // The steps share one state, so their order matters. Status reads 0 before initialization and
    // after terminate, 1 once initialized or closed, and 3 while open. The error dialog is never
    // initialized here: its close still gives 0 and resets the others, but its terminate is
    // refused. The web browser dialog reads 2 without a call before it.
    const std::vector<Step> steps = {
        {"sceMsgDialogOpen", kNotInitialized},
        {"sceMsgDialogInitialize", 0},
        {"sceMsgDialogInitialize", kInitialized},
        {"sceMsgDialogUpdateStatus", 1},
        {"sceMsgDialogOpen", 0},
        {"sceMsgDialogUpdateStatus", 3},
        {"sceMsgDialogClose", 0},
        {"sceMsgDialogUpdateStatus", 1},
        {"sceMsgDialogOpen", 0},
        // Any dialog's close resets every initialized dialog.
        {"sceErrorDialogClose", 0},
        {"sceMsgDialogUpdateStatus", 1},
        {"sceErrorDialogUpdateStatus", 0},
        {"sceErrorDialogTerminate", kNotInitialized},
        {"sceNpProfileDialogInitialize", 0},
        {"sceNpProfileDialogOpen", 0},
        {"sceNpCommerceDialogInitialize", 0},
        {"sceInvitationDialogInitialize", 0},
        {"sceUsbStorageDialogInitialize", 0},
        {"sceUsbStorageDialogOpen", 0},
        {"sceNpProfileDialogUpdateStatus", 3},
        {"sceInvitationDialogClose", 0},
        {"sceNpProfileDialogUpdateStatus", 1},
        {"sceUsbStorageDialogUpdateStatus", 1},
        {"sceNpCommerceDialogTerminate", 0},
        {"sceNpCommerceDialogUpdateStatus", 0},
        {"sceMsgDialogTerminate", 0},
        {"sceMsgDialogUpdateStatus", 0},
        {"sceMsgDialogInitialize", 0},
        {"sceSaveDataDialogUpdateStatus", 0},
        {"sceSaveDataDialogInitialize", 0},
        {"sceSaveDataDialogInitialize", kInitialized},
        {"sceWebBrowserDialogUpdateStatus", 2},
    };
    const std::string out = RunInChild({}, [&] {
        std::string failures;
        for (std::size_t i = 0; i < steps.size(); i++) {
            const int32_t got = Service<int32_t()>(steps[i].symbol)();
            if (got != steps[i].expected) {
                // The run goes on after a mismatch, so later entries may just follow from the
                // first one. An empty string means that the steps all matched.
                failures += "step " + std::to_string(i) + " " + steps[i].symbol + " gave " +
                            std::to_string(got) + "; ";
            }
        }
        return failures;
    });
    EXPECT_EQ(out, "");
}

// The fields before user_message take 48 + 12 + 20 = 80 bytes, so the four pointers follow without
// padding and the record is 112 bytes, the value given in size.
struct SaveDialogParam {
    uint8_t header[48];
    uint32_t size, mode, display_type;
    uint8_t reserved[20];
    const void* user_message;
    const void* system_message;
    const void* error_code;
    const void* progress_bar;
};

struct UserMessage {
    uint32_t button_type, message_type;
    const char* text;
};

TEST(ServicesDialogTest, SaveDialogProgressRunsUntilClosedAndMessagesAreBounded) {
    auto open = Service<int32_t(const SaveDialogParam*)>("sceSaveDataDialogOpen");
    auto status = Service<int32_t()>("sceSaveDataDialogUpdateStatus");
    const std::string out = RunInChild({}, [&] {
        // A message that is not terminated within its 159 printable bytes.
        std::vector<char> text(400, 'a');
        // The newline must be printed as '?'. The expected text is "aaa?" and 155 more letters,
        // 159 in total, although the buffer holds 400 without a zero.
        text[3] = '\n';
        const UserMessage message{1, 2, text.data()};
        SaveDialogParam param{};
        param.size = 112;
        param.mode = 5;
        param.user_message = &message;
        std::string result = std::to_string(open(&param) == kNotInitialized);
        Service<int32_t()>("sceSaveDataDialogInitialize")();
        // The message is printed by the open that follows, so the capture has to start first.
        testing::internal::CaptureStdout();
        result += std::to_string(open(&param));
        result += std::to_string(status());
        Service<int32_t()>("sceSaveDataDialogClose")();
        result += std::to_string(status());
        uint8_t answer[80];
        std::memset(answer, 0xEE, sizeof answer);
        Service<int32_t(void*)>("sceSaveDataDialogGetResult")(answer);
        uint32_t mode, button;
        std::memcpy(&mode, answer, 4);
        std::memcpy(&button, answer + 8, 4);
        result += " " + std::to_string(mode) + std::to_string(button) + std::to_string(answer[79]);
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string expected_message =
            "  USER_MSG: buttonType=1 msgType=2 msg=\"aaa?" + std::string(155, 'a') + "\"\n";
        return result + " " + std::to_string(printed.find(expected_message) != std::string::npos);
    });
    // "1023": open is refused before initialization, then gives 0, status is 2 while open and 3
    // after close. "510": mode 5 comes back, button is 1, and byte 79 was cleared from its 0xEE
    // fill. The final 1 means the message was found.
    EXPECT_EQ(out, "1023 510 1");
}

// An IME parameter record with its buffer.
struct ImeParam {
    int32_t user;
    uint32_t type;
    uint64_t languages;
    uint32_t enter_label, input_method;
    const void* filter;
    uint32_t option, max_length;
    uint16_t* buffer;
    float x, y;
    uint32_t halign, valign;
    const void* placeholder;
    const void* title;
    int8_t reserved[16];
};
// The size is part of the contract with the service: max_length must sit at byte 36 and buffer at
// byte 40.
static_assert(sizeof(ImeParam) == 96);

// Returns the whole buffer, max_length + 1 units, so callers see the text, its zero and what was
// left untouched. The initial text may have at most max_length units, because its zero is stored
// right after it.
std::u16string RunIme(const TestSupport::EnvChanges& env, std::u16string initial,
                      uint32_t max_length) {
    const std::string out = RunInChild(env, [&] {
        std::vector<uint16_t> buffer(max_length + 1, 0xEEEE);
        std::copy(initial.begin(), initial.end(), buffer.begin());
        buffer[initial.size()] = 0;
        ImeParam param{};
        param.max_length = max_length;
        param.buffer = buffer.data();
        std::string result;
        if (Service<int32_t(const ImeParam*, const void*)>("sceImeDialogInit")(&param, nullptr) !=
                0 ||
            Service<int32_t()>("sceImeDialogGetStatus")() != 2) {
            return std::string("failed");
        }
        for (uint16_t unit : buffer) {
            result += std::to_string(unit) + ",";
        }
        return result;
    });
    std::u16string units;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t comma = out.find(',', at);
        if (comma == std::string::npos) {
            // The child's "failed" has no comma, so it comes back as "(failed)" and matches no
            // expected text. A good run such as "97,98,0," decodes to 'a', 'b' and a zero.
            return u"(" + std::u16string(out.begin(), out.end()) + u")";
        }
        units.push_back(static_cast<char16_t>(std::stoul(out.substr(at, comma - at))));
        at = comma + 1;
    }
    return units;
}

TEST(ServicesDialogTest, ImeAnswersInOrderAndCutsToTheBuffer) {
    const TestSupport::EnvChanges none = {{"ZOV_IME_TEXT", nullptr}, {"ZOV_USER_NAME", nullptr}};
    std::u16string player = u"Player";
    player.push_back(0);
    // Six letters and a zero fill 7 of the 17 units; the other 10 must keep the fill.
    player.resize(17, 0xEEEE);
    EXPECT_EQ(RunIme(none, u"", 16), player);

    // Three single units and a surrogate pair make exactly 5. ZOV_IME_TEXT wins over the user
    // name.
    EXPECT_EQ(RunIme({{"ZOV_IME_TEXT", "ab\xC3\xA9\xF0\x9F\x98\x80"}, {"ZOV_USER_NAME", "x"}},
                     u"", 5),
              std::u16string(u"ab\u00e9\xD83D\xDE00") + char16_t(0));
    // A pair that no longer fits ends the text.
    EXPECT_EQ(RunIme({{"ZOV_IME_TEXT", "ab\xF0\x9F\x98\x80"}}, u"", 3),
              std::u16string(u"ab") + char16_t(0) + char16_t(0xEEEE));
    // Without ZOV_IME_TEXT the user name is the answer, cut after 4 units with its space kept.
    EXPECT_EQ(RunIme({{"ZOV_IME_TEXT", nullptr}, {"ZOV_USER_NAME", "Ada Lovelace"}}, u"", 4),
              std::u16string(u"Ada ") + char16_t(0));
    // Text already in the buffer is kept rather than replaced by "Player".
    EXPECT_EQ(RunIme(none, u"\u65e5\u672c", 2), std::u16string(u"\u65e5\u672c") + char16_t(0));
}

TEST(ServicesDialogTest, Utf16ToUtf8MatchesPythonForValidText) {
    // The last row splits its literals before "a", which is a hex digit and would otherwise join
    // the escape.
    const struct {
        std::u16string in;
        std::string utf8;  // from Python's codecs
    } rows[] = {
        {u"Player", "Player"},
        {u"\u00e9", "\xC3\xA9"},
        {u"\u65e5\u672c", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {u"\xD83D\xDE00" u"a", "\xF0\x9F\x98\x80" "a"},
    };
    for (const auto& row : rows) {
        char out[32];
        runtime_utf16_to_utf8(reinterpret_cast<const uint16_t*>(row.in.c_str()), 64, out,
                              sizeof out);
        EXPECT_EQ(std::string(out), row.utf8);
    }
    // A lone surrogate is encoded on its own; the output keeps 5 bytes of margin.
    const uint16_t lone[] = {0xD800, 'a', 0};
    char out[8];
    runtime_utf16_to_utf8(lone, 8, out, sizeof out);
    EXPECT_EQ(std::string(out), "\xED\xA0\x80" "a");
    const uint16_t many[] = {'a', 'b', 'c', 'd', 'e', 'f', 0};
    // Here 'b' starts at byte 1 with 5 bytes left, but 'c' would start at byte 2 with 4, so the
    // text ends at "ab".
    char small[6];
    runtime_utf16_to_utf8(many, 8, small, sizeof small);
    EXPECT_EQ(std::string(small), "ab");
    // The limit of 3 units ends the text before the zero is reached.
    runtime_utf16_to_utf8(many, 3, out, sizeof out);
    EXPECT_EQ(std::string(out), "abc");
}

}  // namespace
