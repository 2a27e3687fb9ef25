// The offline answers to the PS4 system services: user, system, network,
// dialogs, trophies, NP and PlayGo. One user is signed in, the network is
// down and every dialog answers at once.
#pragma once

#include <cstdint>

// The function serving `import_name`, or null.
void* runtime_services_resolve(const char* import_name);

// One row of the trophy table with its unlock time (0 while locked); false
// for an id outside 0-39, which writes nothing. Reads the trophy file first.
bool runtime_trophy(int id, const char** name, const char** description, int* grade,
                    bool* hidden, int64_t* unlock_time);
