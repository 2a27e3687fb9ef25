// Printing for guest programs. The console's libc is not part of this
// runtime, so they print with the write system call itself; strlen is an
// import the host serves.
#pragma once

typedef unsigned long size_t;

size_t strlen(const char* text);

static inline void print(const char* text) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(1L), "D"(1L), "S"(text), "d"(strlen(text))
                     : "rcx", "r11", "memory");
    (void)result;
}

static inline void print_number(unsigned long value) {
    char digits[24];
    int at = sizeof(digits) - 1;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    print(digits + at);
}
