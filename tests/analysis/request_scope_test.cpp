/*
 * Checks the JSON form of an analysis request scope in both directions. Writing has one fixed text
 * per variant, while reading takes an object or a positional array and throws JsonReadError for
 * the malformed inputs listed. The last loop ties the two together by reading back what was
 * written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/request_scope.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

TEST(RequestScope, WritesEachVariantInItsDeclaredOrder) {
    EXPECT_EQ(request_scope_json_text(GlobalScope{}), R"({"scope":"global"})");
    EXPECT_EQ(request_scope_json_text(InboxScope{12}), R"({"scope":"inbox","inbox_id":12})");
    // An empty optional is written as null, not left out, so both ids appear in the text.
    EXPECT_EQ(request_scope_json_text(WorkspaceScope{std::nullopt, 5}),
              R"({"scope":"workspace","workspace_id":null,"work_id":5})");
    EXPECT_EQ(request_scope_task_kind(WorkspaceScope{}), "work_draft");
    EXPECT_EQ(request_scope_task_kind(InboxScope{1}), "global_analysis");
}

TEST(RequestScope, ReadsObjectsAndArraysAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        std::optional<AnalysisRequestScope> scope;  // none: refused
    };
    // In an array the tag comes first and the values follow in declared order, so
    // ["workspace",null,4] means work 4. Objects may omit an optional id, but ["workspace",1] is
    // one value short and refused. Ids must be written as integers: 12.0, 1e2 and "12" all fail.
    // Repeated keys are refused even when their values agree.
    const Case cases[] = {
        {R"({"scope":"global"})", GlobalScope{}},
        {R"( ["global"] )", GlobalScope{}},
        {R"({"inbox_id":-3,"scope":"inbox"})", InboxScope{-3}},
        {R"(["inbox",7])", InboxScope{7}},
        {R"({"scope":"workspace","work_id":5})", WorkspaceScope{std::nullopt, 5}},
        {R"({"scope":"workspace","workspace_id":2,"work_id":null})", WorkspaceScope{2, std::nullopt}},
        {R"(["workspace",null,4])", WorkspaceScope{std::nullopt, 4}},
        {R"({"scope":"Global"})", std::nullopt},
        {R"({"scope":"GLOBAL"})", std::nullopt},
        {R"({"scope":"global","extra":1})", std::nullopt},
        {R"({"scope":"inbox"})", std::nullopt},
        {R"({"scope":"inbox","inbox_id":null})", std::nullopt},
        {R"({"scope":"inbox","inbox_id":12.0})", std::nullopt},
        {R"({"scope":"inbox","inbox_id":"12"})", std::nullopt},
        {R"({"scope":"inbox","inbox_id":1,"inbox_id":2})", std::nullopt},
        {R"({"scope":"global","scope":"global"})", std::nullopt},
        {R"({"scope":"workspace","workspace_id":1e2})", std::nullopt},
        {R"({"scope":3})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["global",1])", std::nullopt},
        {R"(["workspace",1])", std::nullopt},
        {R"({"scope":"global"} x)", std::nullopt},
        {R"("global")", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.scope) {
            EXPECT_EQ(read_request_scope(c.text), *c.scope) << c.text;
        } else {
            EXPECT_THROW(read_request_scope(c.text), JsonReadError) << c.text;
        }
    }
    // One value of each variant must survive writing and reading unchanged.
    for (const AnalysisRequestScope& scope :
         {AnalysisRequestScope{GlobalScope{}}, AnalysisRequestScope{InboxScope{9}},
          AnalysisRequestScope{WorkspaceScope{3, 4}}}) {
        EXPECT_EQ(read_request_scope(request_scope_json_text(scope)), scope);
    }
}

}  // namespace
}  // namespace qalo
