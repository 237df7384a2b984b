/*
 * Builds the request for a translation and decides whether the model's answer can be taken as one.
 * The direction is guessed from the input's share of ideographs and goes to the model with the
 * text as a JSON user message. The answer is then parsed, its language tags are compared with that
 * direction, and its text is checked. Parse faults travel as AiOutputError until
 * check_translation_output turns them into a TranslationRefusal. No state is kept between calls,
 * so the caller must give the checks the same input as the request, and the direction computed
 * from it.
 */
#include "contracts/translation.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "contracts/model_output.hpp"
#include "contracts/prompt_header.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::array<std::string_view, 4> output_fields = {"schema_version", "translated_text", "source_language",
                                                           "target_language"};
// The model speaking of itself instead of translating.
constexpr std::array<std::string_view, 8> chat_phrases = {"我是vaxo", "我是qalo",       "我是ai",     "作为ai",
                                                          "how can i help", "i am an ai", "i'm an ai", "as an ai"};

// The range is U+4E00 to U+9FFF only: ideographs of the extension blocks, kana and full-width
// punctuation count neither towards the direction nor as proof of a Chinese result.
bool is_cjk(UChar32 c) { return c >= 0x4E00 && c <= 0x9FFF; }

// U8_NEXT moves i past each sequence and sets c negative for ill-formed bytes, which are skipped,
// so damaged text does not stop the walk. Offsets are 32-bit, so the text must be shorter than 2
// GiB.
template <typename F>
void each_scalar(std::string_view text, F&& f) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0) f(c);
    }
}

bool has_cjk(std::string_view text) {
    bool found = false;
    each_scalar(text, [&](UChar32 c) { found = found || is_cjk(c); });
    return found;
}

// The root locale keeps the result the same on each machine, whatever its language. Entries of
// chat_phrases must be in lower case, because they are searched for in this function's result.
std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Compares the first two bytes, case included: "zh" and "zh-CN" both match "zh", while "ZH" does
// not. The language passed must be exactly two bytes long.
bool starts_with_language(std::string_view tag, std::string_view language) {
    return tag.size() >= 2 && tag.substr(0, 2) == language;
}

TranslationRefusal refusal(std::string message) { return {std::move(message)}; }

}  // namespace

std::optional<std::string> check_translation_input(std::string_view input) {
    // Blankness is judged on the trimmed input but the length on the input as given, so
    // surrounding white space uses up the limit.
    if (trim_white_space(input).empty()) return "翻译内容不能为空";
    if (char_count(input) > translation_max_input_chars) return "翻译内容不能超过 20000 个字符";
    return std::nullopt;
}

bool is_mostly_non_chinese(std::string_view text) {
    if (text.empty()) return true;
    std::size_t letters = 0;
    std::size_t cjk = 0;
    each_scalar(text, [&](UChar32 c) {
        const auto type = u_charType(c);
        const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric) ++letters;
        if (is_cjk(c)) ++cjk;
    });
    // Ideographs are alphabetic too, so they count in both numbers. One ideograph among 5 letters
    // gives 5 < 5, false, hence Chinese; one among 6 gives 5 < 6, true. The minimum of 1 makes
    // text without letters, such as "?!", count as non-Chinese (0 < 1).
    return cjk * 5 < std::max<std::size_t>(letters, 1);
}

std::variant<ModelRequest, std::string> prepare_translation_request(std::string_view model_id, std::string_view input,
                                                                    std::string_view style) {
    if (style != "written" && style != "spoken") return std::string("翻译风格必须是 written 或 spoken");
    if (trim_white_space(model_id).empty()) return std::string("翻译任务未绑定有效模型");
    const std::string_view direction = is_mostly_non_chinese(input) ? "en_to_zh" : "zh_to_en";
    const Json message{{"direction", direction}, {"style", style}, {"text", input}};
    ModelRequest request;
    request.model = std::string(model_id);
    request.system = build_task_system_prompt(PromptKind::Translation, "zh-CN", style, direction);
    // With its default handler dump throws on invalid UTF-8; replace puts U+FFFD in place of the
    // bad bytes, so such input still yields a request.
    request.messages.push_back({"user", message.dump(-1, ' ', false, Json::error_handler_t::replace)});
    request.temperature = 0.2F;
    request.max_output_tokens = 4000;
    request.context = new_model_request_context();
    return request;
}

TranslationOutput parse_translation_output(std::string_view answer) {
    const JsonDocument parsed = read_model_json(answer);
    TranslationOutput out;
    try {
        // The values come back in the order of output_fields, so the indexes below must change
        // along with that array. Faults of read_model_json, called before the try, pass through
        // with their own codes.
        const auto m = RecordReader{&parsed, RecordMode::strict}.fields(parsed.root(), output_fields);
        out = {json_text(m[0], "schema_version"), json_text(m[1], "translated_text"),
               json_text(m[2], "source_language"), json_text(m[3], "target_language")};
    } catch (const JsonReadError&) {
        throw output_schema_mismatch();
    }
    const auto blank = [](std::string_view t) { return trim_white_space(t).empty(); };
    // The two tags are compared whole: "en" with "en" fails here, while "en-US" with "en-GB"
    // passes and is left to the direction check.
    if (out.schema_version != translation_schema_version || blank(out.translated_text) ||
        blank(out.source_language) || blank(out.target_language) || out.source_language == out.target_language) {
        throw AiOutputError("AI_TRANSLATION_SCHEMA_INVALID", "翻译输出缺少必要信息");
    }
    return out;
}

std::variant<std::string, TranslationRefusal> check_translation_text(std::string_view input, bool en_to_zh,
                                                                     std::string_view translated_text) {
    const std::string_view t = trim_white_space(translated_text);
    if (t.empty()) return refusal("翻译模型返回了空内容");
    const std::string lowered = unicode_lower(t);
    for (std::string_view phrase : chat_phrases) {
        if (lowered.find(phrase) != std::string::npos) return refusal("模型返回了对话内容，未遵守翻译约束");
    }
    // An echo is recognised even if it differs from the input in ASCII case or outer white space.
    if (ascii_lower(t) == ascii_lower(trim_white_space(input))) return refusal("模型没有翻译输入内容");
    // A single ideograph is enough, and the opposite direction has no such test.
    if (en_to_zh && !has_cjk(t)) return refusal("英译中结果不包含中文");
    return std::string(t);
}

std::variant<std::string, TranslationRefusal> check_translation_output(std::string_view input, bool en_to_zh,
                                                                       std::string_view answer) {
    TranslationOutput out;
    try {
        out = parse_translation_output(answer);
    } catch (const AiOutputError& e) {
        return refusal(e.message());
    }
    const std::string_view from = en_to_zh ? "en" : "zh";
    const std::string_view to = en_to_zh ? "zh" : "en";
    if (!starts_with_language(out.source_language, from) || !starts_with_language(out.target_language, to)) {
        return refusal("翻译模型返回的语言方向与输入不一致");
    }
    return check_translation_text(input, en_to_zh, out.translated_text);
}

std::string translation_task_result(std::string_view input, bool en_to_zh, std::string_view answer) {
    auto checked = check_translation_output(input, en_to_zh, answer);
    // Both outcomes leave as a plain string, so a caller can tell a refusal from a translation
    // only by the notice in front.
    if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
    return "翻译结果待核对：" + std::get<TranslationRefusal>(checked).message + "\n\n" + std::string(answer);
}

}  // namespace qalo
