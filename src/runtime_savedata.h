// The save-data library: named save directories under the user directory,
// mounted into the guest's file system as "/savedata0" to "/savedata15" and
// committed at unmount, with their parameters and icons, and one block of
// "save data memory" per process.
#pragma once

#include <cstdint>

// Files the saves under `title` when it is a valid directory name; prints the
// save root.
void runtime_savedata_configure(const char* title);
// The host function serving an import name, or null.
void* runtime_savedata_resolve(const char* import_name);
void runtime_savedata_report();

// Guest records (little-endian, pointers 8 bytes).
struct SaveDataParam {
    char title[128];
    char subtitle[128];
    char detail[1024];
    // The text above fills 1280 bytes, so this sits at offset 1280 and `pad` carries `mtime` to
    // 1288, a multiple of 8.
    uint32_t user_param;
    int32_t pad;
    int64_t mtime;
    uint8_t reserved[32];
};
// Checks only the total: 1280 bytes of text, 4 + 4 + 8, then 32 reserved. Swapping two fields of
// equal size still compiles but changes what the guest sees, so keep the order too.
static_assert(sizeof(SaveDataParam) == 1328);

struct SaveDataTitleId {
    char data[10];
    char pad[6];
};

struct SaveDataDirName {
    char data[32];
};

// The longest mount name, "/savedata15", takes 11 characters and a terminator, 12 of the 16 bytes.
struct SaveDataMountPoint {
    char data[16];
};

struct SaveDataMount1 {
    int32_t user;
    int32_t pad;
    const SaveDataTitleId* title;
    const SaveDataDirName* dir;
    const void* fingerprint;
    uint64_t blocks;
    uint32_t mode;
    uint8_t reserved[32];
};
// The fields end at 76; the 8-byte alignment of the pointers adds 4 unnamed bytes to make 80.
static_assert(sizeof(SaveDataMount1) == 80);

// Without the title and fingerprint of SaveDataMount1, `dir` moves from offset 16 to 8 and
// `blocks` from 32 to 16, so neither record can be cast to the other.
struct SaveDataMount2 {
    int32_t user;
    int32_t pad;
    const SaveDataDirName* dir;
    uint64_t blocks;
    uint32_t mode;
    uint8_t reserved[32];
    // `reserved` ends at 60; this names the 4 bytes that alignment would add anyway to reach 64.
    uint32_t pad2;
};
static_assert(sizeof(SaveDataMount2) == 64);

struct SaveDataMountResult {
    SaveDataMountPoint point;
    uint64_t required_blocks;
    uint32_t unused;
    uint32_t status;
    uint8_t reserved[28];
    uint32_t pad;
};
static_assert(sizeof(SaveDataMountResult) == 64);

struct SaveDataIcon {
    void* buffer;
    uint64_t buffer_size;
    uint64_t data_size;
    uint8_t reserved[32];
};
static_assert(sizeof(SaveDataIcon) == 56);

struct SaveDataDelete {
    int32_t user;
    int32_t pad;
    const SaveDataTitleId* title;
    const SaveDataDirName* dir;
    uint32_t unused;
    uint8_t reserved[32];
    uint32_t pad2;
};
static_assert(sizeof(SaveDataDelete) == 64);

struct SaveDataSearchCond {
    int32_t user;
    int32_t pad;
    const SaveDataTitleId* title;
    const SaveDataDirName* dir;
    uint32_t key;
    uint32_t order;
    uint8_t reserved[32];
};
static_assert(sizeof(SaveDataSearchCond) == 64);

struct SaveDataSearchInfo {
    uint64_t blocks;
    uint64_t free_blocks;
    uint8_t reserved[32];
};
static_assert(sizeof(SaveDataSearchInfo) == 48);

struct SaveDataSearchResult {
    uint32_t hits;
    uint32_t pad;
    // Points to storage outside the record, as `params` and `infos` do, so the 56 bytes don't grow
    // with the number of hits.
    SaveDataDirName* names;
    uint32_t names_capacity;
    uint32_t set_count;
    SaveDataParam* params;
    SaveDataSearchInfo* infos;
    uint8_t reserved[12];
    uint32_t pad2;
};
static_assert(sizeof(SaveDataSearchResult) == 56);

// Starts with the same two fields as SaveDataSearchInfo but reserves 48 bytes, not 32, so an array
// of one can't be walked as the other.
struct SaveDataMountInfo {
    uint64_t blocks;
    uint64_t free_blocks;
    uint8_t reserved[48];
};
static_assert(sizeof(SaveDataMountInfo) == 64);

// The guest entries.
int32_t savedata_initialize(const void* parameters);
int32_t savedata_terminate();
int32_t savedata_mount(const SaveDataMount1* mount, SaveDataMountResult* result);
int32_t savedata_mount2(const SaveDataMount2* mount, SaveDataMountResult* result);
int32_t savedata_umount(const SaveDataMountPoint* point);
int32_t savedata_set_param(const SaveDataMountPoint* point, uint32_t type, const void* buffer, uint64_t size);
int32_t savedata_get_param(const SaveDataMountPoint* point, uint32_t type, void* buffer, uint64_t size);
int32_t savedata_save_icon(const SaveDataMountPoint* point, const SaveDataIcon* icon);
int32_t savedata_load_icon(const SaveDataMountPoint* point, SaveDataIcon* icon);
int32_t savedata_get_mount_info(const SaveDataMountPoint* point, SaveDataMountInfo* info);
int32_t savedata_delete(const SaveDataDelete* request);
int32_t savedata_dir_name_search(const SaveDataSearchCond* cond, SaveDataSearchResult* result);
int32_t savedata_setup_memory(int32_t user, uint64_t size, const SaveDataParam* param);
// `offset` is signed and `size` unsigned: comparing or adding them directly converts a negative
// offset to a huge unsigned value.
int32_t savedata_get_memory(int32_t user, void* buffer, uint64_t size, int64_t offset);
int32_t savedata_set_memory(int32_t user, const void* buffer, uint64_t size, int64_t offset);
