// The guest's kernel counting semaphores (sceKernel...Sema): host records
// with a queue of waiting threads in arrival order, each woken through its
// own condition, so that a signal wakes exactly the waiters it satisfies.
#pragma once

// The host function serving an import name, or null.
void* runtime_sema_resolve(const char* import_name);
// Prints the semaphore counters.
void runtime_sema_report();
