// docs/store-format.md against the code: its SQL blocks are the marks and
// schema objects of a store the library creates (version 2) and of the
// stores of version 1 it reads, text for text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;
namespace wts = wavetile::wts;

// One SQL block of the document, or what a store holds: PRAGMA values and
// CREATE statements as SQLite keeps them (without the semicolon).
struct SchemaBlock {
    std::map<std::string, std::string> pragmas;
    std::vector<std::string> statements;
};

// The blocks of the document, by the version their first line names
// ("-- format version N"). Statements are separated by blank lines.
std::map<int, SchemaBlock> DocumentedSchemas(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::map<int, SchemaBlock> blocks;
    SchemaBlock* block = nullptr;
    bool inSql = false;
    std::string statement, line;
    const auto endStatement = [&] {
        if (block && !statement.empty()) {
            statement.pop_back();  // the last newline
            EXPECT_EQ(statement.back(), ';') << statement;
            statement.pop_back();
            block->statements.push_back(statement);
        }
        statement.clear();
    };
    while (std::getline(in, line)) {
        if (!inSql) {
            inSql = line == "```sql";
            block = nullptr;
            continue;
        }
        if (line == "```") {
            endStatement();
            inSql = false;
        } else if (line.rfind("-- format version ", 0) == 0) {
            block = &blocks[std::stoi(line.substr(18))];
        } else if (line.rfind("PRAGMA ", 0) == 0 && line.back() == ';') {
            const std::size_t eq = line.find(" = ");
            EXPECT_NE(eq, std::string::npos) << line;
            if (block && eq != std::string::npos) {
                block->pragmas[line.substr(7, eq - 7)] = line.substr(eq + 3, line.size() - eq - 4);
            }
        } else if (line.empty()) {
            endStatement();
        } else {
            statement += line + "\n";
        }
    }
    return blocks;
}

// The same of a store's file: its PRAGMA values of `names` and the text of
// every schema object that has one, in the order of their text.
SchemaBlock StoredSchema(const std::string& path, const std::map<std::string, std::string>& names) {
    SchemaBlock out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
    const auto each = [&](const std::string& sql, const auto& fn) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) fn(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    };
    for (const auto& entry : names) {
        const std::string& name = entry.first;
        each("PRAGMA " + name, [&](const char* value) { out.pragmas[name] = value; });
    }
    each("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY sql",
         [&](const char* sql) { out.statements.emplace_back(sql); });
    sqlite3_close(db);
    return out;
}

TEST(WtsStoreFormat, TheDocumentedSchemaIsTheOneStoresHold) {
    const std::map<int, SchemaBlock> documented =
        DocumentedSchemas(fs::path(WAVETILE_SOURCE_DIR) / "docs/store-format.md");
    ASSERT_EQ(documented.size(), 2u);
    ASSERT_TRUE(documented.count(1) && documented.count(wts::kStoreVersion));

    TempDir dir;
    const std::string created = dir / "new.wts";
    {
        wts::TileStore store = wts::TileStore::Open(created, true);
        store.Begin();
        store.Commit();
    }
    const std::map<int, std::string> stores = {
        {wts::kStoreVersion, created},
        {1, fs::path(WAVETILE_SOURCE_DIR) / "tests/data/stores_v1/gray.wts"},
    };
    for (const auto& [version, path] : stores) {
        SCOPED_TRACE("version " + std::to_string(version));
        const SchemaBlock& doc = documented.at(version);
        EXPECT_EQ(doc.pragmas.at("user_version"), std::to_string(version));
        EXPECT_EQ(doc.pragmas.at("application_id"), std::to_string(wts::kStoreApplicationId));
        const SchemaBlock stored = StoredSchema(path, doc.pragmas);
        EXPECT_EQ(stored.pragmas, doc.pragmas);
        std::vector<std::string> statements = doc.statements;
        std::sort(statements.begin(), statements.end());
        EXPECT_EQ(stored.statements, statements);
    }
}

}  // namespace
}  // namespace wavetile::testing
