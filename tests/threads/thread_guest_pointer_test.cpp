// The thread calls write handles and answers through the game's pointers and
// read its attribute handles, parameters and names. A pointer the host may
// not touch is the bad-address error (EFAULT) with one log line, never a
// host crash, and
// no thread is started for a refused create.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest_entry.h"
#include "guest_pages.h"
#include "runtime_kernel_codes.h"
#include "runtime_thread.h"

namespace {

using TestSupport::GuestPages;
using Entry = void* (*)(void*);

template <typename F>
constexpr GuestCall<F> thread_entry(const char* name) {
    return {runtime_thread_resolve, name};
}

constexpr auto self = thread_entry<GuestThread*()>("aI+OeCz8xrQ#p#J");
// The handle and output parameters under test are typed void* here, so the tables below can pass
// page addresses straight in.
constexpr auto attr_init = thread_entry<int32_t(void*)>("nsYoNRywwNg#p#J");
constexpr auto attr_destroy = thread_entry<int32_t(void*)>("62KCwEMmzcM#p#J");
constexpr auto attr_set_stack = thread_entry<int32_t(void*, uint64_t)>("UTXzJbWhhTE#p#J");
constexpr auto attr_get_stack = thread_entry<int32_t(ThreadAttr**, void*)>("-fA+7ZlGDQs#p#J");
constexpr auto attr_set_param = thread_entry<int32_t(ThreadAttr**, const void*)>("DzES9hQF4f4#p#J");
constexpr auto create =
    thread_entry<int32_t(void*, ThreadAttr**, Entry, void*, const char*)>("6UgtwV+0zb4#p#J");
constexpr auto join = thread_entry<int32_t(GuestThread*, void*)>("onNY9Byn-W8#p#J");
constexpr auto rename = thread_entry<int32_t(GuestThread*, const char*)>("GBUY7ywdULE#p#J");
constexpr auto get_prio = thread_entry<int32_t(GuestThread*, void*)>("1tKyG7RlMJo#p#J");
constexpr auto get_affinity = thread_entry<int32_t(GuestThread*, void*)>("rcrVFJsQWRY#p#J");
constexpr auto set_schedparam =
    thread_entry<int32_t(GuestThread*, int32_t, const void*)>("oIRFTjoILbg#3#D");

void* Finish(void*) {
    return nullptr;
}

// One entry and the call that hands it the pointer under test. The entry text must match the name
// at the start of the log line, because the test searches the error output for it.
struct Row {
    const char* entry;
    std::function<int32_t(void*)> call;
    // A handle the host cannot read names no attribute object.
    int32_t refused = KERNEL_EFAULT;
};

TEST(ThreadGuestPointers, BadPointersAreFaults) {
    // The number is the byte the pages are filled with.
    const GuestPages pages{0x41};
    ThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    GuestThread* thread = nullptr;
    // A real thread for the join row. Its exit value has nowhere to go in those calls, and it must
    // still be joinable at the end of the test.
    ASSERT_EQ(create(&thread, nullptr, Finish, nullptr, "joined"), 0);
    using P = void*;
    // Entries that write through the pointer or take it as a handle to write, so a page that can
    // only be read must be refused as well.
    const std::vector<Row> write_rows = {
        {"scePthreadAttrInit", [](P p) { return attr_init(p); }},
        {"scePthreadAttrDestroy", [](P p) { return attr_destroy(p); }},
        {"scePthreadAttrGet", [&](P p) { return attr_get_stack(&attr, p); }},
        {"scePthreadCreate", [](P p) { return create(p, nullptr, Finish, nullptr, "refused"); }},
        {"scePthreadJoin", [&](P p) { return join(thread, p); }},
        {"scePthreadGetprio", [](P p) { return get_prio(self(), p); }},
        {"scePthreadGetaffinity", [](P p) { return get_affinity(self(), p); }},
    };
    const std::vector<Row> read_rows = {
        {"scePthreadAttr", [](P p) { return attr_set_stack(p, 0x10000); }, KERNEL_EINVAL},
        {"scePthreadAttrSetschedparam", [&](P p) { return attr_set_param(&attr, p); }},
        {"scePthreadSetschedparam", [](P p) { return set_schedparam(self(), 1, p); }},
        {"scePthreadCreate",
         [](P p) {
             // The handle's address is valid, so the name is the only bad pointer in this call.
             GuestThread* refused = nullptr;
             return create(&refused, nullptr, Finish, nullptr, static_cast<const char*>(p));
         }},
        {"scePthreadRename", [](P p) { return rename(self(), static_cast<const char*>(p)); }},
    };
    std::string wrong;
    // Collects mismatches as text instead of asserting, so one run shows every entry and kind of
    // pointer that went wrong.
    const auto check = [&](const Row& row, void* p, const char* kind) {
        if (const int32_t result = row.call(p); result != row.refused) {
            wrong += std::string(row.entry) + " " + kind + ": " + std::to_string(result) + "\n";
        }
    };
    testing::internal::CaptureStderr();
    for (const Row& row : write_rows) {
        check(row, pages.NoAccess(), "no access");
        check(row, pages.ReadOnly(), "read-only");
        // Starts two bytes before the page. A four-byte result would have two bytes on each side
        // of the boundary, so testing only the first address is not enough.
        check(row, pages.ReadOnly() - 2, "straddling");
    }
    // A read-only page is left out here, since reading from it is allowed.
    for (const Row& row : read_rows) {
        check(row, pages.NoAccess(), "no access");
        check(row, pages.NoAccess() - 2, "straddling");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto* rows : {&write_rows, &read_rows}) {
        for (const Row& row : *rows) {
            // Looks for at least one line per entry, whichever of its pointers caused it.
            if (err.find(std::string(row.entry) + ": bad guest pointer") == std::string::npos) {
                wrong += std::string(row.entry) + " logged nothing\n";
            }
        }
    }
    EXPECT_EQ(wrong, "");
    // The refused join left the thread to be joined, and no refused create
    // started one.
    EXPECT_EQ(err.find("guest thread 'refused' created"), std::string::npos);
    // A null result pointer is accepted and means the exit value is not wanted, unlike the
    // unusable pointers above.
    EXPECT_EQ(join(thread, nullptr), 0);
    EXPECT_EQ(attr_destroy(&attr), 0);
}

TEST(ThreadGuestPointers, ANameIsReadOnlyUpToWhatIsKept) {
    // 31 characters then an unreadable page: kept whole, nothing past read.
    const GuestPages pages{'t'};
    // The 31 bytes end exactly where the unreadable page begins, and no terminator follows them.
    // Looking for one in a 32nd byte would touch that page, so the rename has to stop by count.
    const char* name = reinterpret_cast<const char*>(pages.NoAccess()) - 31;
    EXPECT_EQ(rename(self(), name), 0);
    EXPECT_EQ(std::string(runtime_thread_get_name()), std::string(31, 't'));
}

}  // namespace
