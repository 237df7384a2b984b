// Reading a 4 MiB answer of each protocol, and one whole model call (checks, body,
// send, parse) against the loopback fake vendor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/model_call.hpp"
#include "support/fake_vendor.hpp"

namespace {

using namespace qalo;

// Measures two parts of a model call: turning a large answer into a response record, once for each
// protocol, and a whole small call over loopback. The text is 400 bytes short of 4 MiB, so the
// JSON that answer_of() wraps around it keeps the answer under that size.
std::string big_text() { return std::string(4 * 1024 * 1024 - 400, 'x'); }

std::string answer_of(const std::string& protocol) {
    const std::string text = big_text();
    if (protocol == "chat_completions") {
        return Json{{"id", "r"}, {"model", "m"}, {"choices", {{{"finish_reason", "stop"}, {"message", {{"content", text}}}}}}}.dump();
    }
    if (protocol == "responses") {
        return Json{{"id", "r"}, {"status", "completed"}, {"output", {{{"content", {{{"type", "output_text"}, {"text", text}}}}}}}}.dump();
    }
    // Any other protocol name gets this shape, so a new protocol needs a branch of its own above.
    return Json{{"id", "r"}, {"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", text}}}}}.dump();
}

// From the received bytes to the response record, as the transport and parser do it.
void BM_ParseFourMiB(benchmark::State& state, const std::string& protocol) {
    // Built once outside the loop, so only parsing and reading are timed.
    const std::string raw = answer_of(protocol);
    for (auto _ : state) {
        // A new tree for each iteration; building and freeing it are both part of the measured
        // time.
        const Json answer = Json::parse(raw);
        benchmark::DoNotOptimize(parse_model_response(answer, protocol, "m"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK_CAPTURE(BM_ParseFourMiB, chat_completions, std::string("chat_completions"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFourMiB, responses, std::string("responses"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFourMiB, anthropic_messages, std::string("anthropic_messages"))->Unit(benchmark::kMillisecond);

void BM_LoopbackCall(benchmark::State& state) {
    ::setenv("QALO_ISOLATED_TEST", "1", 1);
    test::FakeVendor vendor;
    vendor.script({{200, R"({"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})"}});
    ProviderConnection connection;
    connection.display_name = "Fake";
    connection.base_url = vendor.base_url() + "/v1";
    connection.auth_mode = "bearer";
    ProviderModel model;
    model.model_id = "m";
    // Must fit the scripted reply above, whose `choices` array is the chat_completions shape.
    model.protocol = "chat_completions";
    model.endpoint_path = "/chat/completions";
    model.capabilities_json = R"({"max_output_tokens":16384})";
    ModelRequest request;
    request.model = "m";
    request.messages = {{"user", "hello"}};
    for (auto _ : state) {
        // Each call gets a context of its own instead of carrying on the previous one's.
        request.context = new_model_request_context();
        benchmark::DoNotOptimize(call_model_with_output_recovery(connection, model, "k", request));
    }
}
BENCHMARK(BM_LoopbackCall)->Unit(benchmark::kMicrosecond);

}  // namespace
