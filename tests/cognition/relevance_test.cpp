#include <gtest/gtest.h>

#include "cognition/relevance.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizeQuery, WordsAndChinesePairs) {
    EXPECT_EQ(tokenize_query("AI 周报 Report2024"), (Tokens{"report2024", "周报"}));
    EXPECT_EQ(tokenize_query("项目进度"), (Tokens{"目进", "进度", "项目", "项目进度"}));
    EXPECT_EQ(tokenize_query("ab, cd"), Tokens{});
    EXPECT_EQ(tokenize_query("ÄBC äbc"), Tokens{"äbc"});
    const std::string long_word(60, 'x');
    EXPECT_EQ(tokenize_query(long_word), Tokens{std::string(40, 'x')});
}

TEST(TokenizeQuery, KeepsAtMostHundredTokens) {
    std::string query;
    for (int i = 0; i < 150; ++i) query += "w" + std::to_string(1000 + i) + " ";
    const Tokens tokens = tokenize_query(query);
    ASSERT_EQ(tokens.size(), 100u);
    EXPECT_EQ(tokens.front(), "w1000");
    EXPECT_TRUE(std::is_sorted(tokens.begin(), tokens.end()));
}

TEST(CountQueryTermHits, SubstringsCountOnce) {
    EXPECT_EQ(count_query_term_hits("报告", "本周报告"), 1u);
    EXPECT_EQ(count_query_term_hits("Report", "REPORTS and reports"), 1u);
    EXPECT_EQ(count_query_term_hits("alpha beta", "ALPHA"), 1u);
    EXPECT_EQ(count_query_term_hits("", "anything"), 0u);
}

TEST(SelectRelevantExcerpt, WindowsAndHeader) {
    const std::string text(1000, 'a');
    EXPECT_EQ(select_relevant_excerpt(text, "x", 1000), text);

    struct Case {
        std::size_t window;
        std::size_t excerpt_chars;
    };
    for (const Case c : {Case{400, 300}, Case{100, 75}, Case{1, 1}}) {
        const std::string out = select_relevant_excerpt(text, "", c.window);
        const std::string header = "[节选 0.." + std::to_string(c.excerpt_chars) + " / 1000 字符；未展示部分不能据此推断]\n";
        EXPECT_EQ(out, header + std::string(c.excerpt_chars, 'a')) << c.window;
    }
}

TEST(SelectRelevantExcerpt, PicksBestWindowEarliestOnTies) {
    // Windows of 100 with step 50; "needle" sits at characters 600..605 and 800..805.
    std::string text(1000, '.');
    text.replace(600, 6, "needle");
    text.replace(800, 6, "needle");
    const std::string out = select_relevant_excerpt(text, "needle", 100);
    EXPECT_EQ(out.substr(0, out.find('\n')), "[节选 550..625 / 1000 字符；未展示部分不能据此推断]");
}

TEST(SelectRelevantExcerpt, CountsCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "字";
    const std::string out = select_relevant_excerpt(text, "", 200);
    EXPECT_EQ(char_count(out.substr(out.find('\n') + 1)), 150u);
    EXPECT_TRUE(out.starts_with("[节选 0..150 / 300 字符"));
}

}  // namespace
}  // namespace qalo
