/*
 * Pins down the built-in catalogue of provider templates: its order, its JSON form, the rules that
 * hold for each entry, and exact lookup by kind. The list is read both through the
 * list_provider_templates command and directly through provider_templates and template_by_kind,
 * with no database needed. The last test does need one, because migration 3 classifies old
 * connections by comparing their address with the deepseek template. Changing a template can
 * therefore break the expected counts here and also alter what that migration recognises.
 */
#include <gtest/gtest.h>

#include <set>

#include "ai/catalog.hpp"
#include "db/migrations.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

using testing::CommandFixture;

// Names the three protocols counted as callable; others in the catalogue, such as gemini and
// systemone, are listed but count as uncallable in the totals below.
bool callable(std::string_view protocol) {
    return protocol == "chat_completions" || protocol == "responses" || protocol == "anthropic_messages";
}

TEST(ProviderCatalog, ReplyListsTheTwentyTwoTemplatesInOrderWithoutADatabase) {
    CommandFixture f(false);
    const Json reply = f.invoke("list_provider_templates");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // A reference into reply, which has to stay alive while list is used.
    const Json& list = reply["ok"];
    ASSERT_EQ(list.size(), 22u);
    EXPECT_EQ(list[0]["kind"], "deepseek");
    EXPECT_EQ(list[1]["kind"], "opencode_go");
    EXPECT_EQ(list[21]["kind"], "siliconflow");

    // The names must appear in this order, not just be present, so the reply has to keep insertion
    // order. Sorted keys would put auth_mode first.
    const std::vector<std::string> keys = {"kind", "vendor", "display_name", "service_tier", "base_url",
                                           "models_endpoint", "auth_mode", "protocol", "endpoint_path", "discovery",
                                           "docs_url", "note", "configurable", "models"};
    std::vector<std::string> written;
    for (const auto& [key, value] : list[3].items()) written.push_back(key);
    EXPECT_EQ(written, keys);
    // Null, not absent, where a template has no directory or default protocol.
    EXPECT_TRUE(list[3]["models_endpoint"].is_null());  // aliyun
    EXPECT_TRUE(list[1]["protocol"].is_null());          // opencode_go
    EXPECT_TRUE(list[1]["endpoint_path"].is_null());
    // Comparing the dumped text fixes the key order of a model entry and shows that it has no
    // further fields.
    EXPECT_EQ(list[0]["models"][0].dump(),
              R"({"model_id":"deepseek-v4-pro","protocol":"chat_completions","endpoint_path":"/chat/completions"})");
}

TEST(ProviderCatalog, EveryTemplateKeepsTheCatalogueRules) {
    std::set<std::string_view> kinds;
    for (const ProviderTemplate& t : provider_templates()) {
        // Adds the template's kind to each failure message, since the checks in this loop do not
        // name it themselves.
        SCOPED_TRACE(std::string(t.kind));
        // insert reports false for a value already in the set, so a repeated kind fails here.
        EXPECT_TRUE(kinds.insert(t.kind).second);
        EXPECT_TRUE(t.base_url.starts_with("https://"));
        // Paths such as "/models" are appended to the base as they stand, so a trailing slash
        // would produce a double one.
        EXPECT_FALSE(t.base_url.ends_with('/'));
        EXPECT_EQ(t.auth_mode, "bearer");
        EXPECT_TRUE(t.service_tier == "api" || t.service_tier == "plan");
        // A default protocol and its path come together or not at all; one alone could not form a
        // request.
        EXPECT_EQ(t.protocol.has_value(), t.endpoint_path.has_value());
        // Remote discovery needs a directory address built from the base URL, and siliconflow
        // alone adds a query that narrows it to chat models. Curated templates have no such
        // address and rely on their own model list.
        if (t.discovery == "remote") {
            const std::string suffix = t.kind == "siliconflow" ? "/models?sub_type=chat" : "/models";
            EXPECT_EQ(t.models_endpoint, std::string(t.base_url) + suffix);
        } else {
            EXPECT_EQ(t.discovery, "curated");
            EXPECT_FALSE(t.models_endpoint.has_value());
        }
        // Each protocol has one fixed path. A protocol not named in this chain falls to the last
        // branch and must use /chat/completions, so adding one with its own path means adding a
        // branch.
        for (const TemplateModel& m : t.models) {
            if (m.protocol == "gemini") EXPECT_EQ(m.endpoint_path, "/models");
            else if (m.protocol == "systemone") EXPECT_EQ(m.endpoint_path, "/systemone");
            else if (m.protocol == "responses") EXPECT_EQ(m.endpoint_path, "/responses");
            else if (m.protocol == "anthropic_messages") EXPECT_EQ(m.endpoint_path, "/messages");
            else EXPECT_EQ(m.endpoint_path, "/chat/completions") << m.protocol;
        }
    }
}

TEST(ProviderCatalog, ConfigurableFlagsAndModelLists) {
    std::vector<std::string_view> refused;
    std::vector<std::string_view> empty;
    for (const ProviderTemplate& t : provider_templates()) {
        if (!t.configurable) refused.push_back(t.kind);
        if (t.models.empty()) empty.push_back(t.kind);
    }
    // Both lists are collected in catalogue order, so moving a template can fail these comparisons
    // even if no flag changed.
    EXPECT_EQ(refused, (std::vector<std::string_view>{"aliyun_coding", "aliyun_tokenplan", "zhipu_coding",
                                                      "tencent_tokenplan", "baidu_tokenplan", "mimo_tokenplan"}));
    EXPECT_EQ(empty, (std::vector<std::string_view>{"volcengine", "volcengine_coding", "volcengine_agent_plan", "kimi",
                                                    "siliconflow"}));

    struct Count {
        std::string_view kind;
        std::size_t models;
        std::size_t uncallable;
    };
    // opencode_zen is the one entry here with uncallable models: 9 of its 82. The others have
    // none.
    for (const Count& expected : {Count{"deepseek", 2, 0}, Count{"opencode_go", 35, 0}, Count{"opencode_zen", 82, 9},
                                  Count{"aliyun", 10, 0}, Count{"tencent_tokenplan", 13, 0},
                                  Count{"baidu_tokenplan", 9, 0}, Count{"kimi_code", 4, 0}}) {
        const ProviderTemplate* t = template_by_kind(expected.kind);
        // Stops the test before the null pointer would be used below.
        ASSERT_NE(t, nullptr) << expected.kind;
        std::size_t uncallable = 0;
        for (const TemplateModel& m : t->models) uncallable += callable(m.protocol) ? 0 : 1;
        EXPECT_EQ(t->models.size(), expected.models) << expected.kind;
        EXPECT_EQ(uncallable, expected.uncallable) << expected.kind;
    }

    // One identifier, different protocols per template.
    const auto protocol_of = [](std::string_view kind, std::string_view id) -> std::string_view {
        for (const TemplateModel& m : template_by_kind(kind)->models) {
            if (m.model_id == id) return m.protocol;
        }
        return "";
    };
    EXPECT_EQ(protocol_of("opencode_go", "qwen3.8-max"), "anthropic_messages");
    EXPECT_EQ(protocol_of("opencode_zen", "qwen3.8-max"), "chat_completions");
    EXPECT_EQ(protocol_of("aliyun", "qwen3.8-max"), "chat_completions");
}

TEST(ProviderCatalog, LookupIsExact) {
    // Differences in case, a trailing space, an empty string and the kind "custom" all give null:
    // nothing is trimmed or folded.
    for (const char* kind : {"OpenCode_Go", "opencode_go ", "custom", "", "nonexistent"}) {
        EXPECT_EQ(template_by_kind(kind), nullptr) << kind;
    }
    ASSERT_NE(template_by_kind("opencode_go"), nullptr);
    EXPECT_EQ(template_by_kind("opencode_go")->display_name, "OpenCode Go");
}

// Migration 3 recognises old DeepSeek connections by the template's base URL.
TEST(ProviderCatalog, MigrationThreeMatchesTheDeepseekBaseUrl) {
    testing::TempDir dir;
    Connection c = Connection::open_raw(dir / "qalo-desktop.db", 0x46);
    const auto all = builtin_migrations();
    // Applies only the first two migrations, so the rows can be inserted in the older table layout
    // that migration 3 then has to convert.
    run_migrations(c, std::vector<Migration>(all.begin(), all.begin() + 2));
    const std::string base(template_by_kind("deepseek")->base_url);
    struct Row {
        std::string base_url, model, expected_kind;
    };
    // The second row shows that surrounding spaces, letter case and trailing slashes are ignored
    // when comparing. The third shows that an extra path is not: base plus "/v1" stays custom.
    const std::vector<Row> rows = {
        {base, "deepseek-chat", "deepseek"},
        {"  HTTPS://API.DEEPSEEK.COM//  ", "   ", "deepseek"},
        {base + "/v1", "m", "custom"},
        {"https://example.com", "", "custom"},
    };
    for (const Row& row : rows) {
        // Building credential_ref from the address gives each row a different one. created_at is 5
        // and updated_at 6, so the final check can tell which was copied.
        c.execute("INSERT INTO provider_settings (display_name, provider_type, base_url, model, enabled, created_at, "
                  "updated_at, credential_ref) VALUES ('p', 'custom', ?1, ?2, 1, 5, 6, 'provider-' || ?3)",
                  row.base_url, row.model, row.base_url);
    }
    // Given no list, this call applies the remaining built-in migrations.
    run_migrations(c);
    // Ordering by id returns the rows as they were inserted, so each step lines up with the same
    // entry of rows.
    Statement s = c.query("SELECT template_kind FROM provider_settings ORDER BY id");
    for (const Row& row : rows) {
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.get_text(0), row.expected_kind) << row.base_url;
    }
    // Only non-blank legacy models become model rows.
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM provider_models"), 2);
    // Joins three columns to compare them in one string. The 5 is the connection's created_at,
    // carried over to the model row instead of the time of the migration.
    EXPECT_EQ(c.query_text("SELECT source || ',' || protocol || ',' || created_at FROM provider_models WHERE model_id = "
                           "'deepseek-chat'"),
              "legacy,chat_completions,5");
}

}  // namespace
}  // namespace qalo
