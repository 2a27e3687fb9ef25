// The guest's mutexes and condition variables, in the scePthread... form
// (PS4 codes) and the pthread_... form (error numbers), on one set of host
// objects. The game holds each object as a 64-bit word of its own; 0 and 1
// mean statically initialised, and the host object is created on first use.
#pragma once

// The host function serving an import name, or null.
void* runtime_mutex_resolve(const char* import_name);
// Prints the mutex and condition-variable counters.
void runtime_mutex_report();
