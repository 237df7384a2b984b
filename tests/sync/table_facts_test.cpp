#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "sync/references.hpp"
#include "sync/table_facts.hpp"

namespace qalo {
namespace {

// Every synced table has its row of facts, in the registry's order, found by name and by entry.
TEST(SyncTableFacts, EverySyncedTableHasItsRow) {
    const auto tables = sync_tables();
    const auto facts = sync_table_facts();
    ASSERT_EQ(facts.size(), tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(facts[i].table, tables[i].table) << i;
        EXPECT_EQ(&facts_of(tables[i]), &facts[i]) << tables[i].table;
        EXPECT_EQ(find_table_facts(tables[i].table), &facts[i]) << tables[i].table;
    }
    EXPECT_EQ(find_table_facts("sync_row_versions"), nullptr);
}

// The kinds a row names lead back to its table; a work link comes with its pseudo column.
TEST(SyncTableFacts, KindsLeadBackToTheirTables) {
    for (const auto& row : sync_table_facts()) {
        for (const std::string_view kind : {row.link_kind, row.source_kind}) {
            if (kind.empty()) continue;
            EXPECT_EQ(sync_table_for_kind(kind), row.table) << kind;
        }
        EXPECT_EQ(!row.link_kind.empty(), row.pseudo_column == PseudoColumn::clinical_work_id) << row.table;
    }
}

// Each secondary key named is a UNIQUE index of its table, over those columns in that order, a
// scope is a column of its table and a pseudo column is none.
TEST(SyncTableFacts, SecondaryKeysAndPseudoColumnsMatchTheSchema) {
    testing::TempDir dir;
    Connection db = open_database(dir.path() / "facts.db");
    for (const auto& row : sync_table_facts()) {
        std::set<std::string> columns;
        Statement info = db.query("SELECT name FROM pragma_table_info(?1)", row.table);
        while (info.step()) columns.insert(info.get_text(0));
        ASSERT_FALSE(columns.empty()) << row.table;
        EXPECT_TRUE(!row.works_scope || columns.contains("scope_json")) << row.table;
        if (row.pseudo_column != PseudoColumn::none) {
            EXPECT_FALSE(columns.contains(std::string(pseudo_column_name(row.pseudo_column)))) << row.table;
        }
        for (const auto& key : row.secondary_keys) {
            EXPECT_EQ(key.table, row.table);
            bool indexed = false;
            Statement indexes = db.query("SELECT name FROM pragma_index_list(?1) WHERE \"unique\"=1", row.table);
            while (indexes.step() && !indexed) {
                std::vector<std::string> indexed_columns;
                Statement on = db.query("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", indexes.get_text(0));
                while (on.step()) indexed_columns.push_back(on.get_text(0));
                indexed = std::equal(key.columns.begin(), key.columns.end(), indexed_columns.begin(),
                                     indexed_columns.end());
            }
            EXPECT_TRUE(indexed) << row.table << " " << key.columns.front();
        }
    }
}

}  // namespace
}  // namespace qalo
