/*
 * Pins how a job request in JSON is turned into a command with a full set of arguments, and which
 * message a bad one gets. Tables of request texts go through parse_job_request; accepted ones are
 * compared by the canonical text of their arguments, refused ones by the exact words of the
 * JobRequestError. Two spellings of one request must come out byte for byte alike.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/job_request.hpp"
#include "util/json_text.hpp"

namespace qalo {
namespace {

// Throws on malformed JSON, and that exception is not a JobRequestError, so a broken table entry
// fails the test instead of passing as a refusal.
Json read(const char* text) { return Json::parse(text); }

std::string args_text(const char* request) { return canonical_json_text(parse_job_request(read(request)).args); }

// Returns a plain word when nothing is thrown, so a request that should have been refused shows up
// as a readable mismatch.
std::string refusal(const char* request) {
    try {
        parse_job_request(read(request));
    } catch (const JobRequestError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(JobRequest, WritesEveryFieldInKeyOrderWhateverTheSpelling) {
    // An optional field left out becomes null, as with trigger or periodEnd, so leaving it out and
    // sending null give one text. Unknown fields are dropped at both levels. Lists keep order and
    // repeats: ids [3,1,3] stays [3,1,3]. The last two rows spell the request as a two-element
    // array and the command as a one-key object holding null.
    const struct {
        const char* request;
        const char* args;
    } cases[] = {
        {R"({"command":"run_analysis_now","args":{}})", R"({"trigger":null})"},
        {R"({"args":{"trigger":null,"extra":[1,{"x":2}]},"command":"run_analysis_now","other":5})",
         R"({"trigger":null})"},
        {R"({"command":"generate_report","args":{"kind":"weekly"}})",
         R"({"kind":"weekly","periodEnd":null,"periodStart":null})"},
        {R"({"command":"start_workspace_work_draft","args":{"workspaceId":3}})", R"({"workId":null,"workspaceId":3})"},
        {R"({"command":"start_workspace_work_draft","args":{"workspaceId":3,"workId":null}})",
         R"({"workId":null,"workspaceId":3})"},
        {R"({"command":"read_kol_materials","args":{"ids":[3,1,3],"force":true,"expertId":-1}})",
         R"({"expertId":-1,"force":true,"ids":[3,1,3]})"},
        {R"({"command":"import_kol_materials","args":{"expertId":2,"paths":[]}})", R"({"expertId":2,"paths":[]})"},
        {R"({"command":"generate_brief","args":{"date":"2025-06-08","periodStart":1,"periodEnd":2,"todayStart":3,"todayEnd":4}})",
         R"({"date":"2025-06-08","force":null,"locale":null,"periodEnd":2,"periodStart":1,"todayEnd":4,"todayStart":3})"},
        {R"({"command":"translate_text","args":{"input":"第一行\n\"引号\"/","style":"written","x":1}})",
         R"({"input":"第一行\n\"引号\"/","style":"written"})"},
        {R"(["retry_report",{"reportId":7}])", R"({"reportId":7})"},
        {R"({"command":{"retry_report":null},"args":{"reportId":7}})", R"({"reportId":7})"},
    };
    for (const auto& c : cases) EXPECT_EQ(args_text(c.request), c.args) << c.request;
}

TEST(JobRequest, RefusesWithTheReadersMessages) {
    // The list keeps this order, and the message quotes the name unchanged: a capital or a leading
    // space makes it unknown.
    const std::string kinds =
        "one of `import_kol_materials`, `read_kol_materials`, `ask_workbench`, `analyze_kol`, "
        "`refresh_project_cognition`, `organize_inbox_item`, `run_analysis_now`, `start_workspace_work_draft`, "
        "`retry_analysis_run`, `translate_text`, `generate_report`, `retry_report`, `generate_brief`";
    // One fault is reported per request, and the order of checks shows. With both ids and force
    // wrong, force is named; with periodEnd and todayStart both missing, periodEnd is. Numbers are
    // not converted: 5.0 is refused though whole, 1e3 is echoed as 1000.0, and
    // 9223372036854775808, one past the largest signed 64-bit value, is a wrong value and not a
    // wrong type.
    const struct {
        const char* request;
        std::string message;
    } cases[] = {
        {"null", "invalid type: null, expected adjacently tagged enum JobRequest"},
        {"{}", "missing field `command`"},
        {R"({"args":5})", "missing field `command`"},
        {R"({"command":"run_analysis_now"})", "missing field `args`"},
        {R"({"command":"Run_analysis_now","args":{}})", "unknown variant `Run_analysis_now`, expected " + kinds},
        {R"({"command":" retry_report","args":{}})", "unknown variant ` retry_report`, expected " + kinds},
        {R"({"command":5,"args":{}})", "invalid type: integer `5`, expected string or map"},
        {R"({"command":{},"args":{}})", "invalid value: map, expected map with a single key"},
        {R"({"command":{"retry_report":1},"args":{}})", "invalid type: integer `1`, expected unit"},
        {R"({"command":"translate_text","args":null})",
         "invalid type: null, expected struct variant JobRequest::TranslateText"},
        {R"({"command":"translate_text","args":["a","b"]})",
         "invalid type: sequence, expected struct variant JobRequest::TranslateText"},
        {R"({"command":"retry_report","args":{"reportId":"5"}})", R"(invalid type: string "5", expected i64)"},
        {R"({"command":"retry_report","args":{"reportId":5.0}})", "invalid type: floating point `5.0`, expected i64"},
        {R"({"command":"retry_report","args":{"reportId":1e3}})",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"({"command":"retry_report","args":{"reportId":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"command":"read_kol_materials","args":{"expertId":1,"ids":[]}})", "missing field `force`"},
        {R"({"command":"read_kol_materials","args":{"expertId":1,"ids":[1,"2"],"force":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"command":"import_kol_materials","args":{"expertId":1,"paths":"a"}})",
         R"(invalid type: string "a", expected a sequence)"},
        {R"({"command":"generate_brief","args":{"date":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"command":"generate_brief","args":{"date":"d","periodStart":1,"todayEnd":2}})",
         "missing field `periodEnd`"},
        {"[]", "invalid length 0, expected adjacently tagged enum JobRequest"},
        {R"([{"retry_report":null},{}])", "invalid type: map, expected variant identifier"},
        {R"(["retry_report"])", "invalid length 1, expected adjacently tagged enum JobRequest"},
        {R"(["retry_report",{"reportId":1},3])", "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.message) << c.request;
}

TEST(JobRequest, WritesTheValueBackWithCommandAndArgs) {
    const JobRequest request = parse_job_request(read(R"({"command":"ask_workbench","args":{"turnId":4}})"));
    // Compares dumped text, so key order counts: command comes before args, and the missing locale
    // is written as null.
    EXPECT_EQ(job_request_to_value(request).dump(), R"({"command":"ask_workbench","args":{"locale":null,"turnId":4}})");
    EXPECT_EQ(request.int64("turnId"), 4);
    EXPECT_EQ(request.opt_text("locale"), std::nullopt);
}

}  // namespace
}  // namespace qalo
