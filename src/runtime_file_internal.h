// State shared by the parts of the file module.
#pragma once

#include <cstddef>

#include "host_lock.h"

// Guards the mount table and the descriptor slots' open flags and reference
// counts. Save data takes its own lock before this one, never after.
extern HostRwlock file_module_lock;

// Relative paths and everything under "/app0" or "/hostapp": read-only.
bool file_is_game_path(const char* path);
// As runtime_file_translate; `lookup` allows the download folder to fall back
// to the game's own copy, which only reads and lookups may use.
int file_translate(const char* guest, char* out, size_t size, bool lookup);
