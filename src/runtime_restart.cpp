#include "runtime_restart.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_host.h"

extern char** environ;

namespace {

// The most a restart command may hold; a longer one is refused, not cut.
constexpr size_t COMMAND_LINE_BYTES = 32768;

// Splits `command` into words: blanks separate them, '...' keeps everything
// literally, "..." keeps everything but \" \\ \$ \`, and a backslash outside
// quotes keeps the next character. False for an unterminated quote.
bool split_words(const char* command, std::vector<std::string>* words) {
    std::string word;
    bool in_word = false;
    for (const char* p = command; *p; p++) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words->push_back(word);
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (p[1]) {
                word += *++p;
            }
        } else if (c == '\'' || c == '"') {
            for (p++; *p != c; p++) {
                if (!*p) {
                    return false;
                }
                if (c == '"' && *p == '\\' && p[1] && std::strchr("\"\\$`", p[1])) {
                    p++;
                }
                word += *p;
            }
        } else {
            word += c;
        }
    }
    if (in_word) {
        words->push_back(word);
    }
    return true;
}

// Starts the command without passing on any descriptor but the standard
// three. 0, or the error number.
int spawn(const char* command) {
    std::vector<std::string> words;
    if (std::strlen(command) >= COMMAND_LINE_BYTES) {
        return E2BIG;
    }
    if (!split_words(command, &words) || words.empty()) {
        return EINVAL;
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace

void runtime_restart() {
    fflush(nullptr);
    printf("Runtime: restarting through the launcher\n");
    fflush(stdout);
    const char* command = getenv("ZOV_RESTART_COMMAND");
    if (!command) {
        fprintf(stderr, "runtime_restart: ZOV_RESTART_COMMAND is not set\n");
        host_end_process(1);
    }
    if (const int error = spawn(command)) {
        fprintf(stderr, "runtime_restart: CreateProcess failed (%lu)\n",
                static_cast<unsigned long>(error));
        host_end_process(1);
    }
    host_end_process(0);
}
