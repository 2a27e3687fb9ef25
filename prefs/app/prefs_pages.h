#pragma once

#include <cstdint>

struct PrefsApp;

// Draws the settings window with the page of the selected tab and acts on
// what the user did with its controls.
void PrefsDrawWindow(PrefsApp* app, uint64_t now_ms);
