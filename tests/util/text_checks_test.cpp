/*
 * Checks how text typed by a user is trimmed and how blank text is treated: require_text refuses
 * it, normalize_optional_text turns it into no value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matters/matters_fixture.hpp"
#include "util/text_checks.hpp"

namespace qalo {
namespace {

using testing::keys_of;
using testing::MattersFixture;

TEST(MattersChecks, TrimAndRequiredTexts) {
    struct Case {
        std::string input, trimmed;
    };
    // Trimming covers Unicode spaces such as U+3000, U+00A0 and U+2003. U+200B is not white space
    // in Unicode and stays.
    const Case cases[] = {
        {"  a b  ", "a b"}, {"\u3000标题\u3000", "标题"}, {"\t\n\u00a0x\u2003", "x"}, {"\u3000 \n", ""}, {"", ""},
        {"\u200bzero-width stays\u200b", "\u200bzero-width stays\u200b"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_text(c.input), c.trimmed) << c.input;
    EXPECT_EQ(require_text(" Work ", "Work 标题"), "Work");
    try {
        require_text("\u3000", "工作目录名称");
        ADD_FAILURE() << "blank text accepted";
    } catch (const CommandError& e) {
        // The label passed in becomes the start of the message, so the user sees which field is
        // blank.
        EXPECT_STREQ(e.what(), "工作目录名称 不能为空");
    }
    EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_optional_text(std::string(" \u3000")), std::nullopt);
    EXPECT_EQ(normalize_optional_text(std::string(" n ")), std::optional<std::string>("n"));
}

}  // namespace
}  // namespace qalo
