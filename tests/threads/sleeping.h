// Waits until a thread of this process sleeps in the kernel, so that a test
// knows a waiter has really queued before it acts.
#pragma once

#include <cstdio>
#include <sys/types.h>
#include <thread>

inline void wait_until_sleeping(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    for (;;) {
        char state = 0;
        if (FILE* file = std::fopen(path, "r")) {
            // The state follows the parenthesised name.
            int c;
            while ((c = std::fgetc(file)) != EOF && c != ')') {
            }
            if (std::fscanf(file, " %c", &state) != 1) {
                state = 0;
            }
            std::fclose(file);
        }
        if (state == 'S') {
            return;
        }
        std::this_thread::yield();
    }
}
