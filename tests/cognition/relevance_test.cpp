/*
 * Checks how a query is split into tokens, how those tokens score a text and how the score chooses
 * the excerpt shown from a long text. Tokens feed the scoring, and the best-scoring window gives
 * the start of the excerpt, which is cut shorter than the window and put under a header line.
 * Literal cases fix the edges, and a slow reference search checks the chosen start on generated
 * text. Positions and lengths are counted in characters, not bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "util/relevance.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

using Tokens = std::vector<std::string>;

// "AI", "ab" and "cd" are dropped as too short, while two Chinese characters are enough. A longer
// Chinese run gives itself plus each neighbouring pair, so four characters yield four tokens. The
// expected lists are in byte order, lower-casing covers Ä as well, and a word of 60 letters is cut
// to 40.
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
    // Numbering from 1000 gives all the words four digits, so byte order and numeric order agree
    // and w1000 must come first.
    for (int i = 0; i < 150; ++i) query += "w" + std::to_string(1000 + i) + " ";
    const Tokens tokens = tokenize_query(query);
    ASSERT_EQ(tokens.size(), 100u);
    EXPECT_EQ(tokens.front(), "w1000");
    EXPECT_TRUE(std::is_sorted(tokens.begin(), tokens.end()));
}

// The score is the number of tokens found, not of occurrences: "report" appears twice in the
// second text and still gives 1.
TEST(CountQueryTermHits, SubstringsCountOnce) {
    EXPECT_EQ(count_query_term_hits("报告", "本周报告"), 1u);
    EXPECT_EQ(count_query_term_hits("Report", "REPORTS and reports"), 1u);
    EXPECT_EQ(count_query_term_hits("alpha beta", "ALPHA"), 1u);
    EXPECT_EQ(count_query_term_hits("", "anything"), 0u);
}

TEST(SelectRelevantExcerpt, WindowsAndHeader) {
    const std::string text(1000, 'a');
    // A text of exactly the window's length comes back unchanged, with no header.
    EXPECT_EQ(select_relevant_excerpt(text, "x", 1000), text);

    struct Case {
        std::size_t window;
        std::size_t excerpt_chars;
    };
    // The excerpt is three quarters of the window: 400 gives 300 and 100 gives 75. A window of 1
    // still shows one character. With an empty query no window scores, so the excerpt starts at 0.
    for (const Case c : {Case{400, 300}, Case{100, 75}, Case{1, 1}}) {
        const std::string out = select_relevant_excerpt(text, "", c.window);
        const std::string header = "[节选 0.." + std::to_string(c.excerpt_chars) + " / 1000 字符；未展示部分不能据此推断]\n";
        EXPECT_EQ(out, header + std::string(c.excerpt_chars, 'a')) << c.window;
    }
}

TEST(SelectRelevantExcerpt, PicksBestWindowEarliestOnTies) {
    // Windows of 100 with step 50; "needle" sits at characters 600..605 and 800..805.
    std::string text(1000, '.');
    // Six characters replace six, so the length stays 1000 and the positions hold.
    text.replace(600, 6, "needle");
    text.replace(800, 6, "needle");
    const std::string out = select_relevant_excerpt(text, "needle", 100);
    // The windows at 550 and 600 both contain the first needle, and later ones contain the second,
    // all with score 1. The earliest wins, and 75 characters from 550 end at 625.
    EXPECT_EQ(out.substr(0, out.find('\n')), "[节选 550..625 / 1000 字符；未展示部分不能据此推断]");
}

// Each 字 takes three bytes in UTF-8. Counting bytes would give a total of 900 instead of 300 and
// could cut a character in half.
TEST(SelectRelevantExcerpt, CountsCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "字";
    const std::string out = select_relevant_excerpt(text, "", 200);
    EXPECT_EQ(char_count(out.substr(out.find('\n') + 1)), 150u);
    EXPECT_TRUE(out.starts_with("[节选 0..150 / 300 字符"));
}


// The windowed definition, copying and lower-casing every window.
std::size_t reference_best_start(const std::string& text, const std::string& query, std::size_t window) {
    const Tokens tokens = tokenize_query(query);
    const std::size_t n = char_count(text);
    // Half of a window of 1 is 0, and a step of 0 would keep the loop at the same start for ever.
    const std::size_t step = std::max<std::size_t>(window / 2, 1);
    std::size_t best = 0, best_score = 0;
    for (std::size_t start = 0; start < n; start += step) {
        // Slicing comes before lower-casing, so start keeps counting characters of the original
        // text even where lower-casing changes a length.
        const std::string lowered = lowercase(char_slice(text, start, std::min(n, start + window)));
        std::size_t score = 0;
        for (const auto& token : tokens) score += lowered.find(token) != std::string::npos;
        // The strict comparison keeps the earliest window on a tie. Start 0 is taken whatever its
        // score, so a query without hits gives 0.
        if (start == 0 || score > best_score) best_score = score, best = start;
    }
    return best;
}

// An excerpt without a newline is returned whole, because find then gives npos.
std::string header_of(const std::string& excerpt) { return excerpt.substr(0, excerpt.find('\n')); }

TEST(SelectRelevantExcerpt, SmallBudgetsAndKeywordCounting) {
    struct Case {
        const char* text;
        const char* query;
        std::size_t window;
        const char* expected;
    };
    const Case cases[] = {
        {"", "x", 0, ""},
        {"abcdefgh", "x", 8, "abcdefgh"},
        // Budget 8: step 4, cut 2; windows start at 0, 4 and 8.
        {"abcdefghi", "ghi", 8, "[节选 4..9 / 9 字符；未展示部分不能据此推断]\nefghi"},
        {"abcdefghi", "", 8, "[节选 0..6 / 9 字符；未展示部分不能据此推断]\nabcdef"},
        // A keyword twice in a window counts once, so two keywords win.
        {"catcatca........dogfox..", "cat dog fox", 8, "[节选 16..22 / 24 字符；未展示部分不能据此推断]\ndogfox"},
        {"....................REPORT", "report", 8, "[节选 20..26 / 26 字符；未展示部分不能据此推断]\nREPORT"},
        {"周报周报周报周报周报项目进度好", "项目进度", 8, "[节选 8..14 / 15 字符；未展示部分不能据此推断]\n周报项目进度"},
    };
    // In the "ghi" case the window at 0 ends before the i, so start 4 wins, and 4 plus 6 is
    // clamped to the text's end at 9. In the last case the window at 4 holds only 项目, while the
    // one at 8 holds all four tokens.
    for (const Case& c : cases) {
        EXPECT_EQ(select_relevant_excerpt(c.text, c.query, c.window), c.expected) << c.text << " / " << c.query;
    }
}

TEST(SelectRelevantExcerpt, MatchesTheWindowedDefinition) {
    // Mixed scripts, case changes and tokens crossing window edges.
    const std::vector<std::string> pieces = {"Alpha", "beta", " ", "项目", "进度", "ÄBC", "gamma", "，", "x", "İstanbul"};
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::uint32_t seed = 7;
    // The unsigned multiplication wraps by definition. The index comes from the upper bits because
    // the low bits of such a generator repeat in short cycles.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % pieces.size(); };
    for (int round = 0; round < 40; ++round) {
        std::string text;
        for (int i = 0; i < 200; ++i) text += pieces[next()];
        // The joined pieces and "alphabeta" match only where the same pieces happen to be
        // neighbours in the text, which makes hits that a window edge can split.
        const std::string query = pieces[next()] + " " + pieces[next()] + pieces[next()] + " alphabeta";
        for (const std::size_t window : {3u, 16u, 61u, 400u}) {
            const std::string out = select_relevant_excerpt(text, query, window);
            const std::size_t start = reference_best_start(text, query, window);
            // The two dots belong to the compared prefix; without them an expected start of 5
            // would also accept 50.
            EXPECT_TRUE(header_of(out).starts_with("[节选 " + std::to_string(start) + ".."))
                << header_of(out) << " want " << start << " query " << query << " window " << window;
        }
    }
}

}  // namespace
}  // namespace qalo
