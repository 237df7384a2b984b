/*
 * Tests the limits read from a model's capabilities text and what follows from them: which
 * attachments may be sent, which token limits apply and how many output tokens a call may ask for.
 * Each test is a table whose rows build a model from a protocol and raw JSON, run one function and
 * compare the result. Malformed or ill-typed capabilities count as absent, so such rows expect the
 * defaults. Attachment checks report by throwing, which the refusal helper turns into text.
 */
#include <gtest/gtest.h>

#include "ai/error.hpp"
#include "ai/model_limits.hpp"

namespace qalo {
namespace {

// A check can refuse for several reasons at once, so which of these texts comes back also shows
// the order of the checks.
const std::string too_big = "文件已保存，但超过本接口单次读取限制；请分段导入或提供较小版本";
const std::string no_modality = "所选模型声明不支持此类资料，文件已保存";
const std::string no_channel = "当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试";
const std::string batch_too_big = "本次文件批量超过读取限制，请分批读取";

// The capabilities are taken as text and not as parsed JSON so that rows can pass malformed input.
ProviderModel model_of(std::string protocol, std::string caps, std::string model_id = "m") {
    ProviderModel m;
    m.model_id = std::move(model_id);
    m.protocol = std::move(protocol);
    m.capabilities_json = std::move(caps);
    return m;
}

// Runs the check and returns an empty string if it passes, otherwise the message. Attachment
// refusals must be of kind Config; another kind fails the test even if the text is right.
template <typename F>
std::string refusal(F&& check) {
    try {
        check();
        return "";
    } catch (const AiError& e) {
        EXPECT_EQ(e.kind(), AiError::Kind::Config);
        return e.message();
    }
}

TEST(AttachmentSupport, SizeKindModalityAndChannel) {
    struct Case {
        const char* protocol;
        const char* caps;
        const char* media_type;
        std::uint64_t size;
        std::string error;
    };
    // Without a usable max_file_bytes the limit is 20971520 bytes, which is 20 MiB. A declared 100
    // MiB is held to 24 MiB: 25165824 passes and one byte more does not. Zero is a real limit,
    // whereas -1, 1000.5 and "10" are ignored. After the size come the declared modalities, then
    // the protocol's own formats. That is why image/jpg fails on modality when a list is declared
    // and on the channel when none is. An empty list permits nothing, but a value that is not an
    // array is ignored.
    const std::vector<Case> cases = {
        {"chat_completions", "{}", "application/pdf", 20971520, ""},
        {"chat_completions", "{}", "application/pdf", 20971521, too_big},
        {"chat_completions", "not json", "application/pdf", 20971521, too_big},
        {"chat_completions", R"({"max_file_bytes":104857600})", "application/pdf", 25165824, ""},
        {"chat_completions", R"({"max_file_bytes":104857600})", "application/pdf", 25165825, too_big},
        {"chat_completions", R"({"max_file_bytes":0})", "application/pdf", 1, too_big},
        {"chat_completions", R"({"max_file_bytes":0})", "application/pdf", 0, ""},
        {"chat_completions", R"({"max_file_bytes":-1})", "application/pdf", 20971520, ""},
        {"chat_completions", R"({"max_file_bytes":1000.5})", "application/pdf", 20971520, ""},
        {"chat_completions", R"({"max_file_bytes":"10"})", "application/pdf", 20971520, ""},
        // the size is checked before the kind
        {"chat_completions", R"({"max_file_bytes":1})", "image/jpg", 2, too_big},
        {"chat_completions", "{}", "image/jpg", 1, no_channel},
        {"chat_completions", R"({"input_modalities":["image"]})", "image/jpg", 1, no_modality},
        {"chat_completions", R"({"input_modalities":["image"]})", "image/png", 1, ""},
        {"chat_completions", R"({"input_modalities":[]})", "image/png", 1, no_modality},
        {"chat_completions", R"({"input_modalities":"file"})", "image/png", 1, ""},
        {"chat_completions", R"({"input_modalities":["Image"]})", "image/png", 1, no_modality},
        {"chat_completions", "{}", "audio/mpeg", 1, ""},
        {"chat_completions", "{}", "audio/ogg", 1, no_channel},
        {"chat_completions", "{}", "text/plain", 1, no_channel},
        {"chat_completions", "{}", "Application/PDF", 1, no_channel},
        {"responses", "{}", "text/markdown", 1, ""},
        {"responses", "{}", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 1, ""},
        {"responses", "{}", "application/vnd.oasis.opendocument.text", 1, ""},
        {"responses", "{}", "application/zip", 1, no_channel},
        {"responses", "{}", "audio/wav", 1, no_channel},
        {"anthropic_messages", "{}", "image/webp", 1, ""},
        {"anthropic_messages", "{}", "application/pdf", 1, ""},
        {"anthropic_messages", "{}", "text/plain", 1, no_channel},
        {"anthropic_messages", "{}", "audio/wav", 1, no_channel},
        {"gemini", "{}", "image/png", 1, no_channel},
    };
    for (const auto& c : cases) {
        const ProviderModel m = model_of(c.protocol, c.caps);
        // Only the size is passed, not the content, so the rows at the limit need no large
        // buffers.
        EXPECT_EQ(refusal([&] { check_attachment_support(m, c.media_type, c.size); }), c.error)
            << c.protocol << " " << c.caps << " " << c.media_type << " " << c.size;
    }
}

TEST(AttachmentSupport, BatchStopsAtTheFirstRefusalThenChecksTheTotal) {
    const ProviderModel m = model_of("chat_completions", "{}");
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::size_t>> files;  // media type, size
        std::string error;
    };
    // Each 10,000,000-byte file passes alone. Two make 20,000,000 and fit, three make 30,000,000
    // and exceed the batch limit. In the last row the second file is refused for its size before
    // the third file's type or the total is considered.
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"two within the total", {{"application/pdf", 10'000'000}, {"application/pdf", 10'000'000}}, ""},
        {"three over the total",
         {{"application/pdf", 10'000'000}, {"application/pdf", 10'000'000}, {"application/pdf", 10'000'000}},
         batch_too_big},
        {"too large, then wrong type", {{"application/pdf", 1}, {"application/pdf", 20'971'521}, {"text/plain", 1}}, too_big},
    };
    for (const auto& c : cases) {
        std::vector<ModelAttachment> files;
        // The batch check takes whole attachments, so here content of the stated length is really
        // allocated.
        for (const auto& [type, size] : c.files) files.push_back({"f", type, std::string(size, 'x')});
        EXPECT_EQ(refusal([&] { check_attachment_batch(m, files); }), c.error) << c.what;
    }
}

TEST(TokenLimits, SmallestPositiveWholeValueCapped) {
    using L = std::optional<std::uint32_t>;
    struct Case {
        const char* caps;
        L context, input, output;
    };
    // The same limit can appear under several names, and the smallest usable one wins: 8192 and
    // 4096 give 4096. Zero, negatives, fractions and strings are skipped, so in the fourth row
    // 128000.5 and "9" drop out and 200000 remains. 6000000000 does not fit in 32 bits and becomes
    // 4294967295. Text that is not a JSON object yields no limits.
    const std::vector<Case> cases = {
        {R"({"max_output_tokens":8192,"limits":{"max_output_tokens":4096}})", {}, {}, 4096},
        {R"({"max_output_tokens":6000000000})", {}, {}, 4294967295u},
        {R"({"max_output_tokens":0,"limit":{"output":-5}})", {}, {}, {}},
        {R"({"context_window":128000.5,"limit":{"context":200000,"input":1000},"max_context_tokens":"9"})", 200000, 1000, {}},
        {R"({"limits":{"context_window":64000,"max_input_tokens":60000},"max_input_tokens":70000})", 64000, 60000, {}},
        {R"({"limit":"big","limits":[1]})", {}, {}, {}},
        {"not json", {}, {}, {}},
        {"[8192]", {}, {}, {}},
    };
    for (const auto& c : cases) {
        const TokenLimits got = read_model_token_limits(model_of("chat_completions", c.caps));
        EXPECT_EQ(got.context_window, c.context) << c.caps;
        EXPECT_EQ(got.max_input_tokens, c.input) << c.caps;
        EXPECT_EQ(got.max_output_tokens, c.output) << c.caps;
    }
}

TEST(OutputTokenBudget, PlannedPerConnectionAndModel) {
    struct Case {
        const char* template_kind;
        const char* model_id;
        const char* caps;
        // Empty when the caller asks for no particular number, which is different from asking for
        // 0.
        std::optional<std::uint32_t> requested;
        std::uint32_t initial, ceiling;
    };
    // The defaults are 8000 and 32768. A request of 50000 lifts both, and 0 becomes 1. A declared
    // limit lowers the ceiling, and the start with it if needed: 4096 gives 4096 for both, while
    // 8192 leaves the start at 8000. The larger deepseek budget needs both the template kind and a
    // matching model id. "deepseek-flash-2" matches but "deepseek-flashy" does not, so the name
    // must end or go on with a hyphen. There, a request of 200000 is held to 131072.
    const std::vector<Case> cases = {
        {"custom", "gpt-x", "{}", {}, 8000, 32768},
        {"custom", "gpt-x", "{}", 50000, 50000, 50000},
        {"custom", "gpt-x", "{}", 0, 1, 32768},
        {"custom", "gpt-x", R"({"max_output_tokens":4096})", {}, 4096, 4096},
        {"custom", "gpt-x", R"({"max_output_tokens":8192})", {}, 8000, 8192},
        {"deepseek", "deepseek-v4-pro", "{}", {}, 65536, 131072},
        {"deepseek", "deepseek-v4-pro", "{}", 200000, 131072, 131072},
        {"deepseek", "deepseek-v4-pro", R"({"limit":{"output":100000}})", {}, 65536, 100000},
        {"deepseek", "deepseek-flash", "{}", {}, 65536, 131072},
        {"deepseek", "deepseek-flash-2", "{}", {}, 65536, 131072},
        {"deepseek", "deepseek-flashy", "{}", {}, 8000, 32768},
        {"deepseek", "deepseek-v3.2", "{}", {}, 8000, 32768},
        {"deepseek", "deepseek-v4.1-flash", "{}", {}, 8000, 32768},
        {"opencode_go", "deepseek-v4-flash", "{}", {}, 8000, 32768},
    };
    for (const auto& c : cases) {
        ProviderConnection connection;
        connection.template_kind = c.template_kind;
        const OutputTokenBudget got = plan_output_token_budget(connection, model_of("chat_completions", c.caps, c.model_id), c.requested);
        EXPECT_EQ(got.initial, c.initial) << c.template_kind << " " << c.model_id << " " << c.caps;
        EXPECT_EQ(got.ceiling, c.ceiling) << c.template_kind << " " << c.model_id << " " << c.caps;
    }
}

}  // namespace
}  // namespace qalo
