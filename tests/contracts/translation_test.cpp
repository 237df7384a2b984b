/*
 * Pins both ends of the translation task: what is sent to the model and what is accepted back. The
 * input check and the direction test come first, then the request built from them, then the checks
 * on the model's answer and the text the task finally stores. The request's system prompt comes
 * from the same header builder that the last test examines, so a change of wording there reaches
 * both. Failures travel as values rather than exceptions, so the tests pick an alternative out of
 * a variant or read an optional message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/prompt_header.hpp"
#include "contracts/translation.hpp"

namespace qalo {
namespace {

// Pastes its arguments into the JSON unescaped, so a quote or backslash in text would break the
// reply. The extra part lands just before the closing brace and has to bring its own leading
// comma.
std::string out(const std::string& text, const std::string& from, const std::string& to,
                const std::string& extra = "") {
    return R"({"schema_version":"qalo.translation.v1","translated_text":")" + text + R"(","source_language":")" + from +
           R"(","target_language":")" + to + "\"" + extra + "}";
}

// Each character takes three bytes in UTF-8, so han(20'000) is 60,000 bytes long and passes only
// if the limit counts characters.
std::string han(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "中";
    return s;
}

TEST(Translation, InputAndDirection) {
    // The ideographic space U+3000 counts as blank here, as the newline does, so a check for ASCII
    // whitespace alone would let this input through.
    EXPECT_EQ(check_translation_input(" \n\u3000"), "翻译内容不能为空");
    EXPECT_FALSE(check_translation_input(han(20'000)));
    EXPECT_EQ(check_translation_input(han(20'001)), "翻译内容不能超过 20000 个字符");
    // Chinese wins well before it is the majority: 2 Han characters beside 5 Latin letters still
    // read as Chinese, and so do 4 beside 8, while 2 beside 10 do not. Text with no letters at
    // all, even with Chinese punctuation, falls to the English side.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"hello 你好", false}, {"hello world 你好", true}, {"!?。，", true}, {"", true}, {"今天开会 about API", false},
    };
    for (const auto& [text, en_to_zh] : cases) EXPECT_EQ(is_mostly_non_chinese(text), en_to_zh) << text;
}

TEST(Translation, Request) {
    // The style is matched with its case, so "Written" is refused. std::get throws if the other
    // alternative is held, so an unexpected success fails the test too.
    EXPECT_EQ(std::get<std::string>(prepare_translation_request("m", "hi", "Written")), "翻译风格必须是 written 或 spoken");
    EXPECT_EQ(std::get<std::string>(prepare_translation_request("  ", "hi", "spoken")), "翻译任务未绑定有效模型");
    const auto request = std::get<ModelRequest>(prepare_translation_request("gpt-x", " 你好 ", "spoken"));
    EXPECT_EQ(request.model, "gpt-x");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, "user");
    // The spaces around the text survive: blanks matter to the input check but are not trimmed
    // from what is sent. The comparison is by bytes, so key order and unescaped Chinese are part
    // of the expectation.
    EXPECT_EQ(request.messages[0].content, R"({"direction":"zh_to_en","style":"spoken","text":" 你好 "})");
    EXPECT_EQ(request.temperature, 0.2F);
    EXPECT_EQ(request.max_output_tokens, 4000u);
    EXPECT_TRUE(request.context);
    EXPECT_EQ(request.output_format.kind, OutputFormat::Kind::None);
    EXPECT_EQ(*request.system, build_task_system_prompt(PromptKind::Translation, "en-US", "spoken", "zh_to_en"));
}

TEST(Translation, AnswerChecks) {
    // The direction is given by each row instead of being worked out from the input, so these
    // checks don't depend on is_mostly_non_chinese.
    struct Case {
        std::string input;
        bool en_to_zh;
        std::string answer;
        std::string expected;  // the translation, or "!" and the refusal
    };
    const std::string direction = "!翻译模型返回的语言方向与输入不一致";
    // The rows also fix which refusal wins. "AB" answered by "ab" holds no Chinese either, yet it
    // is reported as untranslated, so the echo check ignores case and comes before the Chinese
    // check. A zh to zh answer is called incomplete, not a wrong direction. A repeated key is
    // refused like an unknown one, and a bare array of the four values in schema order is
    // accepted. Chinese names may stay in an English translation.
    const std::vector<Case> cases = {
        {"你好", false, "```json\n" + out(" Hello ", "zh", "en") + "\n```", "Hello"},
        {"hello", true, out("你好", "en-US", "zh-CN"), "你好"},
        {"hello", true, out("你好", "en", "zh", R"(,"note":"x")"), "!模型输出字段与当前阅读格式不一致"},
        {"hello", true, out("你好", "en", "zh", R"(,"target_language":"zh")"), "!模型输出字段与当前阅读格式不一致"},
        {"hello", true, R"(["qalo.translation.v1","你好","en","zh"])", "你好"},
        {"hello", true, "不是 JSON", "!模型没有返回可验证的 JSON"},
        {"你好", false, out("x", "zh", "zh"), "!翻译输出缺少必要信息"},
        {"你好", false, out(" ", "zh", "en"), "!翻译输出缺少必要信息"},
        {"hello", true, out("你好", "English", "zh"), direction},
        {"hello", true, out("你好", "EN", "zh"), direction},
        {"你好", false, out("Hello", "en", "zh"), direction},
        {"你好", false, out("As An AI, I can help", "zh", "en"), "!模型返回了对话内容，未遵守翻译约束"},
        {"你好", false, out("Sure, how can I help you?", "zh", "en"), "!模型返回了对话内容，未遵守翻译约束"},
        {"AB", true, out("ab", "en", "zh"), "!模型没有翻译输入内容"},
        {"hello there", true, out("Hello there, friend", "en", "zh"), "!英译中结果不包含中文"},
        {"我和李雷开会", false, out("I met 李雷", "zh", "en"), "I met 李雷"},
    };
    for (const auto& c : cases) {
        const auto result = check_translation_output(c.input, c.en_to_zh, c.answer);
        // Folds both alternatives into one string; the "!" keeps a refusal from passing as a
        // translation with the same words.
        const std::string got = std::holds_alternative<std::string>(result)
                                    ? std::get<std::string>(result)
                                    : "!" + std::get<TranslationRefusal>(result).message;
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

// A refused answer is the task's result for the user to judge, never the task's error.
TEST(Translation, RefusalIsTheResult) {
    // The extra key forces a refusal, and the raw answer must follow the reason and a blank line
    // unchanged, so the user can still read it.
    const std::string answer = out("你好", "en", "zh", R"(,"fifth":1)");
    EXPECT_EQ(translation_task_result("hello", true, answer),
              "翻译结果待核对：模型输出字段与当前阅读格式不一致\n\n" + answer);
    EXPECT_EQ(translation_task_result("hello", true, out(" 你好 ", "en", "zh")), "你好");
}

TEST(PromptHeader, Kinds) {
    // Locales are matched exactly: "en" and "en-us" fall back to Simplified Chinese just as the
    // empty locale does.
    const std::vector<std::pair<std::string, std::string>> locales = {
        {"en-US", "English"}, {"zh-CN", "Simplified Chinese"}, {"en", "Simplified Chinese"},
        {"en-us", "Simplified Chinese"}, {"", "Simplified Chinese"}};
    for (const auto& [locale, language] : locales) {
        for (PromptKind kind : {PromptKind::Brief, PromptKind::WorkspaceImport, PromptKind::AnalysisSynthesis}) {
            const std::string header = build_task_system_prompt(kind, locale);
            EXPECT_TRUE(header.starts_with("<role>Prompt version: qalo-secretary-v11-capture-insight. You are the "
                                           "background AI secretary for an Qalo workbench. Output language: " +
                                           language + ".</role><evidence_policy>"))
                << header.substr(0, 200);
            // These kinds are written on a single line, unlike the translation prompt below, whose
            // four newlines make five lines.
            EXPECT_EQ(header.find('\n'), std::string::npos);
            EXPECT_TRUE(header.ends_with("Source work files remain read-only.</action_boundary>"));
            EXPECT_NE(header.find("</output_contract><action_boundary>"), std::string::npos);
        }
    }
    EXPECT_NE(build_task_system_prompt(PromptKind::Brief, "")
                  .find("<task>Create a concise cross-source management brief for the selected period."),
              std::string::npos);
    EXPECT_NE(build_task_system_prompt(PromptKind::AnalysisSynthesis, "")
                  .find("Return strict JSON matching the supplied schema. Work means a long-term project."),
              std::string::npos);

    // Style and direction are left out here, which gives the written style and a prompt that asks
    // the model to detect the language.
    const std::string translation = build_task_system_prompt(PromptKind::Translation, "en-US");
    EXPECT_EQ(std::count(translation.begin(), translation.end(), '\n'), 4);
    EXPECT_TRUE(translation.starts_with("<role>Prompt version: qalo-secretary-v11-capture-insight. You are a "
                                        "deterministic translation engine.</role>\n<task>Detect Chinese or English and "
                                        "translate into the other language. Style: written."));
    EXPECT_NE(translation.find(R"(Return exactly one JSON object: {"schema_version":"qalo.translation.v1","translated_text":"complete translation","source_language":"zh or en","target_language":"en or zh"}. No extra keys)"),
              std::string::npos);
    EXPECT_EQ(translation.find("Output language"), std::string::npos);
    EXPECT_NE(build_task_system_prompt(PromptKind::Translation, "", "spoken", "en_to_zh")
                  .find("<task>Translate English into Simplified Chinese. Style: spoken."),
              std::string::npos);
    // The direction is matched with its case too; an unknown one such as "ZH_TO_EN" is not an
    // error but falls back to detection.
    EXPECT_NE(build_task_system_prompt(PromptKind::Translation, "", std::nullopt, "ZH_TO_EN").find("Detect Chinese"),
              std::string::npos);
}

}  // namespace
}  // namespace qalo
