// The guest's read-write locks (scePthreadRwlock...). Each lock keeps what
// every thread holds of it, so that a thread asking for a combination that
// would wait for itself is refused instead of deadlocking.
#pragma once

// The host function serving an import name, or null.
void* runtime_rwlock_resolve(const char* import_name);
// Prints the read-write lock counters.
void runtime_rwlock_report();
