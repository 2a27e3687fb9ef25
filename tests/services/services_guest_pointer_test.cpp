// The services write their answers through the game's pointers and read its
// parameter records. A pointer the host may not touch (read-only, without
// access, or running off the end of a mapping) gives the entry's argument
// error with one log line, never a host crash; null keeps its meaning.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "child_process.h"
#include "guest_pages.h"
#include "services_call.h"

namespace {

using ServicesTest::Service;
using TestSupport::GuestPages;

// One entry point under test. The symbol labels messages and is searched for in the log; the call
// does its own lookup and fills in the other arguments.
struct Row {
    const char* symbol;
    // The exact result a bad pointer must give. It is 0 for sceNetInetNtop, which returns a
    // pointer and so answers null.
    int32_t refused;
    // Called with each bad pointer; returns the entry's result.
    std::function<int64_t(void*)> call;
};

// The casts make these codes negative. Row::call widens an int32_t result to int64_t with its
// sign, and Check widens the expected code the same way, so 0x80960005 compares equal on both
// sides.
constexpr int32_t kUser = int32_t(0x80960005);
constexpr int32_t kSystem = int32_t(0x80A10003);
constexpr int32_t kNetCtl = int32_t(0x80412107);
constexpr int32_t kNetFault = int32_t(0x8041010E);
constexpr int32_t kHttp = int32_t(0x80431077);
constexpr int32_t kVoice = int32_t(0x8029000B);
constexpr int32_t kMouse = int32_t(0x80DF0001);
constexpr int32_t kDialog = int32_t(0x80B8000A);
constexpr int32_t kIme = int32_t(0x80BC0004);

// The cast behind this cannot verify F, so each row has to spell out the entry's real signature.
template <typename F>
F* S(const char* symbol) {
    return Service<F>(symbol);
}

// Entries that write through the pointer: refused on the read-only page, on
// the page without access, and straddling into the read-only page.
std::vector<Row> WriteRows() {
    using P = void*;
    // The other arguments are chosen so that the pointer decides the result, for example a
    // well-formed address for sceNetInetPton or a length of 64 for the user name. The dialogs are
    // not initialized here, so for their results the pointer check has to come before any
    // complaint about state.
    return {
        {"sceUserServiceGetInitialUser", kUser,
         [](P p) { return S<int32_t(P)>("sceUserServiceGetInitialUser")(p); }},
        {"sceUserServiceGetLoginUserIdList", kUser,
         [](P p) { return S<int32_t(P)>("sceUserServiceGetLoginUserIdList")(p); }},
        {"sceUserServiceGetUserName", kUser,
         [](P p) { return S<int32_t(int32_t, P, uint64_t)>("sceUserServiceGetUserName")(1, p, 64); }},
        {"sceUserServiceGetEvent", kUser,
         [](P p) { return S<int32_t(P)>("sceUserServiceGetEvent")(p); }},
        {"sceUserServiceGetUserColor", kUser,
         [](P p) { return S<int32_t(int32_t, P)>("sceUserServiceGetUserColor")(1, p); }},
        {"sceSystemServiceParamGetInt", kSystem,
         [](P p) { return S<int32_t(int32_t, P)>("sceSystemServiceParamGetInt")(1, p); }},
        {"sceSystemServiceGetStatus", kSystem,
         [](P p) { return S<int32_t(P)>("sceSystemServiceGetStatus")(p); }},
        {"sceNetInetPton", kNetFault,
         [](P p) { return S<int32_t(int32_t, const char*, P)>("sceNetInetPton")(2, "10.0.0.1", p); }},
        {"sceNetInetNtop", 0,
         [](P p) {
             const uint8_t address[4] = {10, 0, 0, 1};
             return reinterpret_cast<int64_t>(S<const char*(int32_t, const void*, P, uint32_t)>(
                 "sceNetInetNtop")(2, address, p, 16));
         }},
        {"sceNetCtlGetState", kNetCtl, [](P p) { return S<int32_t(P)>("sceNetCtlGetState")(p); }},
        {"sceNetCtlGetResult", kNetCtl,
         [](P p) { return S<int32_t(int32_t, P)>("sceNetCtlGetResult")(0, p); }},
        {"sceNetCtlRegisterCallback", kNetCtl,
         [](P p) { return S<int32_t(P, P, P)>("sceNetCtlRegisterCallback")(nullptr, nullptr, p); }},
        {"sceNetCtlGetNatInfo", kNetCtl, [](P p) { return S<int32_t(P)>("sceNetCtlGetNatInfo")(p); }},
        {"sceHttpCreateEpoll", kHttp,
         [](P p) { return S<int32_t(int32_t, P)>("sceHttpCreateEpoll")(0, p); }},
        {"sceVoiceCreatePort", kVoice,
         [](P p) { return S<int32_t(P, P)>("sceVoiceCreatePort")(nullptr, p); }},
        {"sceVoiceGetPortInfo", kVoice,
         [](P p) { return S<int32_t(int32_t, P)>("sceVoiceGetPortInfo")(0, p); }},
        {"sceVoiceReadFromOPort", kVoice,
         [](P p) { return S<int32_t(int32_t, P, P)>("sceVoiceReadFromOPort")(0, nullptr, p); }},
        {"sceMouseRead", kMouse,
         [](P p) { return S<int32_t(int32_t, P, int32_t)>("sceMouseRead")(0, p, 1); }},
        {"sceSaveDataDialogGetResult", kDialog,
         [](P p) { return S<int32_t(P)>("sceSaveDataDialogGetResult")(p); }},
        {"sceNpProfileDialogGetResult", kDialog,
         [](P p) { return S<int32_t(P)>("sceNpProfileDialogGetResult")(p); }},
        {"sceUsbStorageDialogGetResult", kDialog,
         [](P p) { return S<int32_t(P)>("sceUsbStorageDialogGetResult")(p); }},
        {"sceImeDialogGetResult", kIme, [](P p) { return S<int32_t(P)>("sceImeDialogGetResult")(p); }},
        {"sceImeDialogGetPanelSize", kIme,
         [](P p) { return S<int32_t(P)>("sceImeDialogGetPanelSize")(p); }},
    };
}

// The records the dialogs read, laid out as the game passes them.
struct UserMessage {
    uint32_t button_type;
    uint32_t message_type;
    const char* text;
};
// user_message lies at byte 80 and progress_bar at byte 104. The rows below zero the record and
// set just one of these pointers.
struct SaveDialogParam {
    uint8_t header[48];
    uint32_t size;
    uint32_t mode;
    uint32_t display_type;
    uint8_t reserved[20];
    const void* user_message;
    const void* system_message;
    const void* error_code;
    const void* progress_bar;
};
struct ImeParam {
    int32_t user;
    uint32_t type;
    uint64_t languages;
    uint32_t enter_label;
    uint32_t input_method;
    const void* filter;
    uint32_t option;
    uint32_t max_length;
    void* buffer;
    // Stands for the fields after the buffer, which these tests leave zero. It keeps the record at
    // 96 bytes, so a readable record passes the service's check over its full length.
    uint8_t rest[48];
};
// A changed field would shift the pointers the services read, and the rows could then be refused
// for the wrong reason.
static_assert(sizeof(SaveDialogParam) == 112 && sizeof(ImeParam) == 96);

// Entries that read through the pointer: refused without access, and when
// the record runs off the readable page.
std::vector<Row> ReadRows() {
    using P = const void*;
    // The save dialog appears three times because its record leads to further memory: the record
    // itself, the text behind the user message, and the progress bar record are each made bad in
    // turn. No initialize comes first, so these pointers must be checked before the dialog's
    // state; a good record would give 0x80B80003 here.
    return {
        {"sceNetInetPton", kNetFault,
         [](P p) {
             // The output is real memory, so a refusal can come from the source string alone.
             uint8_t out[4];
             return S<int32_t(int32_t, P, void*)>("sceNetInetPton")(2, p, out);
         }},
        {"sceNetInetNtop", 0,
         [](P p) {
             char out[16];
             return reinterpret_cast<int64_t>(
                 S<const char*(int32_t, P, char*, uint32_t)>("sceNetInetNtop")(2, p, out, 16));
         }},
        {"sceSaveDataDialogOpen", kDialog,
         [](P p) { return S<int32_t(P)>("sceSaveDataDialogOpen")(p); }},
        {"sceSaveDataDialogOpen", kDialog,
         [](P p) {
             // The message record is readable and just its text is bad. When straddling, the text
             // has two 0x41 bytes and no zero before the page without access, so looking for its
             // end runs into that page.
             const UserMessage message{0, 0, static_cast<const char*>(p)};
             SaveDialogParam param{};
             param.user_message = &message;
             return S<int32_t(P)>("sceSaveDataDialogOpen")(&param);
         }},
        {"sceSaveDataDialogOpen", kDialog,
         [](P p) {
             SaveDialogParam param{};
             // user_message stays null, so the progress bar is the one bad pointer in this record.
             param.progress_bar = p;
             return S<int32_t(P)>("sceSaveDataDialogOpen")(&param);
         }},
        {"sceImeDialogInit", kIme,
         [](P p) { return S<int32_t(P, P)>("sceImeDialogInit")(p, nullptr); }},
    };
}

// Returns an empty string on a match and otherwise one line, such as "sceMouseRead read-only: 0".
// Callers append the results, so one run reports each mismatch it meets.
std::string Check(const char* symbol, int64_t result, int32_t refused, const char* kind) {
    return result == refused ? ""
                             : std::string(symbol) + " " + kind + ": " + std::to_string(result) + "\n";
}

TEST(ServicesGuestPointers, BadPointersGiveTheEntrysArgumentError) {
    // In a child: the services keep their state (login event, IME) for the
    // process, and a fault before the checks must fail the test, not end it.
    const std::string out = TestSupport::RunInChild({}, [] {
        // The fill byte 0x41 is never zero, so strings in these pages have no end and size fields
        // read as huge numbers.
        const GuestPages pages{0x41};
        std::string wrong;
        // Captured from here on so that the refusals' log lines can be searched after the calls.
        testing::internal::CaptureStderr();
        // The IME must have finished once for its result to be asked.
        uint16_t text[8] = {};
        ImeParam ime{};
        // Seven units and the closing zero exactly fill the 8 units of text.
        ime.max_length = 7;
        ime.buffer = text;
        wrong += Check("sceImeDialogInit", S<int32_t(const void*, const void*)>("sceImeDialogInit")(
                                               &ime, nullptr),
                       0, "good");
        for (const Row& row : WriteRows()) {
            wrong += Check(row.symbol, row.call(pages.ReadOnly()), row.refused, "read-only");
            wrong += Check(row.symbol, row.call(pages.NoAccess()), row.refused, "no access");
            // Two bytes can still be written before the read-only page begins. An answer of 4
            // bytes has its second half refused, which a check of the first byte alone would not
            // notice.
            wrong += Check(row.symbol, row.call(pages.ReadOnly() - 2), row.refused, "straddling");
        }
        // The read-only page is left out here, since reading from it is allowed.
        for (const Row& row : ReadRows()) {
            wrong += Check(row.symbol, row.call(pages.NoAccess()), row.refused, "no access");
            wrong += Check(row.symbol, row.call(pages.NoAccess() - 2), row.refused, "straddling");
        }
        // The IME's buffer must take max_length units and a zero unit.
        ime.buffer = pages.ReadOnly();
        wrong += Check("sceImeDialogInit", S<int32_t(const void*, const void*)>("sceImeDialogInit")(
                                               &ime, nullptr),
                       kIme, "read-only buffer");
        // 8 bytes hold 4 units, while max_length 7 needs 8 units, or 16 bytes. The start is
        // writable, so the check has to cover the whole buffer.
        ime.buffer = pages.ReadOnly() - 8;
        wrong += Check("sceImeDialogInit", S<int32_t(const void*, const void*)>("sceImeDialogInit")(
                                               &ime, nullptr),
                       kIme, "buffer of 4 units");
        const std::string err = testing::internal::GetCapturedStderr();
        // The table is built again just for its symbols. Finding the text once is enough, so this
        // shows that each entry logged a refusal, not that each single call did.
        for (const Row& row : WriteRows()) {
            if (err.find(std::string(row.symbol) + ": bad guest pointer") == std::string::npos) {
                wrong += std::string(row.symbol) + " logged nothing\n";
            }
        }
        // Nothing was taken by the refusals: the login event is still there.
        int32_t event[2] = {-1, -1};
        // The table made three refused calls to this entry. A refusal that used up the event would
        // leave none for this call, and the result would not be 0.
        wrong += Check("sceUserServiceGetEvent", S<int32_t(void*)>("sceUserServiceGetEvent")(event),
                       0, "good");
        return wrong;
    });
    EXPECT_EQ(out, "");
}

constexpr int32_t kTrophy = int32_t(0x80551604);
constexpr int32_t kNp = int32_t(0x80550003);
constexpr int32_t kPlayGo = int32_t(0x80B2000A);

// The trophy, NP and PlayGo entries that write through the pointer.
std::vector<Row> TrophyNpPlayGoWriteRows() {
    using P = void*;
    // Contexts, handles and users are passed as plain 1. Entries with several outputs get the bad
    // pointer in one of them, with null or real memory in the others, so the refusal can be traced
    // to that argument.
    return {
        {"sceNpTrophyCreateContext", kTrophy,
         [](P p) {
             return S<int32_t(P, int32_t, uint32_t, uint64_t)>("sceNpTrophyCreateContext")(p, 1, 0,
                                                                                           0);
         }},
        {"sceNpTrophyCreateHandle", kTrophy,
         [](P p) { return S<int32_t(P)>("sceNpTrophyCreateHandle")(p); }},
        {"sceNpTrophyUnlockTrophy", kTrophy,
         [](P p) {
             return S<int32_t(int32_t, int32_t, int32_t, P)>("sceNpTrophyUnlockTrophy")(1, 1, 5, p);
         }},
        // The records' size fields read 0x4141...: no bytes to clear, but a
        // known trophy's answer goes to bytes 8 to 12.
        {"sceNpTrophyGetTrophyInfo", kTrophy,
         [](P p) {
             return S<int32_t(int32_t, int32_t, int32_t, P, P)>("sceNpTrophyGetTrophyInfo")(
                 1, 1, 5, nullptr, p);
         }},
        {"sceNpTrophyGetTrophyUnlockState", kTrophy,
         [](P p) {
             // This entry has two outputs. Here the flags pointer is the bad one; the next row
             // gives it real flags and makes the last argument bad instead.
             return S<int32_t(int32_t, int32_t, P, P)>("sceNpTrophyGetTrophyUnlockState")(1, 1, p,
                                                                                           nullptr);
         }},
        {"sceNpTrophyGetTrophyUnlockState", kTrophy,
         [](P p) {
             uint64_t flags = 0;
             return S<int32_t(int32_t, int32_t, P, P)>("sceNpTrophyGetTrophyUnlockState")(
                 1, 1, &flags, p);
         }},
        {"sceNpGetState", kNp, [](P p) { return S<int32_t(int32_t, P)>("sceNpGetState")(1, p); }},
        {"sceNpPollAsync", kNp, [](P p) { return S<int32_t(int32_t, P)>("sceNpPollAsync")(1, p); }},
        {"sceNpGetAccountId", kNp,
         [](P p) { return S<int32_t(int32_t, P)>("sceNpGetAccountId")(1, p); }},
        {"scePlayGoOpen", kPlayGo, [](P p) { return S<int32_t(P, P)>("scePlayGoOpen")(p, nullptr); }},
        {"scePlayGoGetChunkId", kPlayGo,
         [](P p) {
             // With a null list and no room for ids, the count is the one thing left to write, and
             // it goes through the bad pointer.
             return S<int32_t(int32_t, P, uint32_t, P)>("scePlayGoGetChunkId")(1, nullptr, 0, p);
         }},
        {"scePlayGoGetLocus", kPlayGo,
         [](P p) {
             // Four ids give at least 4 bytes of answers even at one byte each. From 2 bytes
             // before the read-only page they have to cross into it, where two such answers would
             // still fit in front.
             const uint16_t ids[4] = {0, 0, 0, 0};
             return S<int32_t(int32_t, const void*, uint32_t, P)>("scePlayGoGetLocus")(1, ids, 4, p);
         }},
        {"scePlayGoGetProgress", kPlayGo,
         [](P p) {
             const uint16_t id = 0;
             return S<int32_t(int32_t, const void*, uint32_t, P)>("scePlayGoGetProgress")(1, &id, 1,
                                                                                         p);
         }},
        {"scePlayGoGetToDoList", kPlayGo,
         [](P p) {
             return S<int32_t(int32_t, P, uint32_t, P)>("scePlayGoGetToDoList")(1, nullptr, 0, p);
         }},
        {"scePlayGoGetInstallSpeed", kPlayGo,
         [](P p) { return S<int32_t(int32_t, P)>("scePlayGoGetInstallSpeed")(1, p); }},
        {"scePlayGoGetLanguageMask", kPlayGo,
         [](P p) { return S<int32_t(int32_t, P)>("scePlayGoGetLanguageMask")(1, p); }},
    };
}

TEST(ServicesGuestPointers, TrophyNpAndPlayGoRefuseWhatTheyMayNotTouch) {
    const std::string out = TestSupport::RunInChild({}, [] {
        const GuestPages pages{0x41};
        std::string wrong;
        int32_t handle = 0;
        // One good open comes before the table, because its PlayGo rows pass handle 1. No trophy
        // context or handle is created with success, yet the null calls at the end get 0 for the
        // same ids, so those ids alone do not cause a trophy refusal.
        wrong += Check("scePlayGoOpen", S<int32_t(void*, void*)>("scePlayGoOpen")(&handle, nullptr),
                       0, "good");
        testing::internal::CaptureStderr();
        for (const Row& row : TrophyNpPlayGoWriteRows()) {
            wrong += Check(row.symbol, row.call(pages.ReadOnly()), row.refused, "read-only");
            wrong += Check(row.symbol, row.call(pages.NoAccess()), row.refused, "no access");
            wrong += Check(row.symbol, row.call(pages.ReadOnly() - 2), row.refused, "straddling");
        }
        // PlayGo's chunk list: the chunk ids it writes.
        const auto chunk_ids = S<int32_t(int32_t, void*, uint32_t, uint32_t*)>("scePlayGoGetChunkId");
        // The count pointer is good in both calls that follow, which leaves the id list as the
        // reason for the refusal. This is the reverse of the table's row.
        uint32_t count = 7;
        wrong += Check("scePlayGoGetChunkId", chunk_ids(1, pages.ReadOnly(), 1, &count), kPlayGo,
                       "read-only ids");
        wrong += Check("scePlayGoGetChunkId", chunk_ids(1, pages.NoAccess(), 1, &count), kPlayGo,
                       "ids without access");
        // NP ids compared: 16 readable bytes each.
        const uint8_t id[16] = {};
        const auto compare = S<int32_t(const void*, const void*)>("sceNpCmpNpId");
        wrong += Check("sceNpCmpNpId", compare(id, pages.NoAccess()), kNp, "no access");
        // 8 of the 16 bytes are readable. The bad id is now the first argument, where the call
        // above had it second, so both sides of the comparison are covered.
        wrong += Check("sceNpCmpNpId", compare(pages.NoAccess() - 8, id), kNp, "straddling");
        // A record of 100 bytes whose cleared bytes run into the read-only
        // page, and one whose size field cannot be read.
        uint8_t* record = pages.ReadOnly() - 50;
        const uint64_t size = 100;
        // The record starts 50 bytes before a page, which is not a multiple of 8, so the size is
        // copied in bytewise instead of stored through a uint64_t pointer.
        std::memcpy(record, &size, sizeof size);
        const auto game_info = S<int32_t(int32_t, int32_t, void*, void*)>("sceNpTrophyGetGameInfo");
        const auto trophy_info =
            S<int32_t(int32_t, int32_t, int32_t, void*, void*)>("sceNpTrophyGetTrophyInfo");
        // A valid record of 16 bytes: its own size, then 8 bytes of content with a marker that
        // clearing would wipe out.
        uint64_t small[2] = {16, 0x5555};
        wrong += Check("sceNpTrophyGetGameInfo", game_info(1, 1, record, nullptr), kTrophy,
                       "straddling record");
        // The first record is good and the second is not. Both have to be checked before either is
        // cleared, or the marker in small would be lost although the call is refused.
        wrong += Check("sceNpTrophyGetGameInfo", game_info(1, 1, small, pages.NoAccess()), kTrophy,
                       "record without access");
        // Unlike the table's row for this entry, the size of 100 is usable, so it is the clearing
        // that would reach the read-only page.
        wrong += Check("sceNpTrophyGetTrophyInfo", trophy_info(1, 1, 40, record, nullptr), kTrophy,
                       "straddling record");
        // Nothing was cleared before the refusal.
        if (small[1] != 0x5555 || record[8] != 0x41) {
            // small[1] and record[8] are the first content after the size fields, and both are
            // writable. Clearing that began before the checks were complete would show here even
            // though the call returned the right error.
            wrong += "a refused record was changed\n";
        }
        const std::string err = testing::internal::GetCapturedStderr();
        for (const Row& row : TrophyNpPlayGoWriteRows()) {
            if (err.find(std::string(row.symbol) + ": bad guest pointer") == std::string::npos) {
                wrong += std::string(row.symbol) + " logged nothing\n";
            }
        }
        // Null keeps its meaning where the entry allows it.
        wrong += Check("sceNpGetAccountId", S<int32_t(int32_t, void*)>("sceNpGetAccountId")(1, nullptr),
                       0, "null");
        wrong += Check("sceNpTrophyGetGameInfo", game_info(1, 1, nullptr, nullptr), 0, "null");
        return wrong;
    });
    // The child's findings arrive as text; an empty string means that no check in it failed.
    EXPECT_EQ(out, "");
}

} // namespace
