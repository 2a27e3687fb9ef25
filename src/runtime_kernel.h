#pragma once

// Kernel services of the guest: clocks, sleeps, event flags, signals, keys,
// system queries, and the translation of host error numbers to the guest's.

// The guest's (BSD) error number for a host errno; 5 (EIO) for anything the
// guest has no number for.
int runtime_guest_errno(int host_errno);
