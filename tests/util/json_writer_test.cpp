/*
 * Holds the streaming JSON writer to the output of the tree's own dump: the same content goes
 * through both and the texts must match byte for byte. Strings are compared first, from picked
 * cases and from random bytes, then nested values with their commas, then a text long enough to
 * grow through several allocations. In the writer tests text() or take() is called once the
 * outermost array has been closed.
 */
#include "util/json_writer.hpp"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {
namespace {

// The tree's writer, as replies were written before: the reference.
std::string tree_dump(const Json& value) {
    // Compact, with non-ASCII characters left as they are. The replace handler turns invalid UTF-8
    // into U+FFFD, where the default would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(std::string_view text) {
    JsonTextBuffer out;
    append_json_string(out, text);
    return std::string(out.data(), out.size());
}

TEST(JsonWriter, StringsAreEscapedAsTheTreeWritesThem) {
    const std::vector<std::string> cases = {
        "",
        "plain ascii",
        "中文 and 😀",
        "quote \" backslash \\ slash /",
        std::string("\0\x01\x07\b\t\n\x0b\f\r\x1f\x7f", 12),
        // Invalid UTF-8: lone continuation bytes, overlongs, surrogates, past U+10FFFF,
        // sequences cut short inside and at the end, stray leads.
        "\x80", "\xbf\xbf", "\xc0\xaf", "\xc1\xbf", "\xc2", "\xc2x", "\xe0\x80\x80", "\xe0\xa0", "\xe0\xa0x",
        "\xed\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf0\x90\x80", "\xf4\x90\x80\x80",
        "\xf4\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\xff\xfe", "a\xe4\xb8b\xe4", "\xe4\xb8\xad\xe6\x96", "\xc3\x28",
        "\xe2\x82\x28", "\xf0\x28\x8c\xbc", "ok\xf0\x9f\x98\x80\xf0\x9f\x98",
    };
    for (const std::string& text : cases) {
        // On a failure the input is printed in pure ASCII, since many cases are bytes a terminal
        // could not show.
        EXPECT_EQ(written(text), tree_dump(Json(text))) << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

TEST(JsonWriter, RandomBytesAreWrittenAsTheTreeWritesThem) {
    // A fixed seed, so a round that fails will fail again.
    std::mt19937 random(13);
    // Biased towards the bytes that matter: leads, continuations, controls and escapes.
    const std::string alphabet = std::string("\x00\x01\x1f\"\\a/\x7f", 8) +
                                 "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff";
    for (int round = 0; round < 20'000; ++round) {
        // Lengths run from 0 to 11, short enough that sequences are often cut off by the end of
        // the text.
        std::string text(random() % 12, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        ASSERT_EQ(written(text), tree_dump(Json(text))) << round;
    }
}

TEST(JsonWriter, NestedValuesGetTheirCommas) {
    // The calls name no commas: the writer has to work out from its state whether a value comes
    // first, follows another or follows a key. The empty object and array check that closing a
    // container brings back the state of the one around it.
    JsonWriter w;
    w.begin_array();
    w.begin_object();
    w.key("id");
    // INT64_MIN is spelled as a subtraction because 9223372036854775808 does not fit a signed
    // 64-bit literal.
    w.number(-9'223'372'036'854'775'807 - 1);
    w.key("work_id");
    w.null();
    w.key("title");
    w.string("a\tb");
    w.key("tags");
    w.begin_array();
    w.boolean(true);
    w.string("x");
    w.begin_object();
    w.key("k");
    w.null();
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.number(7);
    w.end_array();
    const Json tree = Json::array(
        {Json{{"id", INT64_MIN}, {"work_id", nullptr}, {"title", "a\tb"}, {"tags", {true, "x", {{"k", nullptr}}}},
              {"empty", Json::object()}},
         Json::array(), 7});
    EXPECT_EQ(w.text(), tree_dump(tree));
    EXPECT_EQ(w.take().view(), tree_dump(tree));
}

// Past large_block_bytes the text moves onto pages of its own as it grows.
TEST(JsonWriter, ALongTextIsWholeAcrossItsGrowth) {
    JsonWriter w;
    Json tree = Json::array();
    w.begin_array();
    // Each string mixes multi-byte characters with a tab and a quote that need escapes, so growth
    // can fall in the middle of either.
    for (int i = 0; i < 200'000; ++i) {
        const std::string text = "第 " + std::to_string(i) + " 行\t\"";
        w.string(text);
        tree.push_back(text);
    }
    w.end_array();
    const JsonText text = w.take();
    // Guards the test itself: with a shorter text the growth under test might not happen.
    ASSERT_GT(text.view().size(), 3 * large_block_bytes);
    EXPECT_EQ(text.view(), tree_dump(tree));
    JsonText moved = text;  // copies go through the same allocator
    EXPECT_EQ(moved.view(), text.view());
}

}  // namespace
}  // namespace qalo
