#pragma once

#include <cstddef>

// The import-name table: every import name "NID#library#module" that the
// game's boot files use, with the system-library symbol it stands for. The
// rows live in src/import_names.tsv, which tools/mkboot.py reads too.
struct import_name_row {
    const char* import_name;
    const char* symbol_name;
};

extern const import_name_row import_names[];
extern const std::size_t import_name_count;

// The symbol name of the first row whose import name equals `import_name`
// exactly, or null.
const char* runtime_import_symbol(const char* import_name);
