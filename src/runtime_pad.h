// The console's pad library for one local player: one SDL gamepad and the
// keyboard, mapped through the settings file's bindings onto the guest's pad
// record, with recording, replay and a scripted input file as test aids.
#pragma once

#include <cstddef>
#include <cstdint>

struct PadTouch {
    uint16_t x;  // 0..1919
    uint16_t y;  // 0..942
    uint8_t id;
    uint8_t reserve[3];
};
static_assert(sizeof(PadTouch) == 8);

// What scePadReadState writes (guest record).
struct PadData {
    uint32_t buttons;
    uint8_t left_x, left_y, right_x, right_y;
    uint8_t l2, r2;
    uint8_t analog_padding[2];
    float orientation[4];
    float acceleration[3];
    float angular_velocity[3];
    uint8_t touch_count;
    uint8_t touch_reserve[3];
    uint32_t touch_held_time;
    PadTouch touches[2];
    uint8_t connected;
    uint8_t pad0[3];
    uint64_t timestamp;
    uint8_t extension[16];
    uint8_t connected_count;
    uint8_t reserve[2];
    uint8_t unique_length;
    uint8_t unique[12];
};
static_assert(sizeof(PadData) == 120);
static_assert(offsetof(PadData, left_x) == 4 && offsetof(PadData, l2) == 8);
static_assert(offsetof(PadData, orientation) == 12 && offsetof(PadData, acceleration) == 28);
static_assert(offsetof(PadData, angular_velocity) == 40 && offsetof(PadData, touch_count) == 52);
static_assert(offsetof(PadData, touch_held_time) == 56 && offsetof(PadData, touches) == 60);
static_assert(offsetof(PadData, connected) == 76 && offsetof(PadData, timestamp) == 80);
static_assert(offsetof(PadData, extension) == 88 && offsetof(PadData, connected_count) == 104);
static_assert(offsetof(PadData, unique_length) == 107 && offsetof(PadData, unique) == 108);

// What scePadGetControllerInformation writes (guest record).
struct ControllerInfo {
    float pixel_density;
    uint16_t resolution_x, resolution_y;
    uint8_t dead_zone_left, dead_zone_right;
    uint8_t connection_type;
    uint8_t connected_count;
    uint8_t connected;
    uint8_t pad[3];
    int32_t device_class;
    uint8_t reserve[8];
};
static_assert(sizeof(ControllerInfo) == 28);
static_assert(offsetof(ControllerInfo, dead_zone_left) == 8);
static_assert(offsetof(ControllerInfo, connected) == 12 && offsetof(ControllerInfo, device_class) == 16);
static_assert(offsetof(ControllerInfo, reserve) == 20);

struct PadColor {
    uint8_t r, g, b, reserved;
};

struct PadVibrationParam {
    uint8_t large_motor;
    uint8_t small_motor;
};

// The host function serving an import name, or null.
void* runtime_pad_resolve(const char* import_name);
// Prints the read count and the open gamepad.
void runtime_pad_report();

// Guest entries.
int32_t scePadInit();
int32_t scePadOpen(int32_t user, int32_t type, int32_t index, const void* parameter);
int32_t scePadClose(int32_t handle);
int32_t scePadReadState(int32_t handle, PadData* data);
int32_t scePadRead(int32_t handle, PadData* data, int32_t count);
int32_t scePadGetControllerInformation(int32_t handle, ControllerInfo* info);
int32_t scePadSetVibration(int32_t handle, const PadVibrationParam* parameter);
int32_t scePadSetLightBar(int32_t handle, const PadColor* color);
int32_t scePadResetLightBar(int32_t handle);
int32_t scePadResetOrientation(int32_t handle);
int32_t scePadSetAngularVelocityDeadbandState(int32_t handle, int32_t flag);
int32_t scePadSetTiltCorrectionState(int32_t handle, int32_t flag);
int32_t scePadSetMotionSensorState(int32_t handle, int32_t flag);
