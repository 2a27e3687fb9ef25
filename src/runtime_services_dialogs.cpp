// The common dialogs and the on-screen keyboard: every dialog completes at
// once with its positive answer, without any user interface.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_guest_pointer.h"
#include "runtime_services_dialogs.h"
#include "runtime_services_internal.h"

namespace {

constexpr int32_t kDialogErrNotInitialized = int32_t(0x80B80003);
constexpr int32_t kDialogErrInitialized = int32_t(0x80B80004);
// A parameter or result pointer the host may not access.
constexpr int32_t kDialogErrParam = int32_t(0x80B8000A);
constexpr int32_t kImeErrBusy = int32_t(0x80BC0003);
constexpr int32_t kImeErrArgument = int32_t(0x80BC0004);
constexpr int32_t kImeErrNotFinished = int32_t(0x80BC0101);

// A generic dialog moves from none to initialized to finished. Running is stored only for a save
// dialog in progress mode, and is the fixed answer for the web browser dialog.
constexpr int32_t kStatusNone = 0;
constexpr int32_t kStatusInitialized = 1;
constexpr int32_t kStatusRunning = 2;
constexpr int32_t kStatusFinished = 3;
constexpr uint32_t kSaveDialogProgressMode = 5;
// The longest part of a save dialog's message that is printed.
constexpr size_t kMessagePrintLimit = 159;

// The enumerators index dialogs[], so their order must match the order of its rows; a new dialog
// goes before DialogCount and needs a row at the same position.
enum Dialog { Msg, SaveData, NpProfile, NpCommerce, Error, Invitation, UsbStorage, DialogCount };

struct DialogRecord {
    const char* name;
    int32_t initialized;
    int32_t status;
};

// Guarded by the services lock, as is everything below it.
DialogRecord dialogs[DialogCount] = {
    {"MsgDialog", 0, 0},         {"SaveDataDialog", 0, 0},   {"NpProfileDialog", 0, 0},
    {"NpCommerceDialog", 0, 0},  {"ErrorDialog", 0, 0},      {"InvitationDialog", 0, 0},
    {"UsbStorageDialog", 0, 0},
};
// Kept between calls: an open without a parameter uses the mode of the previous one, and the
// result call reports it back. Terminating the dialog does not reset it.
uint32_t last_save_dialog_mode = 0;

// The buffer is guest memory that ime_init has checked, not owned here. max_length counts UTF-16
// units without the closing zero, so the buffer holds max_length + 1 units.
struct ImeState {
    int32_t running;
    int32_t finished;
    int32_t end_status;
    uint16_t* buffer;
    uint32_t max_length;
};
ImeState ime{};

// A second initialize without a terminate between them fails and leaves the current status as it
// was.
int32_t dialog_initialize(Dialog dialog) {
    HostLocked held(&services_lock);
    DialogRecord& record = dialogs[dialog];
    if (record.initialized != 0) {
        return kDialogErrInitialized;
    }
    record.initialized = 1;
    record.status = kStatusInitialized;
    return 0;
}

void print_opened(const char* name) {
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", name);
}

// Goes straight to finished, so the guest's next status poll already reads 3. Only the initialized
// flag is tested, so a finished dialog can be opened again without a new initialize.
int32_t dialog_open(Dialog dialog) {
    HostLocked held(&services_lock);
    DialogRecord& record = dialogs[dialog];
    if (record.initialized == 0) {
        return kDialogErrNotInitialized;
    }
    record.status = kStatusFinished;
    print_opened(record.name);
    return 0;
}

// Needs no initialize: a dialog that was never initialized, or was terminated, reads 0.
int32_t dialog_status(Dialog dialog) {
    HostLocked held(&services_lock);
    return dialogs[dialog].status;
}

int32_t dialog_terminate(Dialog dialog) {
    HostLocked held(&services_lock);
    DialogRecord& record = dialogs[dialog];
    if (record.initialized == 0) {
        return kDialogErrNotInitialized;
    }
    record.initialized = 0;
    record.status = kStatusNone;
    return 0;
}

// Every initialized dialog goes back to initialized, whichever close was called.
int32_t dialog_close_all() {
    HostLocked held(&services_lock);
    for (DialogRecord& record : dialogs) {
        // Dialogs that are not initialized keep status 0. A finished one drops from 3 to 1 and has
        // to be opened again before it reads as finished.
        if (record.initialized != 0) {
            record.status = kStatusInitialized;
        }
    }
    return 0;
}

// The guest's call does not say which dialog it means, so each instantiation fixes the dialog at
// compile time and gives the export table a separate address for it.
template <Dialog D>
int32_t initialize_of() {
    return dialog_initialize(D);
}
template <Dialog D>
int32_t open_of() {
    return dialog_open(D);
}
template <Dialog D>
int32_t status_of() {
    return dialog_status(D);
}
template <Dialog D>
int32_t terminate_of() {
    return dialog_terminate(D);
}

// Laid over guest memory, so field order and sizes are fixed. The 48-byte header puts size at 48
// and mode at 52; the reserved bytes run from 60 to 80, where the four optional pointers begin, 8
// bytes apart.
struct SaveDialogParam {
    uint8_t header[48];
    uint32_t size;
    uint32_t mode;
    uint32_t display_type;
    uint8_t reserved[20];
    const struct UserMessageParam* user_message;
    const struct SystemMessageParam* system_message;
    const struct ErrorCodeParam* error_code;
    const struct ProgressBarParam* progress_bar;
};
static_assert(offsetof(SaveDialogParam, mode) == 52 && offsetof(SaveDialogParam, user_message) == 80 &&
              offsetof(SaveDialogParam, progress_bar) == 104);

struct UserMessageParam {
    uint32_t button_type;
    uint32_t message_type;
    const char* text;
};
struct SystemMessageParam {
    uint32_t message_type;
    uint32_t reserved;
    uint64_t value;
};
struct ErrorCodeParam {
    uint32_t code;
};
// The message pointer is only printed as an address and never followed, which is why
// save_dialog_param_readable does not check the string behind it.
struct ProgressBarParam {
    uint32_t bar_type;
    uint32_t reserved;
    const char* message;
    uint32_t system_message_type;
};

// The message as printable ASCII, never reading past its first 159 bytes.
void printable_message(const char* text, char (&out)[kMessagePrintLimit + 1]) {
    size_t length = 0;
    while (length < kMessagePrintLimit && text[length] != '\0') {
        const unsigned char byte = static_cast<unsigned char>(text[length]);
        // Each byte is judged alone, so a two-byte UTF-8 character such as C3 A9 prints as two
        // question marks, and a line break cannot split the log line.
        out[length] = byte < 0x20 || byte > 0x7F ? '?' : static_cast<char>(byte);
        length++;
    }
    // The length is at most 159, the last index of the 160-byte array.
    out[length] = '\0';
}

// Whether the parameter and everything it points at may be read.
bool save_dialog_param_readable(const SaveDialogParam* param) {
    constexpr const char* entry = "sceSaveDataDialogOpen";
    // The structure must pass before its pointer fields are loaded; reading param->user_message
    // first could fault on a bad guest address.
    if (!runtime_guest_check_object(entry, param)) {
        return false;
    }
    const UserMessageParam* user = param->user_message;
    // The same order one level down: the message structure is checked before its text pointer is
    // read. The string check uses the limit that printable_message reads to, so the printing stays
    // within what was checked.
    if (user != nullptr && (!runtime_guest_check_object(entry, user) ||
                            (user->text != nullptr &&
                             !runtime_guest_check_string(entry, user->text, kMessagePrintLimit)))) {
        return false;
    }
    // Each of these parts is optional, and a null pointer passes as absent.
    return (param->system_message == nullptr ||
            runtime_guest_check_object(entry, param->system_message)) &&
           (param->error_code == nullptr || runtime_guest_check_object(entry, param->error_code)) &&
           (param->progress_bar == nullptr ||
            runtime_guest_check_object(entry, param->progress_bar));
}

// Follows the guest's pointers without checking them, so it may run only after
// save_dialog_param_readable has accepted the same parameter.
void print_save_dialog_param(const SaveDialogParam& param) {
    std::printf("Runtime: SaveDataDialog open: size=%u mode=%u disp=%u\n", param.size, param.mode,
                param.display_type);
    if (const UserMessageParam* user = param.user_message) {
        if (user->text != nullptr) {
            char text[kMessagePrintLimit + 1];
            printable_message(user->text, text);
            std::printf("  USER_MSG: buttonType=%u msgType=%u msg=\"%s\"\n", user->button_type,
                        user->message_type, text);
        } else {
            std::printf("  USER_MSG: buttonType=%u msgType=%u msg=(null)\n", user->button_type,
                        user->message_type);
        }
    }
    if (const SystemMessageParam* system = param.system_message) {
        std::printf("  SYS_MSG: msgType=%u value=%llu\n", system->message_type,
                    static_cast<unsigned long long>(system->value));
    }
    if (const ErrorCodeParam* error = param.error_code) {
        std::printf("  ERROR_CODE: code=0x%x\n", error->code);
    }
    if (const ProgressBarParam* bar = param.progress_bar) {
        std::printf("  PROGRESS: barType=%u msgPtr=%p sysMsgType=%u\n", bar->bar_type,
                    static_cast<const void*>(bar->message), bar->system_message_type);
    }
}

// A null parameter is allowed and leaves the remembered mode in place. The parameter is checked,
// remembered and printed before the initialized test, so an open that fails with
// kDialogErrNotInitialized has still updated the mode.
int32_t save_dialog_open(const SaveDialogParam* param) {
    HostLocked held(&services_lock);
    if (param != nullptr && !save_dialog_param_readable(param)) {
        return kDialogErrParam;
    }
    if (param != nullptr) {
        last_save_dialog_mode = param->mode;
        print_save_dialog_param(*param);
    }
    DialogRecord& record = dialogs[SaveData];
    if (record.initialized == 0) {
        return kDialogErrNotInitialized;
    }
    // A progress dialog stays at 2 while the guest does its work, until a close or terminate call
    // changes it; any other mode finishes at once.
    if (last_save_dialog_mode == kSaveDialogProgressMode) {
        record.status = kStatusRunning;
        std::printf("Runtime: SaveDataDialog progress keeps RUNNING (guest closes it)\n");
    } else {
        record.status = kStatusFinished;
        print_opened(record.name);
    }
    return 0;
}

// Unlike dialog_close_all, this touches only the save dialog and sets it to finished, so a guest
// that polls after closing a progress dialog sees 3 and can go on to fetch the result.
int32_t save_dialog_close() {
    HostLocked held(&services_lock);
    std::printf("Runtime: SaveDataDialog closed\n");
    dialogs[SaveData].status = kStatusFinished;
    return 0;
}

// Three 4-byte fields and 68 reserved bytes make the 80 bytes that are checked and cleared in
// guest memory.
struct SaveDialogResult {
    uint32_t mode;
    int32_t result;
    uint32_t button_id;
    uint8_t reserved[68];
};
static_assert(sizeof(SaveDialogResult) == 80);

// Reports success whatever the dialog's status. Clearing the whole structure first sets result and
// the reserved bytes to 0; then the mode of the last open and button 1 are filled in. A null
// pointer is accepted and nothing is written.
int32_t save_dialog_result(SaveDialogResult* result) {
    HostLocked held(&services_lock);
    if (result != nullptr && !runtime_guest_check_out("sceSaveDataDialogGetResult", result)) {
        return kDialogErrParam;
    }
    if (result != nullptr) {
        *result = {};
        result->mode = last_save_dialog_mode;
        result->button_id = 1;
    }
    std::printf("Runtime: sceSaveDataDialogGetResult -> Success (buttonId=1 / OK)\n");
    return 0;
}

int32_t np_profile_dialog_result(uint32_t* result) {
    if (result != nullptr && !runtime_guest_check_out("sceNpProfileDialogGetResult", result)) {
        return kDialogErrParam;
    }
    if (result != nullptr) {
        *result = 0;
    }
    return 0;
}

int32_t usb_storage_dialog_result(uint8_t* result) {
    if (result != nullptr &&
        !runtime_guest_check("sceUsbStorageDialogGetResult", result, 16, GuestAccess::Write)) {
        return kDialogErrParam;
    }
    if (result != nullptr) {
        // Bytes 8 to 11 end up holding the 32-bit value 1 and the rest of the 16 are zero. memcpy
        // is used because a byte pointer promises no alignment for a 32-bit store.
        std::memset(result, 0, 16);
        const uint32_t one = 1;
        std::memcpy(result + 8, &one, sizeof one);
    }
    return 0;
}

// This dialog has no record in dialogs[]; its status is 2 on every poll, whatever was opened or
// closed before.
int32_t web_browser_status() {
    return kStatusRunning;
}

// Only max_length and buffer are used; the other fields keep those two at offsets 36 and 40 and
// the whole at 96 bytes, as the assertion below requires.
struct ImeParam {
    int32_t user;
    uint32_t type;
    uint64_t languages;
    uint32_t enter_label;
    uint32_t input_method;
    const void* filter;
    uint32_t option;
    uint32_t max_length;
    uint16_t* buffer;
    float x;
    float y;
    uint32_t halign;
    uint32_t valign;
    const void* placeholder;
    const void* title;
    int8_t reserved[16];
};
static_assert(sizeof(ImeParam) == 96 && offsetof(ImeParam, max_length) == 36 &&
              offsetof(ImeParam, buffer) == 40 && offsetof(ImeParam, title) == 72);

// Size of the UTF-8 copy of the guest's initial text. The converter stops when fewer than 5 bytes
// remain, so at most 508 ASCII characters fit.
constexpr size_t kImeTextBytes = 512;

// Writes `answer` into the guest buffer as UTF-16 (at most max_length units,
// then a zero unit) and finishes the dialog. Called with the lock held.
void ime_complete(const char* answer) {
    // Read as unsigned bytes, because a signed char would make lead bytes negative and the range
    // tests below would fail.
    const auto* in = reinterpret_cast<const unsigned char*>(answer);
    uint32_t units = 0;
    while (*in != 0 && units < ime.max_length) {
        const unsigned char lead = *in++;
        uint32_t code = lead;
        int continuation = 0;
        // The lead byte keeps its payload bits and sets how many continuation bytes follow. For C3
        // A9, 0xC3 & 0x1F is 3 with one continuation, and 3 << 6 | 0x29 gives 0xE9.
        if (lead >= 0xC0 && lead <= 0xDF) {
            code = lead & 0x1F;
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            continuation = 2;
        } else if (lead >= 0x80) {
            code = lead & 0x07;
            continuation = 3;
        }
        // Stops at the first byte outside 80 to BF. The closing zero is such a byte, so a sequence
        // cut off at the end of the text cannot carry the read past it.
        for (; continuation > 0 && *in >= 0x80 && *in <= 0xBF; continuation--) {
            code = (code << 6) | (*in++ & 0x3F);
        }
        if (code >= 0x10000) {
            if (units + 2 > ime.max_length) {
                break;  // a pair that no longer fits ends the text
            }
            // Splits the code into a surrogate pair. For 0x1F600 the rest is 0xF600; its upper
            // bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
            code -= 0x10000;
            ime.buffer[units++] = static_cast<uint16_t>(0xD800 | (code >> 10));
            ime.buffer[units++] = static_cast<uint16_t>(0xDC00 | (code & 0x3FF));
        } else {
            ime.buffer[units++] = static_cast<uint16_t>(code);
        }
    }
    // units never exceeds max_length, so this lands at the latest on the extra unit that ime_init
    // included in its check.
    ime.buffer[units] = 0;
    ime.end_status = 0;
    // From here ime_status answers 2 and ime_result stops failing.
    ime.running = 0;
    ime.finished = 1;
    std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", answer, "");
}

// Opens and completes the dialog in one locked call, so another thread sees either the earlier
// state or the finished one. The byte count is computed in 64 bits because max_length + 1 would
// wrap to 0 in 32 bits for the largest value, and a check of no bytes would then stand for a huge
// buffer.
int32_t ime_init(const ImeParam* param, const void*) {
    HostLocked held(&services_lock);
    // The buffer is read for the initial text and written with at most
    // max_length units and a zero unit.
    if (param == nullptr || !runtime_guest_check_object("sceImeDialogInit", param) ||
        param->buffer == nullptr || param->max_length == 0 ||
        !runtime_guest_check("sceImeDialogInit", param->buffer,
                             (uint64_t{param->max_length} + 1) * sizeof(uint16_t),
                             GuestAccess::Write)) {
        return kImeErrArgument;
    }
    if (ime.running != 0) {
        return kImeErrBusy;
    }
    // Drops the result of an earlier dialog before the new one is set up.
    ime = {};
    ime.buffer = param->buffer;
    ime.max_length = param->max_length;
    ime.running = 1;

    char initial[kImeTextBytes];
    // The initial text sits in the same guest buffer that receives the answer, so it is copied out
    // before ime_complete overwrites it.
    runtime_utf16_to_utf8(ime.buffer, ime.max_length, initial, sizeof initial);
    // The order is ZOV_IME_TEXT, ZOV_USER_NAME, the guest's initial text, then "Player". A
    // variable that is set but empty still counts as the answer and yields empty text.
    const char* answer = std::getenv("ZOV_IME_TEXT");
    if (answer == nullptr) {
        answer = std::getenv("ZOV_USER_NAME");
    }
    if (answer == nullptr) {
        answer = initial[0] != '\0' ? initial : "Player";
    }
    ime_complete(answer);
    return 0;
}

int32_t ime_status() {
    HostLocked held(&services_lock);
    // These numbers differ from the kStatus values of the other dialogs: 0 is no dialog, 1
    // running, 2 finished.
    return ime.running != 0 ? 1 : ime.finished != 0 ? 2 : 0;
}

int32_t ime_result(uint32_t* result) {
    HostLocked held(&services_lock);
    // Tested before the pointer, so an unfinished dialog is reported as such even when the pointer
    // is bad.
    if (ime.finished == 0) {
        return kImeErrNotFinished;
    }
    if (result != nullptr && !runtime_guest_check_out("sceImeDialogGetResult", result)) {
        return kImeErrArgument;
    }
    if (result != nullptr) {
        *result = static_cast<uint32_t>(ime.end_status);
    }
    return 0;
}

// Serves both Term and Abort. It forgets the guest buffer and the result, so the status returns to
// 0 and ime_result fails until the next ime_init.
int32_t ime_clear() {
    HostLocked held(&services_lock);
    ime = {};
    return 0;
}

int32_t ime_panel_size(void* out) {
    if (out != nullptr && !runtime_guest_check("sceImeDialogGetPanelSize", out, 16, GuestAccess::Write)) {
        return kImeErrArgument;
    }
    if (out != nullptr) {
        std::memset(out, 0, 16);
    }
    return 0;
}

#define ROW(name, function) {name, runtime_export_address(&function)}
// Adjacent literals join into the import name: "Msg" gives "sceMsgDialogInitialize". The second
// argument is the enumerator that picks the template instantiation.
#define DIALOG_ROWS(prefix, dialog)                                        \
    ROW("sce" prefix "DialogInitialize", initialize_of<dialog>),           \
        ROW("sce" prefix "DialogUpdateStatus", status_of<dialog>),         \
        ROW("sce" prefix "DialogTerminate", terminate_of<dialog>)
// Adds the shared open and close. SaveData takes only DIALOG_ROWS, because its open reads a
// parameter and its close ends in a different status.
#define GENERIC_DIALOG_ROWS(prefix, dialog)                                \
    DIALOG_ROWS(prefix, dialog), ROW("sce" prefix "DialogOpen", open_of<dialog>), \
        ROW("sce" prefix "DialogClose", dialog_close_all)

const runtime_export dialog_rows[] = {
    ROW("sceCommonDialogInitialize", services_ok),
    GENERIC_DIALOG_ROWS("Msg", Msg),
    GENERIC_DIALOG_ROWS("NpProfile", NpProfile),
    GENERIC_DIALOG_ROWS("NpCommerce", NpCommerce),
    GENERIC_DIALOG_ROWS("Error", Error),
    GENERIC_DIALOG_ROWS("Invitation", Invitation),
    GENERIC_DIALOG_ROWS("UsbStorage", UsbStorage),
    DIALOG_ROWS("SaveData", SaveData),
    ROW("sceSaveDataDialogOpen", save_dialog_open),
    ROW("sceSaveDataDialogClose", save_dialog_close),
    ROW("sceSaveDataDialogGetResult", save_dialog_result),
    ROW("sceSaveDataDialogProgressBarSetValue", services_ok),
    ROW("sceNpProfileDialogGetResult", np_profile_dialog_result),
    ROW("sceUsbStorageDialogGetResult", usb_storage_dialog_result),
    ROW("sceWebBrowserDialogInitialize", services_ok),
    ROW("sceWebBrowserDialogOpen", services_ok),
    ROW("sceWebBrowserDialogClose", services_ok),
    ROW("sceWebBrowserDialogTerminate", services_ok),
    ROW("sceWebBrowserDialogGetResult", services_ok),
    ROW("sceWebBrowserDialogUpdateStatus", web_browser_status),
    ROW("sceImeDialogInit", ime_init),
    ROW("sceImeDialogGetStatus", ime_status),
    ROW("sceImeDialogGetResult", ime_result),
    ROW("sceImeDialogTerm", ime_clear),
    ROW("sceImeDialogAbort", ime_clear),
    ROW("sceImeDialogGetPanelSize", ime_panel_size),
};

#undef GENERIC_DIALOG_ROWS
#undef DIALOG_ROWS
#undef ROW

}  // namespace

void runtime_utf16_to_utf8(const uint16_t* in, size_t limit, char* out, size_t size) {
    size_t written = 0;
    for (size_t i = 0; i < limit && in[i] != 0; i++) {
        // The longest character takes 4 bytes and the closing zero one more. Keeping 5 free
        // ensures a character is never cut and the zero still fits; written stays below size, so
        // the subtraction cannot wrap.
        if (size - written < 5) {
            break;
        }
        uint32_t code = in[i];
        // A high surrogate joins the next unit only if that unit lies within the limit and is a
        // low surrogate; otherwise it goes on alone to the 3-byte branch.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < limit && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // The low surrogate is used up here, so the loop must not meet it again as a
            // character.
            i++;
        }
        if (code < 0x80) {
            out[written++] = static_cast<char>(code);
        } else if (code < 0x800) {
            out[written++] = static_cast<char>(0xC0 | (code >> 6));
            out[written++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // 0x20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            out[written++] = static_cast<char>(0xE0 | (code >> 12));
            out[written++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out[written++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out[written++] = static_cast<char>(0xF0 | (code >> 18));
            out[written++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out[written++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out[written++] = static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    out[written] = '\0';
}

ServicesRows services_dialog_rows() {
    return services_rows(dialog_rows);
}
