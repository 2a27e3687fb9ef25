#include "runtime_import_names.h"

#include <cstring>

const import_name_row import_names[] = {
#include "import_names.inc"
};

const std::size_t import_name_count = sizeof(import_names) / sizeof(import_names[0]);

const char* runtime_import_symbol(const char* import_name) {
    // A linear scan in table order: the first equal row wins, and binding
    // happens once per import at start-up.
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].import_name, import_name) == 0) {
            return import_names[i].symbol_name;
        }
    }
    return nullptr;
}
