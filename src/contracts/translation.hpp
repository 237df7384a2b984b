#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/adapters.hpp"

// The translation task's pure part: the input checks, the request, and the reading and
// checking of the model's answer. A refused answer is kept for the user to judge; it
// never fails the task.
namespace qalo {

inline constexpr std::size_t translation_max_input_chars = 20'000;
inline constexpr std::string_view translation_schema_version = "qalo.translation.v1";

struct TranslationOutput {
    std::string schema_version;
    std::string translated_text;
    std::string source_language;
    std::string target_language;
};

// Why an answer was not taken as the translation.
struct TranslationRefusal {
    std::string message;
};

// The input refusals that end the task before the model route is resolved.
std::optional<std::string> check_translation_input(std::string_view input);

// True (English into Chinese) unless ideographs make up at least a fifth of the letters.
bool is_mostly_non_chinese(std::string_view text);

// The request for the routed model, or the refusal of the style or of an unbound model.
std::variant<ModelRequest, std::string> prepare_translation_request(std::string_view model_id, std::string_view input,
                                                                    std::string_view style);

// Throws AiOutputError (the prelude's codes, AI_OUTPUT_SCHEMA_MISMATCH, AI_TRANSLATION_SCHEMA_INVALID).
TranslationOutput parse_translation_output(std::string_view answer);

// The trimmed translation, or the refusal.
std::variant<std::string, TranslationRefusal> check_translation_output(std::string_view input, bool en_to_zh,
                                                                       std::string_view answer);
std::variant<std::string, TranslationRefusal> check_translation_text(std::string_view input, bool en_to_zh,
                                                                     std::string_view translated_text);

// What the task returns for a model answer: the checked translation, or
// "翻译结果待核对：{reason}\n\n{raw answer}".
std::string translation_task_result(std::string_view input, bool en_to_zh, std::string_view answer);

}  // namespace qalo
