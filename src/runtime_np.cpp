/*
 * Answers a fixed set of guest imports with one of two host functions: one returns 0, the other an
 * error code, and neither looks at its arguments or does any work. The table pairs each import
 * name with one of them, and runtime_np_resolve hands that table to runtime_lookup to find the
 * address for a name. From then on a guest call lands directly in the chosen function, which
 * raises its own counter and returns. The two counters are the only state that changes, and
 * runtime_np_report prints them.
 */
#include "runtime_np.h"

#include <atomic>
#include <cstdio>

#include "runtime.h"
#include "runtime_export.h"

namespace {

// The constant is above the int32_t range, so the cast wraps it to a negative number, -2141913082.
// A caller that tests for a result below zero therefore sees a failure, while one that compares
// the full 32-bit code still finds 0x80550006.
constexpr int32_t kNpErrSignedOut = int32_t(0x80550006);

// Atomic because guest threads may make these calls at the same time, and a plain increment could
// lose some of them.
std::atomic<uint64_t> np_calls_ok{0};
std::atomic<uint64_t> np_calls_offline{0};

// Declared without parameters although it stands in for calls of many shapes: whatever arguments
// the guest passes are ignored. Nothing is written through the guest's pointers either, so a name
// belongs here only if its caller can do with a plain 0 and no filled-in output.
int32_t np_succeed() {
    // Relaxed order is enough, since no other data is published through the counter; only the
    // total matters.
    np_calls_ok.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Also ignores its arguments and leaves output buffers as they were. The negative result is the
// only sign that nothing was delivered, so a call that hands back a handle, a result or data
// should be paired with this function and not with np_succeed.
int32_t np_signed_out() {
    np_calls_offline.fetch_add(1, std::memory_order_relaxed);
    return kNpErrSignedOut;
}

// The pairing follows what a caller needs next. Creating a request or fetching a dialog result
// fails, so the guest gets no handle or data that it would go on to use, while deletes and
// terminates return 0 so that clean-up code runs through. For example, sceNpTusCreateRequest gives
// the error and sceNpTusDeleteRequest gives 0. Moving a name from one group to the other changes
// which path the guest takes.
const runtime_export exports[] = {
    {"sceGameCustomDataDialogInitialize", runtime_export_address(&np_succeed)},
    {"sceGameCustomDataDialogTerminate", runtime_export_address(&np_succeed)},
    {"sceGameCustomDataDialogUpdateStatus", runtime_export_address(&np_succeed)},
    {"sceNpAuthAbortRequest", runtime_export_address(&np_succeed)},
    {"sceNpBandwidthTestShutdown", runtime_export_address(&np_succeed)},
    {"sceNpCheckCallbackForLib", runtime_export_address(&np_succeed)},
    {"sceNpInGameMessageDeleteHandle", runtime_export_address(&np_succeed)},
    {"sceNpInGameMessageInitialize", runtime_export_address(&np_succeed)},
    {"sceNpInGameMessageTerminate", runtime_export_address(&np_succeed)},
    {"sceNpMatching2RegisterRoomMessageCallback", runtime_export_address(&np_succeed)},
    {"sceNpRegisterStateCallbackForToolkit", runtime_export_address(&np_succeed)},
    {"sceNpSnsFacebookDeleteRequest", runtime_export_address(&np_succeed)},
    {"sceNpSnsFacebookDialogInitialize", runtime_export_address(&np_succeed)},
    {"sceNpSnsFacebookDialogTerminate", runtime_export_address(&np_succeed)},
    {"sceNpSnsFacebookDialogUpdateStatus", runtime_export_address(&np_succeed)},
    {"sceNpTusDeleteMultiSlotData", runtime_export_address(&np_succeed)},
    {"sceNpTusDeleteMultiSlotDataVUser", runtime_export_address(&np_succeed)},
    {"sceNpTusDeleteNpTitleCtx", runtime_export_address(&np_succeed)},
    {"sceNpTusDeleteRequest", runtime_export_address(&np_succeed)},
    {"sceNpUnregisterStateCallbackForToolkit", runtime_export_address(&np_succeed)},
    {"sceNpWebApiDeleteHandle", runtime_export_address(&np_succeed)},
    {"sceNpWebApiDeleteServicePushEventFilter", runtime_export_address(&np_succeed)},
    {"sceNpWebApiRegisterServicePushEventCallback", runtime_export_address(&np_succeed)},
    {"sceNpWebApiUnregisterServicePushEventCallback", runtime_export_address(&np_succeed)},
    {"sceNpWordFilterDeleteRequest", runtime_export_address(&np_succeed)},
    {"sceNpWordFilterDeleteTitleCtx", runtime_export_address(&np_succeed)},
    {"sceSigninDialogClose", runtime_export_address(&np_succeed)},
    {"sceSigninDialogInitialize", runtime_export_address(&np_succeed)},
    {"sceSigninDialogTerminate", runtime_export_address(&np_succeed)},
    {"sceSigninDialogUpdateStatus", runtime_export_address(&np_succeed)},
    {"sceGameCustomDataDialogGetResult", runtime_export_address(&np_signed_out)},
    {"sceGameCustomDataDialogOpen", runtime_export_address(&np_signed_out)},
    {"sceInvitationDialogGetResult", runtime_export_address(&np_signed_out)},
    {"sceNpAuthCreateRequest", runtime_export_address(&np_signed_out)},
    {"sceNpBandwidthTestGetStatus", runtime_export_address(&np_signed_out)},
    {"sceNpBandwidthTestInitStart", runtime_export_address(&np_signed_out)},
    {"sceNpCommerceDialogGetResult", runtime_export_address(&np_signed_out)},
    {"sceNpCommerceHidePsStoreIcon", runtime_export_address(&np_signed_out)},
    {"sceNpCreateRequest", runtime_export_address(&np_signed_out)},
    {"sceNpInGameMessageCreateHandle", runtime_export_address(&np_signed_out)},
    {"sceNpInGameMessagePrepare", runtime_export_address(&np_signed_out)},
    {"sceNpInGameMessageSendData", runtime_export_address(&np_signed_out)},
    {"sceNpLookupCreateRequest", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2GetRoomDataExternalList", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2GetRoomDataInternal", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2GetRoomMemberDataInternal", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2GetUserInfoList", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2SendRoomChatMessage", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2SendRoomMessage", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2SetUserInfo", runtime_export_address(&np_signed_out)},
    {"sceNpMatching2SignalingGetConnectionInfo", runtime_export_address(&np_signed_out)},
    {"sceNpScoreGetFriendsRanking", runtime_export_address(&np_signed_out)},
    {"sceNpScoreGetFriendsRankingAsync", runtime_export_address(&np_signed_out)},
    {"sceNpScoreGetGameDataAsync", runtime_export_address(&np_signed_out)},
    {"sceNpScoreGetRankingByNpId", runtime_export_address(&np_signed_out)},
    {"sceNpScoreGetRankingByNpIdAsync", runtime_export_address(&np_signed_out)},
    {"sceNpScoreGetRankingByRangeAsync", runtime_export_address(&np_signed_out)},
    {"sceNpScorePollAsync", runtime_export_address(&np_signed_out)},
    {"sceNpScoreRecordGameDataAsync", runtime_export_address(&np_signed_out)},
    {"sceNpScoreRecordScoreAsync", runtime_export_address(&np_signed_out)},
    {"sceNpSnsFacebookCreateRequest", runtime_export_address(&np_signed_out)},
    {"sceNpSnsFacebookDialogGetResult", runtime_export_address(&np_signed_out)},
    {"sceNpSnsFacebookDialogOpen", runtime_export_address(&np_signed_out)},
    {"sceNpSnsFacebookGetAccessToken", runtime_export_address(&np_signed_out)},
    {"sceNpTrophyCaptureScreenshot", runtime_export_address(&np_signed_out)},
    {"sceNpTrophyGetGameIcon", runtime_export_address(&np_signed_out)},
    {"sceNpTrophyGetGroupIcon", runtime_export_address(&np_signed_out)},
    {"sceNpTrophyGetGroupInfo", runtime_export_address(&np_signed_out)},
    {"sceNpTrophyGetTrophyIcon", runtime_export_address(&np_signed_out)},
    {"sceNpTssGetData", runtime_export_address(&np_signed_out)},
    {"sceNpTusAddAndGetVariable", runtime_export_address(&np_signed_out)},
    {"sceNpTusAddAndGetVariableVUser", runtime_export_address(&np_signed_out)},
    {"sceNpTusCreateNpTitleCtx", runtime_export_address(&np_signed_out)},
    {"sceNpTusCreateRequest", runtime_export_address(&np_signed_out)},
    {"sceNpTusGetData", runtime_export_address(&np_signed_out)},
    {"sceNpTusGetDataVUser", runtime_export_address(&np_signed_out)},
    {"sceNpTusGetMultiSlotVariable", runtime_export_address(&np_signed_out)},
    {"sceNpTusGetMultiSlotVariableVUser", runtime_export_address(&np_signed_out)},
    {"sceNpTusSetData", runtime_export_address(&np_signed_out)},
    {"sceNpTusSetDataVUser", runtime_export_address(&np_signed_out)},
    {"sceNpTusSetMultiSlotVariable", runtime_export_address(&np_signed_out)},
    {"sceNpTusSetMultiSlotVariableVUser", runtime_export_address(&np_signed_out)},
    {"sceNpWebApiCreateHandle", runtime_export_address(&np_signed_out)},
    {"sceNpWebApiCreateServicePushEventFilter", runtime_export_address(&np_signed_out)},
    {"sceNpWebApiSendRequest2", runtime_export_address(&np_signed_out)},
    {"sceNpWordFilterCreateAsyncRequest", runtime_export_address(&np_signed_out)},
    {"sceNpWordFilterCreateRequest", runtime_export_address(&np_signed_out)},
    {"sceNpWordFilterCreateTitleCtx", runtime_export_address(&np_signed_out)},
    {"sceNpWordFilterPollAsync", runtime_export_address(&np_signed_out)},
    {"sceNpWordFilterSanitizeComment", runtime_export_address(&np_signed_out)},
    {"sceSigninDialogGetResult", runtime_export_address(&np_signed_out)},
    {"sceSigninDialogOpen", runtime_export_address(&np_signed_out)},
};

}  // namespace

// The table is passed whole, so serving another import takes one new row above and no change here.
void* runtime_np_resolve(const char* import_name) {
    return runtime_lookup(exports, import_name);
}

// The totals count calls and not distinct names: one sceNpCreateRequest and two
// sceNpWebApiDeleteHandle calls print succeeded=2, signed-out=1. The two loads are separate, so a
// call made between them can show in one number and not in the other.
void runtime_np_report() {
    std::printf("Runtime: offline NP calls succeeded=%lu, signed-out=%lu\n",
                static_cast<unsigned long>(np_calls_ok.load()),
                static_cast<unsigned long>(np_calls_offline.load()));
}

// Writes the row count through count without a null check, so the caller must pass a valid
// pointer. The division works because exports is a true array here; applied to a pointer it would
// give a wrong count.
const runtime_export* runtime_np_exports(size_t* count) {
    *count = sizeof exports / sizeof exports[0];
    // The table has static storage, so the pointer stays valid for the life of the program and
    // must not be freed.
    return exports;
}
