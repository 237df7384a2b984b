/*
 * Checks the two ways query results become JSON: whole row objects, and canonical text written
 * straight from the row. The object form is tested first for its value mapping and parameter
 * checks, then serves as the reference that the direct text must equal byte for byte. A comparison
 * that ignores member order is tested between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "util/json_text.hpp"
#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

TEST(MattersJsonRows, ValuesByStorageClassAndKeysSorted) {
    MattersFixture f;
    f.db([](Connection& c) {
        // A blob becomes null, and of two columns with the same name the last wins, so id2 is 3
        // and not 9. A trailing comment does not count as a second statement.
        const auto rows = query_json_rows(
            c, "SELECT 'n' AS name, 7 AS id, 1.5 AS archived, NULL AS z, x'00' AS b, 9 AS id2, 3 AS id2 -- trailing");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].dump(), R"({"archived":1.5,"b":null,"id":7,"id2":3,"name":"n","z":null})");
        EXPECT_TRUE(query_json_rows(c, "SELECT 1 WHERE 0").empty());
        EXPECT_EQ(query_json_rows(c, "SELECT ?1 + ?2 AS s", {std::int64_t{2}, std::int64_t{3}})[0]["s"], 5);
        // Two placeholders with one value and then with three: the count must match exactly in
        // both directions.
        for (const std::vector<SqlParam>& params :
             {std::vector<SqlParam>{std::int64_t{1}}, std::vector<SqlParam>{std::int64_t{1}, nullptr, true}}) {
            EXPECT_THROW(query_json_rows(c, "SELECT ?1, ?2", params), DbError);
        }
        EXPECT_THROW(query_json_rows(c, "SELECT 1; SELECT 2"), DbError);
    });
}

TEST(MattersJsonRows, SameValueIgnoresMemberOrderOnly) {
    const Json a = Json::parse(R"({"a":1,"b":[{"x":null,"y":"t"}],"c":0.25})");
    EXPECT_TRUE(same_json_value(a, Json::parse(R"({"c":0.25,"b":[{"y":"t","x":null}],"a":1})")));
    // Null and the empty string are different values, an additional member counts, and array order
    // is significant.
    EXPECT_FALSE(same_json_value(a, Json::parse(R"({"a":1,"b":[{"x":"","y":"t"}],"c":0.25})")));
    EXPECT_FALSE(same_json_value(a, Json::parse(R"({"a":1,"b":[{"x":null,"y":"t"}],"c":0.25,"d":1})")));
    EXPECT_FALSE(same_json_value(Json::parse("[1,2]"), Json::parse("[2,1]")));
    // The JSON parser stores a non-negative integer as unsigned, so equality has to hold across
    // signed and unsigned 5.
    EXPECT_TRUE(same_json_value(Json(std::int64_t{5}), Json::parse("5")));
}

// The ranked corpus compares these texts with those of the built rows: any byte apart
// changes which sources are kept.
TEST(MattersJsonRows, CanonicalRowsWriteTheTextOfTheRowsObjects) {
    MattersFixture f;
    f.db([](Connection& c) {
        // Picks values whose text is easy to get wrong: an infinite product, negative zero, the
        // largest 64-bit integer, control characters, the invalid UTF-8 byte ff between two
        // letters, and a column name containing a quote. UNION ALL takes its column names from the
        // first SELECT, so the second row reuses them.
        const std::string sql =
            "SELECT 'n' AS name, -7 AS id, 1.5 AS a, 1e300*1e300 AS inf, 0.1 AS tenth, 3.0 AS whole, NULL AS z, "
            "x'00' AS b, 9 AS dup, 3 AS dup, 'tab\t'||char(10)||char(1)||'\"q\"\\' AS ctl, "
            "'中文 ü' AS cjk, CAST(x'61ff62' AS TEXT) AS bad, 'v' AS \"k\"\"q\" "
            "UNION ALL SELECT '', 9223372036854775807, -0.0, NULL, 1e-7, 123456789012345.0, 1, NULL, 1, 2, '', '', '', ''";
        std::vector<std::string> texts;
        std::vector<Json> statuses;
        visit_canonical_rows(c, sql, {}, [&](const CanonicalRow& row) {
            texts.emplace_back(row.text());
            // A lookup by name must follow the same rule for repeated columns as the row objects,
            // and a name that is absent gives null.
            statuses.push_back(Json::array({row.member("id"), row.member("dup"), row.member("missing")}));
        });
        const auto rows = query_json_rows(c, sql);
        ASSERT_EQ(texts.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(texts[i], canonical_json_text(rows[i]));
            EXPECT_EQ(statuses[i], Json::array({rows[i]["id"], rows[i]["dup"], nullptr}));
        }
        EXPECT_THROW(visit_canonical_rows(c, "SELECT ?1", {}, [](const CanonicalRow&) {}), DbError);
    });
}

}  // namespace
}  // namespace qalo
