/*
 * Pins the cleanup that turns an answer text into a bulleted summary, with its marks, source
 * references and fallback line, using tables of input and expected output.
 */
#include <gtest/gtest.h>

#include "analysis/brief_bullets.hpp"

namespace qalo {
namespace {

TEST(BriefBullets, OneMarkPerLineReplacedAndBlankLinesSkipped) {
    const struct {
        const char* answer;
        const char* bullets;
    } cases[] = {
        {"- 第一\n\n  * 第二  \r\n+ 第三", "• 第一\n• 第二\n• 第三"},
        {"• • 两个标记", "• • 两个标记"},
        {"••紧贴的两个", "• •紧贴的两个"},
        {"-紧贴 \n-", "• -紧贴\n• -"},
        {"· 中点\n▪ 方块", "• 中点\n• 方块"},
    };
    // A dash counts as a mark only with a blank after it, so "-紧贴" keeps its dash behind the new
    // bullet, while "•" is taken even when text follows directly. One mark is replaced per line,
    // so a second one stays as text.
    for (const auto& c : cases) EXPECT_EQ(normalize_brief_bullets(c.answer, "zh-CN"), c.bullets) << c.answer;
}

TEST(BriefBullets, ReferenceNamesAndTheirBracketsAreRemoved) {
    const struct {
        const char* line;
        const char* cleaned;
    } cases[] = {
        {"完成报告 (source_type: task, entity_id: 3)。", "完成报告。"},
        {"(source_id: 1)（source_type: a）", ""},
        {"完成报告（entity_id 3）", "完成报告"},
        {"见 [source_12]", "见 12]"},
        {"source_id 5 已更新", "5 已更新"},
        {"没有引用", "没有引用"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_bullet_text(c.line), c.cleaned) << c.line;
}

TEST(BriefBullets, NothingLeftGivesTheFallbackLineOfTheLocale) {
    EXPECT_EQ(normalize_brief_bullets("  \n- (source_type)\n", "zh-CN"), "• 未返回可靠摘要，请检查来源事项。");
    EXPECT_EQ(normalize_brief_bullets("", "en-US"), "• No reliable summary was returned. Review the source items.");
    // The locale is matched with its case: "en-us" is not "en-US" and gets the Chinese line.
    EXPECT_EQ(normalize_brief_bullets("", "en-us"), "• 未返回可靠摘要，请检查来源事项。");
}

}  // namespace
}  // namespace qalo
