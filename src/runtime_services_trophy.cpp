// Trophies kept in a local file, NP answering "signed out", and PlayGo with
// everything installed.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime_file.h"
#include "runtime_guest_pointer.h"
#include "runtime_services.h"
#include "runtime_services_internal.h"

namespace {

// Valid trophy ids run from 0 to 39. Every trophy's state must fit one bit of the 64-bit unlock
// mask, so this count can't grow past 64 without changing that type, and trophy_row needs a name
// and a grade for each id.
constexpr int kTrophyCount = 40;
constexpr int32_t kTrophyErrArgument = int32_t(0x80551604);
constexpr int32_t kNpErrArgument = int32_t(0x80550003);
constexpr int32_t kNpErrSignedOut = int32_t(0x80550006);
constexpr int32_t kNpErrIdsDiffer = int32_t(0x80550609);
constexpr int32_t kPlayGoErrHandle = int32_t(0x80B20009);
constexpr int32_t kPlayGoErrArgument = int32_t(0x80B2000A);
constexpr int32_t kPlayGoErrCount = int32_t(0x80B2000B);
// Lines of the trophy file longer than this are cut, their rest dropped.
constexpr size_t kTrophyLineLength = 255;

// Fixed facts about one trophy. The member order matters because trophy_row fills the struct by
// position, and grade holds one of the Grade values as a plain int.
struct TrophyRow {
    const char* name;
    int grade;
    bool hidden;
};

// Unscoped on purpose of use: the values convert to int without a cast both in TrophyRow::grade
// and in the grade that runtime_trophy hands out.
enum Grade { Bronze = 1, Silver = 2, Gold = 3, Platinum = 4 };

// Looks up name, grade and hidden flag for an id that must already be within 0 to 39, since
// nothing here checks it. The tests run upwards and the first match wins, so each one covers only
// the ids left over by those above it: id 8 fails the tests for 0, 4 and 6 and becomes a visible
// Silver at "id <= 9". Reordering the tests would change grades.
constexpr TrophyRow trophy_row(int id) {
    constexpr const char* names[kTrophyCount] = {
        "Trophy 0",  "Trophy 1",  "Trophy 2",  "Trophy 3",  "Trophy 4",  "Trophy 5",  "Trophy 6",
        "Trophy 7",  "Trophy 8",  "Trophy 9",  "Trophy 10", "Trophy 11", "Trophy 12", "Trophy 13",
        "Trophy 14", "Trophy 15", "Trophy 16", "Trophy 17", "Trophy 18", "Trophy 19", "Trophy 20",
        "Trophy 21", "Trophy 22", "Trophy 23", "Trophy 24", "Trophy 25", "Trophy 26", "Trophy 27",
        "Trophy 28", "Trophy 29", "Trophy 30", "Trophy 31", "Trophy 32", "Trophy 33", "Trophy 34",
        "Trophy 35", "Trophy 36", "Trophy 37", "Trophy 38", "Trophy 39"};
    const char* name = names[id];
    if (id == 0) return {name, Platinum, false};
    if (id <= 4) return {name, Gold, true};
    if (id <= 6) return {name, Gold, false};
    if (id <= 9) return {name, Silver, false};
    if (id <= 13) return {name, Silver, true};
    if (id <= 28) return {name, Bronze, true};
    if (id <= 31) return {name, Bronze, false};
    if (id <= 33) return {name, Bronze, true};
    if (id == 34) return {name, Gold, false};
    if (id == 35) return {name, Silver, true};
    // What remains here is 36 to 39.
    return {name, Bronze, true};
}

// Guarded by the services lock.
uint64_t trophies_unlocked = 0;
// Unlock time in seconds, by trophy id. A zero doesn't mean locked: a file line without a time
// leaves zero here too, so the bit in trophies_unlocked is what decides.
int64_t trophy_times[kTrophyCount] = {};
bool trophies_loaded = false;

// Bits 1 to 33: every trophy that counts towards the platinum.
constexpr uint64_t kPlatinumRequirement = ((uint64_t{1} << 34) - 1) & ~uint64_t{1};

// Taking the array by reference keeps its size in the type, so sizeof gives 1024 rather than the
// size of a pointer. A longer path is cut to 1023 characters and still terminated.
void trophy_path(char (&path)[1024]) {
    std::snprintf(path, sizeof path, "%s/trophies.txt", runtime_file_user_dir());
}

// Merges one line of the file, "id time name", into the state in memory. The name is ignored. For
// an id that appears twice, the later line's time wins.
void apply_trophy_line(const char* line) {
    int id = -1;
    long long time = 0;
    // One parsed field is enough: a line holding just "5" unlocks trophy 5 with time 0. Blank
    // lines, text and ids such as -1 or 40 are ignored, which also keeps the shift and the array
    // index in range.
    if (std::sscanf(line, "%d %lld", &id, &time) >= 1 && id >= 0 && id < kTrophyCount) {
        trophies_unlocked |= uint64_t{1} << id;
        trophy_times[id] = time;
    }
}

// Reads the trophy file once per process. Called with the lock held.
void trophies_load() {
    if (trophies_loaded) {
        return;
    }
    // Set before the file is opened, so a missing file counts as loaded with nothing unlocked and
    // isn't tried again on later calls.
    trophies_loaded = true;
    char path[1024];
    trophy_path(path);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return;
    }
    // Room for 255 characters, the newline and the terminator, so a line of exactly the permitted
    // length still arrives whole with its newline.
    char line[kTrophyLineLength + 2];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const size_t length = std::strlen(line);
        // No newline at the end means either that the buffer filled up or that this is the file's
        // last line. The end-of-file test tells them apart, so a last line without a newline is
        // accepted as it is.
        if (length > 0 && line[length - 1] != '\n' && !std::feof(file)) {
            // An over-long line: its tail is not a line of its own.
            int c;
            // Without this the next fgets would return the tail, and a tail that begins with a
            // number would unlock a trophy.
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
        }
        apply_trophy_line(line);
    }
    std::fclose(file);
}

// Called with the lock held.
void trophy_award(int id) {
    // Read once, so the time in memory and the time in the file are the same.
    const int64_t now = std::time(nullptr);
    trophies_unlocked |= uint64_t{1} << id;
    trophy_times[id] = now;
    const TrophyRow row = trophy_row(id);
    char path[1024];
    trophy_path(path);
    bool written = false;
    // Append mode keeps the earlier unlocks and creates the file if there is none.
    if (FILE* file = std::fopen(path, "a")) {
        written = std::fprintf(file, "%d %lld %s\n", id, static_cast<long long>(now), row.name) > 0;
        // Buffered output may reach the disk only on closing, so a failed fclose counts as a
        // failed write. It stands left of the && so that the file is closed even when fprintf
        // failed.
        written = std::fclose(file) == 0 && written;
    }
    std::printf("Runtime: trophy %d unlocked: %s\n", id, row.name);
    if (!written) {
        std::printf("Runtime: trophy %d could not be written to %s; kept in memory only\n", id,
                    path);
    }
}

// Shared answer for the many NP calls that need an account. It takes no parameters, so whatever
// output pointers the game passes are left unwritten.
int32_t signed_out() {
    return kNpErrSignedOut;
}

// Stores a fresh id through a required pointer. The pointer is checked first, so a rejected call
// draws no id.
int32_t trophy_new_id(const char* entry, int32_t* out) {
    if (out == nullptr || !runtime_guest_check_out(entry, out)) {
        return kTrophyErrArgument;
    }
    *out = services_new_id();
    return 0;
}

int32_t trophy_create(int32_t* handle) {
    return trophy_new_id("sceNpTrophyCreateHandle", handle);
}

int32_t trophy_create_context(int32_t* context, int32_t, uint32_t, uint64_t) {
    return trophy_new_id("sceNpTrophyCreateContext", context);
}

// Unlocks one trophy and, when that completes the required set, trophy 0 as well. The platinum
// output is optional: it receives -1, and then 0, the platinum's own id, only if this call awarded
// it as a follow-up. A request for trophy 0 itself awards it directly and leaves -1.
int32_t trophy_unlock(int32_t, int32_t, int32_t id, int32_t* platinum) {
    if (platinum != nullptr) {
        // Checked before anything changes, so a bad pointer can't leave a trophy unlocked behind
        // an error result.
        if (!runtime_guest_check_out("sceNpTrophyUnlockTrophy", platinum)) {
            return kTrophyErrArgument;
        }
        *platinum = -1;
    }
    // An unknown id is logged but still reported as success, and it must return here because the
    // shifts below need a valid bit number.
    if (id < 0 || id >= kTrophyCount) {
        std::printf("Runtime: unknown trophy %d\n", id);
        return 0;
    }
    HostLocked held(&services_lock);
    // The saved unlocks must be in the mask before the test below; otherwise a trophy from an
    // earlier run would be awarded again with a new time.
    trophies_load();
    // Already unlocked: success, with the original time kept and no second line in the file.
    if ((trophies_unlocked >> id) & 1) {
        return 0;
    }
    trophy_award(id);
    // Tested after the award so that the new bit counts. With 1 to 32 unlocked, unlocking 33 fills
    // the mask and awards trophy 0; ids 34 to 39 aren't part of it. The bit 0 test stops a second
    // platinum award.
    if ((trophies_unlocked & kPlatinumRequirement) == kPlatinumRequirement &&
        (trophies_unlocked & 1) == 0) {
        trophy_award(0);
        if (platinum != nullptr) {
            *platinum = 0;
        }
    }
    return 0;
}

// A record that begins with its own u64 size: the bytes after the size
// field are cleared when the size is plausible.
bool plausible_record_size(uint64_t size) {
    // Nine is the smallest size with a byte after the 8-byte field, so size - 8 in
    // clear_sized_record is at least 1 and can't wrap around. The upper limit keeps a garbage size
    // from clearing a huge range.
    return size >= 9 && size <= 4095;
}

// The trophy record's answer (id and unlock byte) ends at byte 13 and is
// written into records of at least 16 bytes.
constexpr uint64_t kTrophyAnswerEnd = 13;
constexpr uint64_t kTrophyAnswerRecord = 16;

// Whether a record is null, or its size field is readable and every byte the
// entry writes (the cleared bytes; `answer_end` bytes of a record large
// enough for an answer) is writable.
bool sized_record_usable(const char* entry, void* record, uint64_t answer_end = 0) {
    if (record == nullptr) {
        return true;
    }
    if (!runtime_guest_check(entry, record, sizeof(uint64_t), GuestAccess::Read)) {
        return false;
    }
    uint64_t size;
    // Copied with memcpy because the game's pointer need not be aligned for a 64-bit read.
    std::memcpy(&size, record, sizeof size);
    // With an answer_end of 13, a size of 16 checks 16 bytes. A size of 5000 is not plausible and
    // clears nothing, but it has room for the answer, so 13 bytes are checked. A size of 4 gives
    // 0.
    uint64_t written = plausible_record_size(size) ? size : 0;
    if (size >= kTrophyAnswerRecord) {
        written = std::max(written, answer_end);
    }
    return runtime_guest_check(entry, record, written, GuestAccess::Write);
}

// Expects a record that sized_record_usable has accepted. The size field itself is kept, which
// lets trophy_info read it again afterwards.
void clear_sized_record(void* record) {
    if (record == nullptr) {
        return;
    }
    uint64_t size;
    std::memcpy(&size, record, sizeof size);
    if (plausible_record_size(size)) {
        std::memset(static_cast<uint8_t*>(record) + 8, 0, size - 8);
    }
}

// Answers with zeroed records and no real counts. Both records are checked before either is
// cleared, so an error leaves both untouched.
int32_t trophy_game_info(int32_t, int32_t, void* details, void* data) {
    if (!sized_record_usable("sceNpTrophyGetGameInfo", details) ||
        !sized_record_usable("sceNpTrophyGetGameInfo", data)) {
        return kTrophyErrArgument;
    }
    clear_sized_record(details);
    clear_sized_record(data);
    return 0;
}

// Clears both records, then writes the id and unlock state into data if the id is known and the
// record is large enough. An unknown id still succeeds, with cleared records only. The details
// record never gets more than zeros.
int32_t trophy_info(int32_t, int32_t, int32_t id, void* details, void* data) {
    const bool answers = id >= 0 && id < kTrophyCount;
    // The extra answer bytes are demanded only when an answer may be written, matching the early
    // returns below.
    if (!sized_record_usable("sceNpTrophyGetTrophyInfo", details) ||
        !sized_record_usable("sceNpTrophyGetTrophyInfo", data, answers ? kTrophyAnswerEnd : 0)) {
        return kTrophyErrArgument;
    }
    clear_sized_record(details);
    clear_sized_record(data);
    if (data == nullptr || !answers) {
        return 0;
    }
    uint64_t size;
    std::memcpy(&size, data, sizeof size);
    if (size < kTrophyAnswerRecord) {
        return 0;
    }
    bool unlocked;
    {
        // The lock covers just the look at the shared mask; the game's memory is written after it
        // is released.
        HostLocked held(&services_lock);
        trophies_load();
        unlocked = (trophies_unlocked >> id) & 1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    // Must follow the clearing, which would wipe it. The id fills bytes 8 to 11 and the unlock
    // flag is byte 12, which gives the end at 13 used for the check.
    std::memcpy(bytes + 8, &id, sizeof id);
    bytes[12] = unlocked ? 1 : 0;
    return 0;
}

// Reports the whole mask, with bit n standing for trophy n, and the total number of trophies, 40,
// not the number unlocked. Either pointer may be null, and both are checked before either is
// written.
int32_t trophy_unlock_state(int32_t, int32_t, uint64_t* flags, uint32_t* count) {
    if ((flags != nullptr && !runtime_guest_check_out("sceNpTrophyGetTrophyUnlockState", flags)) ||
        (count != nullptr && !runtime_guest_check_out("sceNpTrophyGetTrophyUnlockState", count))) {
        return kTrophyErrArgument;
    }
    HostLocked held(&services_lock);
    trophies_load();
    if (flags != nullptr) {
        *flags = trophies_unlocked;
    }
    if (count != nullptr) {
        *count = kTrophyCount;
    }
    return 0;
}

// The state pointer is required here, unlike in np_poll_async and np_account_id, where null is
// accepted and succeeds.
int32_t np_state(int32_t, int32_t* state) {
    if (state == nullptr || !runtime_guest_check_out("sceNpGetState", state)) {
        return kNpErrArgument;
    }
    *state = 1;
    return 0;
}

// The poll itself succeeds and the signed-out error is delivered as the request's result, so a
// game that waits on a request sees it finish at once. Three poll entries share this function.
int32_t np_poll_async(int32_t, int32_t* result) {
    if (result == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_out("sceNpPollAsync", result)) {
        return kNpErrArgument;
    }
    *result = kNpErrSignedOut;
    return 0;
}

// Compares all 16 bytes, including any that follow a terminator within them. It serves both the NP
// id and the online id entries, so a failed pointer check names sceNpCmpNpId for either.
int32_t np_compare_ids(const void* a, const void* b) {
    constexpr uint64_t kIdBytes = 16;
    if (a == nullptr || b == nullptr ||
        !runtime_guest_check("sceNpCmpNpId", a, kIdBytes, GuestAccess::Read) ||
        !runtime_guest_check("sceNpCmpNpId", b, kIdBytes, GuestAccess::Read)) {
        return kNpErrArgument;
    }
    return std::memcmp(a, b, kIdBytes) == 0 ? 0 : kNpErrIdsDiffer;
}

// Gives the same fixed number on every call, so anything the game keys on the account id stays the
// same between runs.
int32_t np_account_id(int32_t, uint64_t* id) {
    if (id == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_out("sceNpGetAccountId", id)) {
        return kNpErrArgument;
    }
    *id = 0x12345678;
    return 0;
}

// Stays 1 unless playgo_initialize reads another count. It is filled from 16 bits, so it lies
// between 0 and 65535 and the conversions to uint32_t below lose nothing.
int playgo_chunks = 1;
// Zero until playgo_open runs, then equal to the handle that it gives out; playgo_chunk_ids
// compares against it.
int32_t playgo_open_flag = 0;

// Takes the chunk count from the game's own chunk file. A file that is absent or shorter than 12
// bytes isn't an error: the count falls back to 1, which is set first so that a repeated call
// doesn't keep an older value.
int32_t playgo_initialize(const void*) {
    playgo_chunks = 1;
    const int64_t fd = runtime_file_open("/app0/sce_sys/playgo-chunk.dat", 0, 0);
    if (fd >= 0) {
        uint8_t header[12];
        if (runtime_file_read(static_cast<int>(fd), header, sizeof header) == sizeof header) {
            uint16_t chunks;
            // The count is the 16-bit value in bytes 10 and 11, read in host byte order: on a
            // little-endian host, bytes 05 00 give 5.
            std::memcpy(&chunks, header + 10, sizeof chunks);
            playgo_chunks = chunks;
        }
        runtime_file_close(static_cast<int>(fd));
    }
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n", playgo_chunks);
    return 0;
}

// Each open gives out the same handle, 1, so the flag and the value stored in the handle must stay
// equal.
int32_t playgo_open(int32_t* handle, const void*) {
    if (handle == nullptr || !runtime_guest_check_out("scePlayGoOpen", handle)) {
        return kPlayGoErrArgument;
    }
    playgo_open_flag = 1;
    *handle = 1;
    std::printf("Runtime: scePlayGoOpen -> handle=1\n");
    return 0;
}

// Lists chunk ids, or with null ids reports how many there are. With 5 chunks, null ids gives 5,
// while a buffer for 2 gets ids 0 and 1 and an output of 2.
int32_t playgo_chunk_ids(int32_t handle, uint16_t* ids, uint32_t count, uint32_t* out) {
    // Zero is refused separately because the flag is also zero before the first open and would
    // otherwise match.
    if (handle == 0 || handle != playgo_open_flag) {
        return kPlayGoErrHandle;
    }
    if (out == nullptr) {
        return kPlayGoErrArgument;
    }
    if (ids != nullptr && count == 0) {
        return kPlayGoErrCount;
    }
    // The smaller of buffer size and chunk count. Only this many entries are checked and written,
    // so a count larger than needed doesn't fail.
    const uint32_t n = count < uint32_t(playgo_chunks) ? count : uint32_t(playgo_chunks);
    if (!runtime_guest_check_out("scePlayGoGetChunkId", out) ||
        (ids != nullptr && !runtime_guest_check_out("scePlayGoGetChunkId", ids, n))) {
        return kPlayGoErrArgument;
    }
    if (ids == nullptr) {
        *out = static_cast<uint32_t>(playgo_chunks);
        return 0;
    }
    for (uint32_t i = 0; i < n; i++) {
        ids[i] = static_cast<uint16_t>(i);
    }
    *out = n;
    return 0;
}

// Gives the same answer, one byte per requested chunk, for whatever ids are passed: ids must not
// be null, but its contents are never read, so unknown chunk ids are not rejected.
int32_t playgo_locus(int32_t, const uint16_t* ids, uint32_t count, uint8_t* loci) {
    if (ids == nullptr || loci == nullptr) {
        return kPlayGoErrArgument;
    }
    if (count == 0) {
        return kPlayGoErrCount;
    }
    if (!runtime_guest_check_out("scePlayGoGetLocus", loci, count)) {
        return kPlayGoErrArgument;
    }
    std::memset(loci, 3, count);
    return 0;
}

// Layout written straight into the game's memory, so the order and width of the two fields must
// stay as they are.
struct PlayGoProgress {
    uint64_t progress;
    uint64_t total;
};

// Progress equals total, so a game that divides one by the other gets 100 percent. The handle and
// the chunk list are ignored.
int32_t playgo_progress(int32_t, const uint16_t*, uint32_t, PlayGoProgress* progress) {
    constexpr uint64_t kComplete = 1'000'000'000;
    if (progress == nullptr || !runtime_guest_check_store("scePlayGoGetProgress", progress,
                                                          sizeof *progress, kComplete)) {
        return kPlayGoErrArgument;
    }
    *progress = {kComplete, kComplete};
    return 0;
}

// Writes value through an out pointer the game may leave null.
template <typename T>
int32_t playgo_answer(const char* entry, T* out, T value) {
    if (out == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_out(entry, out)) {
        return kPlayGoErrArgument;
    }
    *out = value;
    return 0;
}

// Reports zero entries and leaves the list buffer untouched.
int32_t playgo_todo_list(int32_t, void*, uint32_t, uint32_t* out_count) {
    // T is deduced from both the pointer and the value, so the suffix is needed: a plain 0 would
    // be an int and conflict with uint32_t.
    return playgo_answer("scePlayGoGetToDoList", out_count, 0u);
}

int32_t playgo_install_speed(int32_t, int32_t* speed) {
    return playgo_answer("scePlayGoGetInstallSpeed", speed, 1);
}

int32_t playgo_language_mask(int32_t, uint64_t* mask) {
    // The type is spelled out because the literal is a 32-bit unsigned value and deduction would
    // conflict with the uint64_t pointer. The low 32 bits are set and the upper 32 stay zero.
    return playgo_answer<uint64_t>("scePlayGoGetLanguageMask", mask, 0xFFFFFFFF);
}

int32_t playgo_close(int32_t handle) {
    std::printf("Runtime: scePlayGoClose(handle=%d)\n", handle);
    return 0;
}

int32_t playgo_terminate() {
    std::printf("Runtime: scePlayGoTerminate\n");
    return 0;
}

// Pairs an export name with a function's address. The functions have different signatures, and
// runtime_export_address brings them to the one type the table stores.
#define ROW(name, function) {name, runtime_export_address(&function)}

// Maps each export name to its answer. Besides the functions above, rows share three stock
// answers: signed_out, services_ok, and services_new_id for calls that hand out an id. An entry
// that should write an output needs a function of its own.
const runtime_export trophy_np_playgo_rows[] = {
    ROW("sceNpTrophyCreateContext", trophy_create_context),
    ROW("sceNpTrophyCreateHandle", trophy_create),
    ROW("sceNpTrophyRegisterContext", services_ok),
    ROW("sceNpTrophyDestroyContext", services_ok),
    ROW("sceNpTrophyAbortHandle", services_ok),
    ROW("sceNpTrophyDestroyHandle", services_ok),
    ROW("sceNpTrophyUnlockTrophy", trophy_unlock),
    ROW("sceNpTrophyGetGameInfo", trophy_game_info),
    ROW("sceNpTrophyGetTrophyInfo", trophy_info),
    ROW("sceNpTrophyGetTrophyUnlockState", trophy_unlock_state),
    ROW("sceNpGetState", np_state),
    ROW("sceNpGetOnlineId", signed_out),
    ROW("sceNpGetNpId", signed_out),
    ROW("sceNpCheckNpAvailability", signed_out),
    ROW("sceNpGetParentalControlInfo", signed_out),
    ROW("sceNpCheckPlus", signed_out),
    ROW("sceNpGetGamePresenceStatus", signed_out),
    ROW("sceNpAuthGetAuthorizationCode", signed_out),
    ROW("sceNpLookupNpId", signed_out),
    ROW("sceNpWebApiCreateContext", signed_out),
    ROW("sceNpWebApiCreateRequest", signed_out),
    ROW("sceNpWebApiSendRequest", signed_out),
    ROW("sceNpWebApiReadData", signed_out),
    ROW("sceNpWebApiGetHttpStatusCode", signed_out),
    ROW("sceNpWebApiGetHttpResponseHeaderValue", signed_out),
    ROW("sceNpWebApiGetHttpResponseHeaderValueLength", signed_out),
    ROW("sceNpWebApiCreatePushEventFilter", signed_out),
    ROW("sceNpWebApiRegisterPushEventCallback", signed_out),
    ROW("sceNpWebApiUtilityParseNpId", signed_out),
    ROW("sceNpMatching2ContextStart", signed_out),
    ROW("sceNpMatching2CreateJoinRoom", signed_out),
    ROW("sceNpMatching2JoinRoom", signed_out),
    ROW("sceNpMatching2LeaveRoom", signed_out),
    ROW("sceNpMatching2SearchRoom", signed_out),
    ROW("sceNpMatching2GetServerId", signed_out),
    ROW("sceNpMatching2GetWorldInfoList", signed_out),
    ROW("sceNpMatching2GetLobbyInfoList", signed_out),
    ROW("sceNpMatching2JoinLobby", signed_out),
    ROW("sceNpMatching2LeaveLobby", signed_out),
    ROW("sceNpMatching2GrantRoomOwner", signed_out),
    ROW("sceNpMatching2KickoutRoomMember", signed_out),
    ROW("sceNpMatching2SetRoomDataExternal", signed_out),
    ROW("sceNpMatching2SetRoomDataInternal", signed_out),
    ROW("sceNpMatching2SetRoomMemberDataInternal", signed_out),
    ROW("sceNpMatching2SignalingGetConnectionStatus", signed_out),
    ROW("sceNpMatching2SignalingGetPingInfo", signed_out),
    ROW("sceNpSignalingActivateConnection", signed_out),
    ROW("sceNpSignalingGetConnectionStatus", signed_out),
    ROW("sceNpScoreCensorComment", signed_out),
    ROW("sceNpScoreSanitizeComment", signed_out),
    ROW("sceNpScoreGetBoardInfo", signed_out),
    ROW("sceNpScoreGetGameData", signed_out),
    ROW("sceNpScoreGetRankingByNpIdPcId", signed_out),
    ROW("sceNpScoreGetRankingByRange", signed_out),
    ROW("sceNpScoreRecordGameData", signed_out),
    ROW("sceNpScoreRecordScore", signed_out),
    ROW("sceNpMatching2CreateContext", signed_out),
    ROW("sceNpSignalingCreateContext", signed_out),
    ROW("sceNpUnregisterStateCallback", services_ok),
    ROW("sceNpUnregisterPlusEventCallback", services_ok),
    ROW("sceNpCheckCallback", services_ok),
    ROW("sceNpSetNpTitleId", services_ok),
    ROW("sceNpNotifyPlusFeature", services_ok),
    ROW("sceNpSetContentRestriction", services_ok),
    ROW("sceNpDeleteRequest", services_ok),
    ROW("sceNpAbortRequest", services_ok),
    ROW("sceNpAuthDeleteRequest", services_ok),
    ROW("sceNpLookupDeleteTitleCtx", services_ok),
    ROW("sceNpLookupDeleteRequest", services_ok),
    ROW("sceNpLookupAbortRequest", services_ok),
    ROW("sceNpScoreDeleteNpTitleCtx", services_ok),
    ROW("sceNpScoreDeleteRequest", services_ok),
    ROW("sceNpScoreAbortRequest", services_ok),
    ROW("sceNpWebApiTerminate", services_ok),
    ROW("sceNpWebApiDeleteRequest", services_ok),
    ROW("sceNpWebApiAbortRequest", services_ok),
    ROW("sceNpWebApiDeleteContext", services_ok),
    ROW("sceNpWebApiDeletePushEventFilter", services_ok),
    ROW("sceNpWebApiUnregisterPushEventCallback", services_ok),
    ROW("sceNpMatching2ContextStop", services_ok),
    ROW("sceNpMatching2DestroyContext", services_ok),
    ROW("sceNpMatching2RegisterContextCallback", services_ok),
    ROW("sceNpMatching2RegisterLobbyEventCallback", services_ok),
    ROW("sceNpMatching2RegisterRoomEventCallback", services_ok),
    ROW("sceNpMatching2RegisterSignalingCallback", services_ok),
    ROW("sceNpMatching2SetDefaultRequestOptParam", services_ok),
    ROW("sceNpSignalingDeleteContext", services_ok),
    ROW("sceNpSignalingDeactivateConnection", services_ok),
    ROW("sceNpScoreSetPlayerCharacterId", services_ok),
    ROW("sceNpMatching2Initialize", services_ok),
    ROW("sceNpMatching2Terminate", services_ok),
    ROW("sceNpSignalingInitialize", services_ok),
    ROW("sceNpSignalingTerminate", services_ok),
    ROW("sceNpCommerceShowPsStoreIcon", services_ok),
    ROW("sceNpWordFilterAbortRequest", services_ok),
    ROW("sceNpWordFilterCensorComment", services_ok),
    ROW("sceNpRegisterStateCallback", services_new_id),
    ROW("sceNpRegisterPlusEventCallback", services_new_id),
    ROW("sceNpCreateAsyncRequest", services_new_id),
    ROW("sceNpAuthCreateAsyncRequest", services_new_id),
    ROW("sceNpLookupCreateTitleCtx", services_new_id),
    ROW("sceNpScoreCreateRequest", services_new_id),
    ROW("sceNpLookupCreateAsyncRequest", services_new_id),
    ROW("sceNpScoreCreateNpTitleCtx", services_new_id),
    ROW("sceNpWebApiInitialize", services_new_id),
    // Registers nothing: presence never changes offline.
    ROW("sceNpRegisterGamePresenceCallback", services_ok),
    ROW("sceNpPollAsync", np_poll_async),
    ROW("sceNpAuthPollAsync", np_poll_async),
    ROW("sceNpLookupPollAsync", np_poll_async),
    ROW("sceNpCmpNpId", np_compare_ids),
    ROW("sceNpCmpOnlineId", np_compare_ids),
    ROW("sceNpGetAccountId", np_account_id),
    ROW("scePlayGoInitialize", playgo_initialize),
    ROW("scePlayGoOpen", playgo_open),
    ROW("scePlayGoGetChunkId", playgo_chunk_ids),
    ROW("scePlayGoGetLocus", playgo_locus),
    ROW("scePlayGoGetProgress", playgo_progress),
    ROW("scePlayGoGetToDoList", playgo_todo_list),
    ROW("scePlayGoGetInstallSpeed", playgo_install_speed),
    ROW("scePlayGoGetLanguageMask", playgo_language_mask),
    ROW("scePlayGoSetInstallSpeed", services_ok),
    ROW("scePlayGoSetLanguageMask", services_ok),
    ROW("scePlayGoSetToDoList", services_ok),
    ROW("scePlayGoClose", playgo_close),
    ROW("scePlayGoTerminate", playgo_terminate),
};

#undef ROW

}  // namespace

// The table is private to this file's unnamed namespace, so this is how other code reaches it.
ServicesRows services_trophy_np_playgo_rows() {
    return services_rows(trophy_np_playgo_rows);
}

// Describes one trophy to the host side. All output pointers must be valid, as they are written
// unchecked; for an id out of range it returns false and writes nothing. The name points to a
// string constant that the caller must not free, and the description is always empty. The unlock
// time is 0 for a locked trophy and 1 for an unlocked one whose time is unknown, so a caller can
// tell the two apart.
bool runtime_trophy(int id, const char** name, const char** description, int* grade, bool* hidden,
                    int64_t* unlock_time) {
    if (id < 0 || id >= kTrophyCount) {
        return false;
    }
    const TrophyRow row = trophy_row(id);
    *name = row.name;
    *description = "";
    *grade = row.grade;
    *hidden = row.hidden;
    // Held until return, so the unlock bit and the time come from the same moment.
    HostLocked held(&services_lock);
    trophies_load();
    const bool unlocked = (trophies_unlocked >> id) & 1;
    *unlock_time = !unlocked ? 0 : trophy_times[id] == 0 ? 1 : trophy_times[id];
    return true;
}
