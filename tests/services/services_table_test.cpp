/*
 * Checks the tables that lead from an imported symbol to its function. One helper walks the rows
 * of the four service families and of the np table, gathering names in a set the caller owns.
 * Those sets then show whether a name occurs twice or sits in both tables. The content resolver is
 * checked with literal names instead.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime_content.h"
#include "runtime_np.h"
#include "runtime_services_internal.h"
#include "services_call.h"

namespace {

using ServicesTest::ImportNameOf;

// Every row is a system-library symbol of the import-name table, named once,
// and the import name of that symbol reaches the row's own function.
template <typename Resolve>
void CheckRows(const runtime_export* rows, std::size_t count, Resolve resolve,
               std::set<std::string>& seen) {
    for (std::size_t i = 0; i < count; i++) {
        SCOPED_TRACE(rows[i].name);
        // The set outlives one call, so a name repeated in another service family fails here too.
        EXPECT_TRUE(seen.insert(rows[i].name).second) << "named twice";
        const char* import_name = ImportNameOf(rows[i].name);
        // A failure leaves only this helper, not the calling test, and keeps a null name from
        // reaching resolve.
        ASSERT_NE(import_name, nullptr) << "not in the import-name table";
        EXPECT_EQ(resolve(import_name), rows[i].address);
    }
}

TEST(ServicesTableTest, EveryRowIsAnImportedSymbolThatResolvesToItself) {
    std::set<std::string> services;
    std::size_t total = 0;
    for (auto family : {services_user_system_rows, services_network_rows, services_dialog_rows,
                        services_trophy_np_playgo_rows}) {
        const ServicesRows rows = family();
        CheckRows(rows.rows, rows.count, runtime_services_resolve, services);
        total += rows.count;
    }
    // The walk cannot notice a row that is gone, so the total is fixed here and must change with
    // the tables.
    EXPECT_EQ(total, 298u);

    std::set<std::string> np;
    std::size_t np_count = 0;
    const runtime_export* np_rows = runtime_np_exports(&np_count);
    CheckRows(np_rows, np_count, runtime_np_resolve, np);
    EXPECT_EQ(np_count, 92u);
    for (const std::string& name : np) {
        EXPECT_EQ(services.count(name), 0u) << name << " is in both tables";
    }
}

TEST(ServicesTableTest, ContentAnswersItsSixRawNamesOnly) {
    for (const char* name : {"g8cM39EUZ6o#M#N", "fMP5NHUOaMk#M#N", "eR2bZFAAU0Q#M#N",
                             "R9lA82OraNs#c#d", "99b82IKXpH4#c#d", "xnd8BJzAxmk#c#d"}) {
        EXPECT_NE(runtime_content_resolve(name), nullptr) << name;
    }
    // Only the last letter differs from an accepted name, so the whole string has to match, suffix
    // included.
    EXPECT_EQ(runtime_content_resolve("g8cM39EUZ6o#M#X"), nullptr);
    EXPECT_EQ(runtime_content_resolve("sceSysmoduleLoadModule"), nullptr);
}

}  // namespace
