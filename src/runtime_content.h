// Application content and system modules: module loads are counted per id,
// and the application-content library answers from the content profile.
#pragma once

#include <cstdint>

// Accepts the content profile's five parameters; a profile handed over after
// the application-content module was loaded or initialized ends the process.
void runtime_content_configure(const uint32_t parameters[5]);
// The function of one of the module's six raw import names, or null.
void* runtime_content_resolve(const char* import_name);
void runtime_content_report();

// The system-module calls, also served under their symbol names.
int32_t runtime_sysmodule_load(uint16_t id);
int32_t runtime_sysmodule_is_loaded(uint16_t id);
int32_t runtime_sysmodule_unload(uint16_t id);
