#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

TEST(MattersJsonRows, ValuesByStorageClassAndKeysSorted) {
    MattersFixture f;
    f.db([](Connection& c) {
        const auto rows = query_json_rows(
            c, "SELECT 'n' AS name, 7 AS id, 1.5 AS archived, NULL AS z, x'00' AS b, 9 AS id2, 3 AS id2 -- trailing");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].dump(), R"({"archived":1.5,"b":null,"id":7,"id2":3,"name":"n","z":null})");
        EXPECT_TRUE(query_json_rows(c, "SELECT 1 WHERE 0").empty());
        EXPECT_EQ(query_json_rows(c, "SELECT ?1 + ?2 AS s", {std::int64_t{2}, std::int64_t{3}})[0]["s"], 5);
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
    EXPECT_FALSE(same_json_value(a, Json::parse(R"({"a":1,"b":[{"x":"","y":"t"}],"c":0.25})")));
    EXPECT_FALSE(same_json_value(a, Json::parse(R"({"a":1,"b":[{"x":null,"y":"t"}],"c":0.25,"d":1})")));
    EXPECT_FALSE(same_json_value(Json::parse("[1,2]"), Json::parse("[2,1]")));
    EXPECT_TRUE(same_json_value(Json(std::int64_t{5}), Json::parse("5")));
}

}  // namespace
}  // namespace qalo
