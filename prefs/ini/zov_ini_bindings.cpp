// The binding slots: keyboard key codes (Windows virtual-key codes, stored by
// their SDL names) and gamepad button names, with the binding block of the
// settings file.

#include <cstdio>
#include <cstring>
#include <string>

#include "zov_ini.h"
#include "zov_ini_file.h"

using namespace ZovIni;

namespace {

// A row's index in kSlots is the slot number used throughout, and bit n of the save masks stands
// for row n. The input text is the part of a binding line between its "key." or "pad." prefix and
// the "=", so changing one orphans the lines already in users' files.
struct Slot {
    const char* input;
    const char* pad_label;
    int default_key;
    // Empty for the slots that have no gamepad button by default.
    const char* default_pad;
};

// The ten keypad digits follow one another from here, 96 to 105.
constexpr int kVkNumpad0 = 96;
// The default keys are the game's own, so that a slot the file leaves out
// shows what the game binds, and Revert to Default Settings binds nothing
// else: 9 Tab, 13 Return, 16 left Shift, 32 Space, 37..40 the arrows.
constexpr Slot kSlots[kZovSlotCount] = {
    {"square", "X", 'E', "x"},
    {"cross", "A", 32, "a"},
    {"circle", "B", 16, "b"},
    {"triangle", "Y", 'Q', "y"},
    {"l2", "LT", 'R', "lefttrigger"},
    {"r2", "RT", 'F', "righttrigger"},
    {"l1", "LB", '1', "leftshoulder"},
    {"r1", "RB", '3', "rightshoulder"},
    {"options", "Start", 13, "start"},
    {"touchpad", "Back", 9, "back"},
    {"l3", "LS press", 'Z', "leftstick"},
    {"r3", "RS press", 'C', "rightstick"},
    {"up", "Up", 'I', "dpup"},
    {"down", "Down", 'K', "dpdown"},
    {"left", "Left", 'J', "dpleft"},
    {"right", "Right", 'L', "dpright"},
    {"move_up", "LS Up", 'W', ""},
    {"move_down", "LS Down", 'S', ""},
    {"move_left", "LS Left", 'A', ""},
    {"move_right", "LS Right", 'D', ""},
    {"look_up", "RS Up", 38, ""},
    {"look_down", "RS Down", 40, ""},
    {"look_left", "RS Left", 37, ""},
    {"look_right", "RS Right", 39, ""},
};

// The two names are kept apart because they can differ: code 13 is "Return" in the file and
// "Enter" on screen.
struct NamedKey {
    int code;
    const char* file_name;  // as SDL names the key
    const char* shown;      // as the settings program shows it
};
// None of these codes lies in the digit, letter or keypad ranges, so the order in which the name
// functions test them does not matter. File names must stay unique, as ZovKeyFromSdlName returns
// the first code that matches.
constexpr NamedKey kNamedKeys[] = {
    {8, "Backspace", "Backspace"}, {9, "Tab", "Tab"},       {13, "Return", "Enter"},
    {16, "LShift", "Shift"},       {17, "LCtrl", "Ctrl"},   {18, "LAlt", "Alt"},
    {27, "Escape", "Esc"},         {32, "Space", "Space"},  {37, "Left", "Left"},
    {38, "Up", "Up"},              {39, "Right", "Right"},  {40, "Down", "Down"},
};

struct PadLabel {
    const char* name;
    const char* label;
};
// A name without a row here is shown as it is written, see ZovPadLabel.
constexpr PadLabel kPadLabels[] = {
    {"a", "A"},          {"b", "B"},          {"x", "X"},
    {"y", "Y"},          {"leftshoulder", "LB"}, {"rightshoulder", "RB"},
    {"lefttrigger", "LT"}, {"righttrigger", "RT"}, {"back", "Back"},
    {"start", "Start"},  {"leftstick", "LS press"}, {"rightstick", "RS press"},
    {"dpup", "Up"},      {"dpdown", "Down"},  {"dpleft", "Left"},
    {"dpright", "Right"},
};


// These key codes equal the ASCII characters, so a cast to char gives the name: 65 is "A".
// Lower-case letters must stay out, since 97 is 'a' in ASCII but keypad 1 as a key code.
bool IsLetterOrDigit(int code) {
    return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z');
}

bool IsKeypadDigit(int code) {
    return code >= kVkNumpad0 && code <= kVkNumpad0 + 9;
}

const NamedKey* FindNamedKey(int code) {
    for (const NamedKey& key : kNamedKeys) {
        if (key.code == code) {
            return &key;
        }
    }
    return nullptr;
}

// Copies at most size - 1 bytes and ends the result with a NUL, cutting longer text without a
// sign: "Keypad 5" into 4 bytes becomes "Key". A null out or a size below 1 writes nothing.
void CopyText(char* out, int size, std::string_view text) {
    if (out == nullptr || size <= 0) {
        return;
    }
    // The size check above keeps this subtraction from wrapping round to a huge length.
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// An empty result means that the file format has no name for the code. The longest name,
// "Backspace", needs 10 of the 16 bytes, so no name is cut.
std::string FileKeyName(int code) {
    char name[16];
    return ZovKeySdlName(code, name, sizeof name) ? name : "";
}

} // namespace

const char* ZovSlotInputName(int slot) {
    // The cast turns a negative slot into a huge number, so one comparison rejects both ends. The
    // result is "" and not null, so callers can compare or print it directly.
    return static_cast<unsigned>(slot) < kZovSlotCount ? kSlots[slot].input : "";
}

const char* ZovPadSlotLabel(int slot) {
    return static_cast<unsigned>(slot) < kZovSlotCount ? kSlots[slot].pad_label : "";
}

// Fills every slot, and each default has a file name, so saving the defaults writes no empty key
// value.
void ZovKeyboardDefaults(int key_codes[kZovSlotCount]) {
    for (int slot = 0; slot < kZovSlotCount; ++slot) {
        key_codes[slot] = kSlots[slot].default_key;
    }
}

// Returns 0 with an empty out for a code that has no name, including 0. The return value tells
// only whether a name exists, not whether it fitted into out.
int ZovKeySdlName(int code, char* out, int size) {
    std::string name;
    if (const NamedKey* key = FindNamedKey(code)) {
        name = key->file_name;
    } else if (IsLetterOrDigit(code)) {
        name = std::string(1, static_cast<char>(code));
    } else if (IsKeypadDigit(code)) {
        name = "Keypad " + std::to_string(code - kVkNumpad0);
    }
    CopyText(out, size, name);
    return name.empty() ? 0 : 1;
}

// Finds the code by naming each one in turn, so it stays the inverse of ZovKeySdlName without a
// second table. The match is exact and case-sensitive: "Return" gives 13, while "Enter" and
// "return" give 0, the unbound code.
int ZovKeyFromSdlName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return 0;
    }
    // 254 is also the highest code that ZovKeyboardBind takes, so the two limits belong together.
    for (int code = 1; code <= 254; ++code) {
        if (FileKeyName(code) == name) {
            return code;
        }
    }
    return 0;
}

// The on-screen counterpart of ZovKeySdlName. It has text for every code but 0: 97 gives "Num 1",
// and a code without a name is shown in hex, so 112 gives "Key 0x70".
void ZovKeyName(int code, char* out, int size) {
    std::string name;
    // Tested first, as an unbound slot would otherwise be shown as "Key 0x00".
    if (code == 0) {
        name = "";
    } else if (const NamedKey* key = FindNamedKey(code)) {
        name = key->shown;
    } else if (IsLetterOrDigit(code)) {
        name = std::string(1, static_cast<char>(code));
    } else if (IsKeypadDigit(code)) {
        name = "Num " + std::to_string(code - kVkNumpad0);
    } else {
        // Enough for the six leading characters, up to eight hex digits and the NUL.
        char text[16];
        std::snprintf(text, sizeof text, "Key 0x%02X", static_cast<unsigned>(code));
        name = text;
    }
    CopyText(out, size, name);
}

// All checks come before the first write, so a return of 0 leaves key_codes untouched. Code 0 is
// accepted and unbinds the slot.
int ZovKeyboardBind(int key_codes[kZovSlotCount], int slot, int code) {
    if (static_cast<unsigned>(slot) >= kZovSlotCount || static_cast<unsigned>(code) > 254 ||
        (code != 0 && FileKeyName(code).empty())) {
        return 0;
    }
    // A key serves one slot only: binding 'E' to slot 1 over the defaults leaves slot 0 unbound.
    // Code 0 skips this, since many slots may be unbound at once.
    if (code != 0) {
        for (int other = 0; other < kZovSlotCount; ++other) {
            if (key_codes[other] == code) {
                key_codes[other] = 0;
            }
        }
    }
    key_codes[slot] = code;
    return 1;
}

void ZovPadDefaults(ZovPadNames pad_names) {
    for (int slot = 0; slot < kZovSlotCount; ++slot) {
        CopyText(pad_names[slot], kZovPadNameSize, kSlots[slot].default_pad);
    }
}

// SlotOfLine applies the same limit to "pad." lines, so a name bound here can be read back.
int ZovPadBindable(int slot) {
    return static_cast<unsigned>(slot) < kZovPadSlotCount ? 1 : 0;
}

// A null or empty name unbinds the slot. The name is checked for length only, not against
// kPadLabels.
int ZovPadBind(ZovPadNames pad_names, int slot, const char* name) {
    if (name == nullptr) {
        name = "";
    }
    // A name that is too long is refused here because CopyText would cut it and store a different
    // name.
    if (!ZovPadBindable(slot) || std::strlen(name) >= kZovPadNameSize) {
        return 0;
    }
    // As with keys, a button moves from its old slot to the new one. Empty names are left out,
    // being shared by all unbound slots.
    if (*name != '\0') {
        for (int other = 0; other < kZovSlotCount; ++other) {
            if (std::strcmp(pad_names[other], name) == 0) {
                pad_names[other][0] = '\0';
            }
        }
    }
    CopyText(pad_names[slot], kZovPadNameSize, name);
    return 1;
}

void ZovPadLabel(const char* name, char* out, int size) {
    if (name == nullptr) {
        name = "";
    }
    for (const PadLabel& entry : kPadLabels) {
        if (std::strcmp(entry.name, name) == 0) {
            CopyText(out, size, entry.label);
            return;
        }
    }
    CopyText(out, size, name);
}

// Reports one input even when several are held: the first match in kOrder wins, and buttons come
// before triggers. With buttons 0x3000 the result is "a", though "b" is down too. Nothing pressed
// gives "".
const char* ZovPadNameFromXInput(unsigned buttons, int left_trigger, int right_trigger) {
    // The bits are XInput's gamepad button masks.
    static constexpr struct {
        unsigned bit;
        const char* name;
    } kOrder[] = {
        {0x1000, "a"},         {0x2000, "b"},          {0x4000, "x"},     {0x8000, "y"},
        {0x100, "leftshoulder"}, {0x200, "rightshoulder"}, {0x20, "back"}, {0x10, "start"},
        {0x40, "leftstick"},   {0x80, "rightstick"},   {0x1, "dpup"},     {0x2, "dpdown"},
        {0x4, "dpleft"},       {0x8, "dpright"},
    };
    for (const auto& entry : kOrder) {
        if (buttons & entry.bit) {
            return entry.name;
        }
    }
    // XInput triggers run from 0 to 255, so one counts as pressed from about half way; the left
    // one wins when both are.
    if (left_trigger >= 128) {
        return "lefttrigger";
    }
    return right_trigger >= 128 ? "righttrigger" : "";
}

// Returns a mask: 1 when a key line was found, 2 for a pad line, 3 for both. Slots without a line
// keep what the caller put there, so defaults must be filled in beforehand. When a slot has
// several lines, the last one counts.
int ZovIniLoadBindings(const char* path, int key_codes[kZovSlotCount], ZovPadNames pad_names) {
    std::string text;
    if (ReadAll(path, &text) != ReadResult::Read) {
        return 0;
    }
    int found = 0;
    ForEachLine(text, [&](std::string_view line) {
        line = line.substr(0, kBindingLineLimit);
        bool pad = false;
        const int slot = SlotOfLine(line, &pad);
        if (slot < 0) {
            return;
        }
        // SlotOfLine found an "=" within the same limit, so this find cannot fail.
        std::string_view value = line.substr(line.find('=') + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        // Only the first entry of a comma list is used: "key.cross=Space, Return" binds Space.
        // Without a comma, find gives npos and substr takes the whole value.
        value = TrimEnd(value.substr(0, value.find(',')));
        if (pad) {
            CopyText(pad_names[slot], kZovPadNameSize, value);
            found |= 2;
        } else {
            // An empty or unknown name stores 0, so such a line unbinds the slot and does not
            // leave the default. The copy supplies the NUL that a string_view lacks.
            key_codes[slot] = ZovKeyFromSdlName(std::string(value).c_str());
            found |= 1;
        }
    });
    return found;
}

// Bit n of key_slots or pad_slots selects slot n for writing. Lines of unselected slots, and lines
// that are no bindings, stay as they are in the file.
int ZovIniSaveBindings(const char* path, const int key_codes[kZovSlotCount],
                       const ZovPadNames pad_names, uint32_t key_slots, uint32_t pad_slots) {
    // Without this, a bit beyond the pad slots would stay set in pads_left and add a header with
    // no line below it.
    pad_slots &= (1u << kZovPadSlotCount) - 1;
    auto line_of = [&](int slot, bool pad) {
        // strnlen stops at the end of the array should a name fill it without a NUL.
        const std::string value =
            pad ? std::string(pad_names[slot], strnlen(pad_names[slot], kZovPadNameSize))
                : FileKeyName(key_codes[slot]);
        return (pad ? "pad." : "key.") + std::string(kSlots[slot].input) + "=" + value + "\n";
    };
    return Save(path, [&](const std::string& old, std::string* out) {
        uint32_t keys_left = key_slots;
        uint32_t pads_left = pad_slots;
        bool has_header = false;
        ForEachLine(old, [&](std::string_view line) {
            // Checked on every line, so that a header already in the file is not written twice.
            has_header = has_header || TrimEnd(line) == kBindingsHeader;
            bool pad = false;
            const int slot = SlotOfLine(line, &pad);
            // A line that is no binding gets bit 0, which fails the mask test below, so the line
            // is kept.
            const uint32_t bit = slot >= 0 ? 1u << slot : 0;
            if (!(bit & (pad ? pad_slots : key_slots))) {
                KeepLine(out, line);
                return;
            }
            // The slot's first line takes the new value; later ones would
            // override it, so they go.
            uint32_t& left = pad ? pads_left : keys_left;
            if (left & bit) {
                *out += line_of(slot, pad);
                left &= ~bit;
            }
        });
        // Rewritten lines stay where they were, so the header is needed only when some selected
        // slot had no line and is appended below.
        if ((keys_left | pads_left) != 0 && !has_header) {
            *out += std::string(kBindingsHeader) + "\n";
        }
        for (int slot = 0; slot < kZovSlotCount; ++slot) {
            if (keys_left & (1u << slot)) {
                *out += line_of(slot, false);
            }
        }
        for (int slot = 0; slot < kZovPadSlotCount; ++slot) {
            if (pads_left & (1u << slot)) {
                *out += line_of(slot, true);
            }
        }
    });
}
