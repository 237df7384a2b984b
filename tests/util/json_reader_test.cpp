#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace qalo {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
    for (const std::string bad : {"", "nope", "{\"a\":1", "\"\xc4\xe3\"", "[1] 2"}) {
        const std::string got = read(bad);
        EXPECT_TRUE(got.starts_with("!")) << bad << " gave " << got;
    }
    EXPECT_THROW(parse_outside_json("{"), std::runtime_error);
}

}  // namespace
}  // namespace qalo
