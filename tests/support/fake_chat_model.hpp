#pragma once
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/command_fixture.hpp"
#include "support/fake_vendor.hpp"

namespace qalo::testing {

// A chat-completions reply whose one choice says `content`.
inline std::string chat_completion_body(const std::string& content) {
    return Json{{"choices", {{{"finish_reason", "stop"}, {"message", {{"content", content}}}}}}}.dump();
}

// Saves a connection to the fake vendor with its chat model and routes each task kind to that
// model; returns the saved connection. Throws on a refused command, so fixtures can call it from
// their constructors.
inline Json route_to_fake_vendor(CommandFixture& f, const test::FakeVendor& vendor,
                                 std::initializer_list<const char*> task_kinds, bool with_key = true) {
    const auto ok = [&](const std::string& cmd, Json args) {
        Json reply = f.invoke(cmd, std::move(args));
        if (!reply.contains("ok")) throw std::runtime_error(cmd + " failed: " + reply.dump());
        return reply["ok"];
    };
    Json connection{{"displayName", "Local"}, {"baseUrl", vendor.base_url() + "/v1"},
                    {"authMode", "bearer"},   {"enabled", true}};
    if (with_key) connection["apiKey"] = "sk-local";
    const Json saved = ok("save_provider_connection", std::move(connection));
    const Json model = ok("save_provider_model", {{"providerId", saved["id"]},
                                                  {"modelId", "fake-chat"},
                                                  {"displayName", "Fake"},
                                                  {"protocol", "chat_completions"},
                                                  {"endpointPath", "/chat/completions"},
                                                  {"enabled", true},
                                                  {"available", true}});
    for (const char* kind : task_kinds) ok("save_ai_task_route", {{"taskKind", kind}, {"providerModelId", model["id"]}});
    return saved;
}

}  // namespace qalo::testing
