/*
 * Runs the AppContent entries and the module loader in child processes and compares the results as
 * text. Entries are found by raw import name and need a fixed order: configure a profile, load the
 * module, initialize, then query. Profile, load count and initialization belong to the process, so
 * each scenario gets a child of its own. The three tests cover return values, calls that stop the
 * process, and pointers the guest may not use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "child_process.h"
#include "guest_pages.h"
#include "runtime_content.h"

namespace {

using TestSupport::RunInChild;
using TestSupport::RunToExit;

constexpr uint16_t kAppContent = 0xB4;
// The index is the parameter id, so id 0 reads 10 and id 5 is one past the end. The last value has
// its 32 bits set and comes back through the int32_t output as -1.
const uint32_t kProfile[5] = {10, 20, 30, 40, 0xFFFFFFFF};

template <typename Function>
Function* Content(const char* raw_import_name) {
    return reinterpret_cast<Function*>(runtime_content_resolve(raw_import_name));
}

int32_t initialize(const uint8_t* init, uint8_t* boot) {
    return Content<int32_t(const uint8_t*, uint8_t*)>("R9lA82OraNs#c#d")(init, boot);
}
int32_t param_int(uint32_t id, int32_t* out) {
    return Content<int32_t(uint32_t, int32_t*)>("99b82IKXpH4#c#d")(id, out);
}
int32_t addcont_list(uint32_t service, void* list, uint32_t capacity, uint32_t* hits) {
    return Content<int32_t(uint32_t, void*, uint32_t, uint32_t*)>("xnd8BJzAxmk#c#d")(
        service, list, capacity, hits);
}

TEST(ContentTest, ProfileParametersAfterLoadAndInitialize) {
    const std::string out = RunInChild({}, [] {
        runtime_content_configure(kProfile);
        std::string result = std::to_string(runtime_sysmodule_is_loaded(kAppContent) ==
                                            int32_t(0x805A1001));
        result += std::to_string(runtime_sysmodule_load(kAppContent));
        result += std::to_string(runtime_sysmodule_is_loaded(kAppContent)) + " ";
        uint8_t init[32] = {};
        uint8_t boot[40];
        // With this fill, a zero in boot[39] shows that initialize wrote up to the last of the 40
        // bytes.
        std::memset(boot, 0xEE, sizeof boot);
        // A nonzero last byte is enough for a parameter error. The refusal must leave the service
        // uninitialized, or the next call would give 0x80D90003 instead of 0.
        init[31] = 1;
        result += std::to_string(initialize(init, boot) == int32_t(0x80D90002));
        init[31] = 0;
        result += std::to_string(initialize(init, boot));
        result += std::to_string(boot[39]);
        result += std::to_string(initialize(init, boot) == int32_t(0x80D90003)) + " ";
        int32_t value = 0;
        for (uint32_t id : {0u, 4u}) {
            param_int(id, &value);
            result += std::to_string(value) + ",";
        }
        result += std::to_string(param_int(5, &value) == int32_t(0x80D90002));
        uint32_t hits = 7;
        result += " " + std::to_string(addcont_list(0, nullptr, 0, &hits));
        result += std::to_string(hits);
        result += std::to_string(addcont_list(0, nullptr, 4, nullptr) == int32_t(0x80D90002));
        result += " " + std::to_string(runtime_sysmodule_load(0) == int32_t(0x805A1000));
        result += std::to_string(runtime_sysmodule_load(0x80));
        result += std::to_string(runtime_sysmodule_unload(0x80));
        result += std::to_string(runtime_sysmodule_unload(0x80) == int32_t(0x805A1001));
        return result;
    });
    // A 1 from a comparison means the expected error came; other digits are raw results. In
    // "1001", a bad init is refused, a good one gives 0, boot[39] is 0 and a second init is
    // refused. In "001", the list call gives 0, hits goes from 7 to 0, and a null hits pointer is
    // refused.
    EXPECT_EQ(out, "100 1001 10,-1,1 001 1001");
}

// Each body must end its process; the exit code and the complete stderr text are both compared.
TEST(ContentTest, StopsForMissingProfileOrder) {
    const struct {
        const char* what;
        std::function<void()> body;
        int code;
        const char* err;
    } cases[] = {
        {"load without profile", [] { runtime_sysmodule_load(kAppContent); }, 21,
         "STOP: AppContent needs --content-profile\n"},
        {"call before load",
         [] {
             runtime_content_configure(kProfile);
             int32_t value;
             param_int(0, &value);
         },
         21, "STOP: AppContent called before module load\n"},
        {"query before initialize",
         [] {
             runtime_content_configure(kProfile);
             runtime_sysmodule_load(kAppContent);
             int32_t value;
             param_int(0, &value);
         },
         21, "STOP: AppContent query before initialization\n"},
        {"query after unload",
         [] {
             runtime_content_configure(kProfile);
             runtime_sysmodule_load(kAppContent);
             // Loads are counted, here 1, 2, 1, 0, 1. Reaching 0 drops the initialization, and the
             // last load does not bring it back.
             runtime_sysmodule_load(kAppContent);
             uint8_t init[32] = {}, boot[40];
             initialize(init, boot);
             runtime_sysmodule_unload(kAppContent);
             int32_t value;
             param_int(0, &value);  // still loaded once: answers
             runtime_sysmodule_unload(kAppContent);
             runtime_sysmodule_load(kAppContent);
             param_int(0, &value);
         },
         21, "STOP: AppContent query before initialization\n"},
        {"service label",
         [] {
             runtime_content_configure(kProfile);
             runtime_sysmodule_load(kAppContent);
             uint8_t init[32] = {}, boot[40];
             initialize(init, boot);
             uint32_t hits;
             // Apart from the label 3, these are the arguments the first test sees accepted.
             addcont_list(3, nullptr, 0, &hits);
         },
         21, "STOP: nonzero AppContent service label unsupported\n"},
        {"late profile",
         [] {
             runtime_content_configure(kProfile);
             runtime_sysmodule_load(kAppContent);
             // Once the module is loaded the profile is fixed, even against the same values.
             runtime_content_configure(kProfile);
         },
         1, "ERROR: invalid or late content profile\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const auto exit = RunToExit(row.body);
        EXPECT_EQ(exit.code, row.code);
        EXPECT_EQ(exit.err, row.err);
    }
}

TEST(ContentTest, BadGuestPointersAreParameterErrors) {
    const std::string out = RunInChild({}, [] {
        const TestSupport::GuestPages pages;
        runtime_content_configure(kProfile);
        runtime_sysmodule_load(kAppContent);
        uint8_t init[32] = {};
        uint8_t boot[40];
        std::string result;
        // NoAccess() - 16 leaves 16 of the 32 init bytes readable and ReadOnly() - 20 leaves 20 of
        // the 40 boot bytes writable, so a check of the start address alone would miss both.
        for (const auto& [in, returned] :
             {std::pair<const uint8_t*, uint8_t*>{pages.NoAccess(), boot},
              {pages.NoAccess() - 16, boot},
              {init, pages.ReadOnly()},
              {init, pages.ReadOnly() - 20}}) {
            result += std::to_string(initialize(in, returned) == int32_t(0x80D90002));
        }
        // Still 0 after four refusals. The calls below need this initialization, since a query
        // without it stops the process.
        result += std::to_string(initialize(init, boot)) + " ";
        result += std::to_string(param_int(0, pages.ReadOnly<int32_t>()) == int32_t(0x80D90002));
        result += std::to_string(param_int(0, pages.NoAccess<int32_t>()) == int32_t(0x80D90002));
        result +=
            std::to_string(addcont_list(0, nullptr, 0, pages.ReadOnly<uint32_t>()) == int32_t(0x80D90002));
        return result;
    });
    EXPECT_EQ(out, "11110 111");
}

}  // namespace
