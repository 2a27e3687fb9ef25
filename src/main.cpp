#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--content-profile file] "
                 "[--app0 dir] [--user dir] [--patches file] [--import-aliases file] "
                 "[--import-report file] [--dump-image file] [--stop-before-entry] "
                 "[--timeout seconds]\n",
                 argc > 0 ? argv[0] : "zovrun");
    return 1;
}
