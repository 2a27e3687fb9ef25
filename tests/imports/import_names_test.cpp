/*
 * Checks the lookup from import name to symbol name: the table's size, its first and last entries,
 * and that only a complete match is found.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime_import_names.h"

namespace {

TEST(ImportNamesTest, LookupIsExactAndFollowsTableOrder) {
    // These values pin the table, so a change to its length or to either end must be matched here.
    ASSERT_EQ(import_name_count, 1264u);
    EXPECT_STREQ(import_names[0].import_name, "bzQExy189ZI#q#q");
    EXPECT_STREQ(import_names[0].symbol_name, "_init_env");
    EXPECT_STREQ(import_names[import_name_count - 1].import_name, "iCq5xW5KQW4#p#o");
    EXPECT_STREQ(import_names[import_name_count - 1].symbol_name, "sceNpWordFilterCreateRequest");

    const struct {
        const char* import_name;
        const char* symbol; // null: not in the table
    } rows[] = {
        {"Ou3iL1abvng#p#J", "__stack_chk_fail"},
        {"Ou3iL1abvng#q#q", nullptr}, // same NID, other library and module
        {"Q3VBxCXhUHs#q#q", "memcpy"},
        {"ZT4ODD2Ts9o#libSceLibcInternal", "Need_sceLibcInternal"},
        {"Q3VBxCXhUHs", nullptr}, // a prefix is not a match
        {"Q3VBxCXhUHs#q#q#", nullptr},
        {"", nullptr},
    };
    for (const auto& row : rows) {
        const char* symbol = runtime_import_symbol(row.import_name);
        if (row.symbol == nullptr) {
            EXPECT_EQ(symbol, nullptr) << row.import_name;
        } else {
            // Fatal on null, because building a std::string from a null pointer is undefined.
            ASSERT_NE(symbol, nullptr) << row.import_name;
            EXPECT_EQ(std::string{symbol}, row.symbol) << row.import_name;
        }
    }
}

} // namespace
