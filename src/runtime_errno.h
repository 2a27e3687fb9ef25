// The guest's error number: one per host thread, set by every POSIX-style
// entry of the guest runtime.
#pragma once

// Address of the calling thread's guest errno.
int* runtime_errno();
