/*
 * Exercises the table that assigns a model to each AI task kind, from saving a route to resolving
 * it into route, model and connection. The fixture fills a database with one enabled and one
 * disabled connection and with models in differing states; tests then write routes directly or
 * through the save command and read them back. Saving and resolving apply different checks, so a
 * stored route can still fail when it is used. The tests pin the fallback to "general", the exact
 * error texts and the rule that a refused save leaves no row.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "ai/error.hpp"
#include "ai/provider_seed.hpp"
#include "ai/routes.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

using testing::add_connection;
using testing::add_model;
using testing::CommandFixture;

// Connection A (enabled) and B (disabled) with models in every state.
class RouteWorld : public ::testing::Test {
protected:
    // The two flags after the model name are enabled and available, followed by the capabilities.
    // Each model's own id equals its key in the map, so a resolved name can be compared directly.
    // "b_ok" is itself usable, so a failure with it can only come from its disabled connection.
    void SetUp() override {
        f.db([&](Connection& c) {
            const auto a = add_connection(c, "A");
            const auto b = add_connection(c, "B", false);
            ids["ok"] = add_model(c, a.id, "ok").id;
            ids["other"] = add_model(c, a.id, "other").id;
            ids["disabled"] = add_model(c, a.id, "disabled", false).id;
            ids["unavailable"] = add_model(c, a.id, "unavailable", true, false).id;
            ids["both"] = add_model(c, a.id, "both", false, false).id;
            ids["needs"] = add_model(c, a.id, "needs", true, true, R"({"needs_protocol": true})").id;
            ids["unsupported"] = add_model(c, a.id, "unsupported", true, true, R"({"unsupported_protocol": "x"})").id;
            ids["b_ok"] = add_model(c, b.id, "b_ok").id;
            b_id = b.id;
        });
    }

    // Routes written directly, past the save checks, as earlier states of the tables allow.
    void route(const std::string& kind, const std::string& model) {
        f.db([&](Connection& c) {
            // An empty name writes a row whose model is null, which is not the same state as
            // having no row. A mistyped name throws from at() instead of storing a wrong id.
            upsert_ai_task_route(c, kind, model.empty() ? std::nullopt : std::optional(ids.at(model)));
        });
    }

    // The model id resolved, or the error's display text.
    std::string resolve(const std::string& kind) {
        // The return type is spelled out because one branch yields a std::string and the other a C
        // string.
        return f.db([&](Connection& c) -> std::string {
            try {
                const ResolvedTaskRoute r = resolve_ai_task_route(c, kind);
                // The result carries the requested kind, while its route keeps the kind of the row
                // that was used. The "via" suffix exposes the latter, so a fallback shows up in
                // the compared text.
                EXPECT_EQ(r.task_kind, kind);
                EXPECT_EQ(r.route.provider_model_id, r.model.id);
                EXPECT_EQ(r.connection.id, r.model.provider_id);
                return r.model.model_id + " via " + r.route.task_kind;
            } catch (const AiError& e) {
                EXPECT_EQ(e.kind(), AiError::Kind::Config);
                return e.what();
            }
        });
    }

    // Goes through the command and therefore through the save checks, unlike the direct write
    // above. An empty name is sent as an explicit null.
    Json save(const std::string& kind, const std::string& model) {
        return f.invoke("save_ai_task_route",
                        {{"taskKind", kind}, {"providerModelId", model.empty() ? Json(nullptr) : Json(ids.at(model))}});
    }

    CommandFixture f;
    std::map<std::string, std::int64_t> ids;
    // Kept apart because the map holds model ids only.
    std::int64_t b_id = 0;
};

TEST_F(RouteWorld, ResolutionFallsBackOnlyWhenTheKindHasNoModel) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> routes;  // kind, model ("" = null)
        std::string kind;
        std::string expected;
    };
    // A kind without a row, or with a null model, moves on to "general"; once a model is bound,
    // its failure is final, even if "general" would work. A "general" row with a null model gives
    // a different error from having no such row. Errors name the requested kind, not the row that
    // supplied the model. "General" fails because kinds are case-sensitive, and the database
    // error's text is wrapped inside the configuration error.
    const std::vector<Case> cases = {
        {"fresh database", {}, "translation", "配置错误: 未配置任务路由: translation"},
        {"own row without model, no general", {{"translation", ""}}, "translation",
         "配置错误: 未配置任务路由: translation"},
        {"general serves every kind", {{"general", "ok"}}, "kol_analysis", "ok via general"},
        {"general asked itself", {{"general", "ok"}}, "general", "ok via general"},
        {"own model wins", {{"general", "ok"}, {"translation", "other"}}, "translation", "other via translation"},
        {"cleared own route follows general", {{"general", "ok"}, {"translation", ""}}, "translation", "ok via general"},
        {"general row without model", {{"general", ""}}, "translation", "配置错误: 任务 translation 未绑定 Provider 模型"},
        {"disabled own model does not fall back", {{"general", "ok"}, {"translation", "disabled"}}, "translation",
         "配置错误: 任务 translation 的模型 disabled 已禁用"},
        {"disabled is reported before unavailable", {{"translation", "both"}}, "translation",
         "配置错误: 任务 translation 的模型 both 已禁用"},
        {"unavailable", {{"translation", "unavailable"}}, "translation",
         "配置错误: 任务 translation 的模型 unavailable 当前不可用"},
        {"disabled connection", {{"general", "ok"}, {"translation", "b_ok"}}, "translation",
         "配置错误: 任务 translation 的 Provider B 已禁用"},
        {"failing general names the requested kind", {{"general", "disabled"}}, "daily_brief",
         "配置错误: 任务 daily_brief 的模型 disabled 已禁用"},
        {"capabilities are not looked at", {{"work_draft", "needs"}}, "work_draft", "needs via work_draft"},
        {"kind outside the ten", {{"general", "ok"}}, "General",
         "配置错误: migration error: invalid AI task kind: General"},
    };
    for (const Case& t : cases) {
        // Routes from the previous case would otherwise take part in the fallback; the models stay
        // in place.
        f.db([](Connection& c) { c.execute("DELETE FROM ai_task_routes"); });
        for (const auto& [kind, model] : t.routes) route(kind, model);
        EXPECT_EQ(resolve(t.kind), t.expected) << t.what;
    }
}

TEST_F(RouteWorld, DanglingReferencesAreRefusedByName) {
    route("general", "ok");
    route("daily_brief", "other");
    f.db([&](Connection& c) {
        c.execute("PRAGMA foreign_keys = OFF");
        c.execute("UPDATE ai_task_routes SET provider_model_id = 9999 WHERE task_kind = 'daily_brief'");
        c.execute("UPDATE provider_models SET provider_id = 8888 WHERE id = ?1", ids.at("ok"));
        c.execute("PRAGMA foreign_keys = ON");
    });
    EXPECT_EQ(resolve("daily_brief"), "配置错误: 任务 daily_brief 的 Provider 模型不存在: 9999");
    // This kind has no row, so it resolves through "general", whose model now points to a
    // connection that does not exist.
    EXPECT_EQ(resolve("translation"), "配置错误: Provider connection 不存在");
}

TEST_F(RouteWorld, DeletingTheRoutedConnectionHandsTheKindToGeneral) {
    route("general", "ok");
    route("daily_brief", "b_ok");
    // Merely disabling the connection blocks the kind; after the deletion the kind has no model
    // left, so the fallback applies.
    EXPECT_EQ(resolve("daily_brief"), "配置错误: 任务 daily_brief 的 Provider B 已禁用");
    f.db([&](Connection& c) { c.execute("DELETE FROM provider_settings WHERE id = ?1", b_id); });
    EXPECT_EQ(resolve("daily_brief"), "ok via general");
}

TEST_F(RouteWorld, SaveRefusesUnusableModelsAndWritesNothing) {
    const std::string refused = "provider model is disabled, unavailable, or awaiting protocol selection";
    struct Case {
        std::string kind;
        Json model_id;
        std::string error;
    };
    // Clearing a route with null does not skip the check of the kind. The three unusable model
    // states share one message, while a usable model on a disabled connection gets its own. The
    // string "5" is refused while the arguments are read and is not converted to a number.
    const std::vector<Case> cases = {
        {"General", nullptr, "invalid AI task kind: General"},
        {"reports", 9999, "invalid AI task kind: reports"},  // the kind is checked first
        {"translation", 9999, "not found: provider_model"},
        {"translation", ids.at("disabled"), refused},
        {"translation", ids.at("unavailable"), refused},
        {"translation", ids.at("needs"), refused},
        {"translation", ids.at("b_ok"), "provider connection is disabled"},
        {"translation", "5", "invalid args `providerModelId` for command `save_ai_task_route`: invalid type: string "
                             "\"5\", expected i64"},
    };
    for (const Case& t : cases) {
        EXPECT_EQ(f.invoke("save_ai_task_route", {{"taskKind", t.kind}, {"providerModelId", t.model_id}}),
                  (Json{{"error", t.error}}))
            << t.kind << " " << t.model_id.dump();
    }
    // No refused save may leave a row behind, not even one with a null model.
    EXPECT_EQ(f.invoke("list_ai_task_routes"), (Json{{"ok", Json::array()}}));

    // Enabling the connection afterwards does not create the refused route.
    f.db([&](Connection& c) { c.execute("UPDATE provider_settings SET enabled = 1 WHERE id = ?1", b_id); });
    EXPECT_EQ(f.invoke("list_ai_task_routes"), (Json{{"ok", Json::array()}}));
}

TEST_F(RouteWorld, SaveAndListThroughTheCommands) {
    EXPECT_EQ(save("general", "ok"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(save("translation", "unsupported"), (Json{{"ok", nullptr}}));  // only needs_protocol blocks a route
    // Leaving the key out counts as null and still stores a row for the kind.
    EXPECT_EQ(f.invoke("save_ai_task_route", {{"taskKind", "daily_brief"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(save("general", ""), (Json{{"ok", nullptr}}));  // clearing general touches no other kind

    const Json list = f.invoke("list_ai_task_routes")["ok"];
    // Four saves leave three rows because the second save for "general" replaced the first.
    ASSERT_EQ(list.size(), 3u);
    // The rows come back ordered by kind, not in the order they were saved.
    EXPECT_EQ(list[0]["task_kind"], "daily_brief");
    EXPECT_TRUE(list[0]["provider_model_id"].is_null());
    EXPECT_EQ(list[1]["task_kind"], "general");
    EXPECT_TRUE(list[1]["provider_model_id"].is_null());
    EXPECT_EQ(list[2]["task_kind"], "translation");
    EXPECT_EQ(list[2]["provider_model_id"], ids.at("unsupported"));
    // Pins the number of members per entry, so a newly added column does not reach the caller
    // unnoticed.
    EXPECT_EQ(list[2].size(), 3u);

    // Unlike the model id, the kind has no default and must be present.
    EXPECT_EQ(f.invoke("save_ai_task_route", Json::object()),
              (Json{{"error", "invalid args `taskKind` for command `save_ai_task_route`: command save_ai_task_route "
                              "missing required key taskKind"}}));
}

TEST_F(RouteWorld, DatabaseStepsCarryTheRouteErrorAsAValidationError) {
    try {
        // These wrappers report failure as a DbError of the migration kind, with the whole route
        // error as its text, whereas resolve_ai_task_route throws an AiError.
        resolve_translation_route(f.state.db);
        FAIL() << "resolved without a route";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbError::Kind::Migration);
        EXPECT_STREQ(e.what(), "migration error: 配置错误: 未配置任务路由: translation");
    }
    route("general", "ok");
    // Served by the "general" row, yet the result still reports the kind that the wrapper asked
    // for.
    EXPECT_EQ(resolve_global_analysis_route(f.state.db).task_kind, "global_analysis");
    EXPECT_EQ(resolve_work_draft_route(f.state.db).model.model_id, "ok");
    EXPECT_EQ(resolve_task_route(f.state.db, "monthly_report").route.task_kind, "general");
}

TEST(Routes, WithoutADatabase) {
    // With false the fixture opens no database. The commands turn that state into an error reply,
    // while a direct call throws, so callers outside the command layer must handle the exception.
    CommandFixture none(false);
    EXPECT_EQ(none.invoke("list_ai_task_routes"), (Json{{"error", "数据库未初始化"}}));
    EXPECT_EQ(none.invoke("save_ai_task_route", {{"taskKind", "general"}}), (Json{{"error", "数据库未初始化"}}));
    EXPECT_THROW(resolve_task_route(none.state.db, "weekly_report"), DbNotInitialized);
}

}  // namespace
}  // namespace qalo
