/*
 * Checks the reading of JSON that comes from outside the program: how deep it may nest, what is
 * refused, how repeated keys are treated, and how integers are taken and compared. The read()
 * helper folds a parsed value or a refusal into one string, so that one table can hold both
 * outcomes. Documents read with read_outside_json also remember which objects repeated a key, and
 * RecordReader relies on that in its strict mode.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

#include <array>
#include <cstdint>

namespace qalo {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is the number 1, so the objects alone give the depth.
std::string objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
}

// The value's dump, or "!" and the error text.
std::string read(const std::string& text) {
    try {
        return parse_outside_json(text).dump();
    } catch (const JsonReadError& e) {
        return std::string("!") + e.what();
    }
}

TEST(OutsideJson, NestingLimit) {
    const std::string too_deep = "!JSON nesting deeper than 128 levels";
    // Arrays and objects count together: one object around 127 arrays is 128 levels and passes,
    // around 128 arrays it is 129 and fails. The 60000 unclosed brackets give the depth error, so
    // the limit strikes before the missing ends are noticed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {arrays(128), arrays(128)},
        {arrays(129), too_deep},
        {objects(128), objects(128)},
        {objects(129), too_deep},
        {R"({"a":)" + arrays(127) + "}", R"({"a":)" + arrays(127) + "}"},
        {R"({"a":)" + arrays(128) + "}", too_deep},
        {"[1," + arrays(128) + "]", too_deep},
        {arrays(60000), too_deep},
        {std::string(60000, '['), too_deep},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text.substr(0, 40);
}

TEST(OutsideJson, ValuesAndRefusals) {
    EXPECT_EQ(read(R"({"b":1,"a":[true,null,"x"]})"), R"({"b":1,"a":[true,null,"x"]})") << "key order kept";
    EXPECT_EQ(read("\"\xe4\xbd\xa0\""), "\"\xe4\xbd\xa0\"");
    // In turn: no text, no JSON, an object cut short, bytes that are not UTF-8, and text after a
    // complete value.
    for (const std::string bad : {"", "nope", "{\"a\":1", "\"\xc4\xe3\"", "[1] 2"}) {
        const std::string got = read(bad);
        EXPECT_TRUE(got.starts_with("!")) << bad << " gave " << got;
    }
    EXPECT_THROW(parse_outside_json("{"), std::runtime_error);
}

TEST(OutsideJson, RepeatedKeys) {
    const std::string text = R"({"a":1,"b":{"c":[{"d":1,"d":2}]},"a":3})";
    EXPECT_THROW(read_outside_json(text, {outside_json_max_depth, RepeatedKeys::refuse}), JsonReadError);
    // By default the last value wins, at every level: "a" becomes 3 and keeps its first place, "d"
    // becomes 2.
    const JsonDocument doc = read_outside_json(text);
    EXPECT_EQ(doc.root().dump(), R"({"a":3,"b":{"c":[{"d":2}]}})");
    // The mark belongs to the object that repeats the key itself, so "b", which merely contains
    // such an object, is not marked.
    EXPECT_TRUE(doc.repeats_keys(doc.root()));
    EXPECT_FALSE(doc.repeats_keys(doc.root()["b"]));
    EXPECT_TRUE(doc.repeats_keys(doc.root()["b"]["c"][0]));
    const std::array<std::string_view, 2> names = {"a", "b"};
    const RecordReader strict{&doc, RecordMode::strict};
    const RecordReader lenient{&doc, RecordMode::lenient};
    // Strict mode refuses a record with a repeated key; lenient mode returns the fields in the
    // order of names, so index 0 is the last value of "a".
    EXPECT_THROW(strict.fields(doc.root(), names), JsonReadError);
    EXPECT_EQ(*lenient.fields(doc.root(), names)[0], 3);
}

TEST(OutsideJson, Int64EdgesAndStrictEquality) {
    // One step past either end of the range gives no value instead of wrapping around, and a
    // number written as a fraction or with an exponent is no integer even when it is whole.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt}, {"7.0", std::nullopt}, {"7e0", std::nullopt}, {"\"7\"", std::nullopt},
        {"true", std::nullopt}, {"-0", 0}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(json_int64(parse_outside_json(text)), expected) << text;
    // Beyond the range of a double, which ends near 1.8e308.
    EXPECT_THROW(parse_outside_json("1e400"), JsonReadError);
    // Half of a surrogate pair, which stands for no character.
    EXPECT_THROW(parse_outside_json("\"\\ud800\""), JsonReadError);
    const auto same = [](const char* a, const char* b) { return json_equal_strict(Json::parse(a), Json::parse(b)); };
    EXPECT_TRUE(same("7", "7"));
    EXPECT_TRUE(same("[-1,{\"a\":2,\"b\":3}]", "[-1,{\"b\":3,\"a\":2}]"));
    EXPECT_FALSE(same("7", "7.0"));
    EXPECT_FALSE(same("7", "\"7\""));
    // As 64-bit patterns these two are identical, so a comparison through a cast would call them
    // equal.
    EXPECT_FALSE(same("-1", "18446744073709551615"));
    EXPECT_FALSE(same("{\"a\":1}", "{\"a\":1,\"b\":null}"));
}

}  // namespace
}  // namespace qalo
