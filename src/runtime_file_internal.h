// State shared by the parts of the file module.
#pragma once

#include <cstddef>

#include "host_lock.h"

// Guards the mount table and the descriptor slots' open flags and reference
// counts. Save data takes its own lock before this one, never after.
extern HostRwlock file_module_lock;

// The game's path for `entry`: 0 when it may be read up to its terminator
// (or is null, which the entries refuse themselves), EFAULT after one log
// line when not, ENAMETOOLONG when it does not end within a host path.
int file_path_check(const char* entry, const char* path);
// Relative paths and everything under "/app0" or "/hostapp": read-only.
bool file_is_game_path(const char* path);
// As runtime_file_translate; `lookup` allows the download folder to fall back
// to the game's own copy, which only reads and lookups may use.
int file_translate(const char* guest, char* out, size_t size, bool lookup);
