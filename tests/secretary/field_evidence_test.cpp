/*
 * Checks which proposal payloads validate_field_evidence accepts, and with what message it refuses
 * the others, against one fixed snapshot. Each row of the case table becomes a parameterized test:
 * it builds a ProposalContract, runs the validator on the shared snapshot, compares the fault text
 * and, on acceptance, may inspect the proposal, because validation also rewrites it. Two plain
 * tests cover a snapshot that is absent and the lookup of JSON pointers, the form that evidence
 * paths take. The snapshot's ids, revisions and wording are tied to the rows, so a change to one
 * usually needs a change to the other.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "contracts/secretary_output.hpp"
#include "secretary/field_evidence.hpp"

namespace qalo {
namespace {

// A small snapshot document: a focused work 7 with task 11, a capture naming that task,
// brief inbox items, documents and a project catalogue with two clinical projects.
const Json& document() {
    // The same instant occurs three times: as text in the capture, as 1717200000 in the due_at of
    // task 11, and in that task's notes after 不要 (do not). The first two can support a due_at, the
    // negated one can't. Inbox item 0 hedges with 可能 (maybe) where the capture states completion
    // flatly. Revision 4 on the work and 3 on the task's clinical link differ, so a row that
    // expects one can't pass by picking up the other.
    static const Json doc = Json::parse(R"({
      "brief": {
        "inbox": [
          {"type": "inbox", "entity_id": 3, "content": "王老师说写报告可能已完成"},
          {"type": "inbox", "entity_id": 4, "content": "这个任务关联到肿瘤队列"}
        ],
        "tasks_open": [{"type": "task_open", "entity_id": 12, "work_id": 9, "title": "别的任务", "status": "done"}],
        "source_counts": {"tasks": 1}
      },
      "focused_inbox": {"id": 5, "content": "写报告已完成，会议 2024-06-01T00:00:00Z 在三楼开",
                        "capture_context": {"entity_kind": "task", "entity_id": 11}},
      "focused_work": {
        "work": {"id": 7, "title": "课题", "revision": 4},
        "tasks": [{"id": 11, "work_id": 7, "title": "写报告", "status": "next", "due_at": 1717200000,
                   "notes": "不要 2024-06-01T00:00:00Z 之前", "meta": {"a": 1}}]
      },
      "documents": [{"selected_text": "临床研究", "n": 42}],
      "project_catalog": [
        {"id": 7, "title": "课题", "category": "clinical", "status": "active",
         "clinical_links": [{"entity_kind": "task", "entity_id": 11, "revision": 3}]},
        {"id": 8, "title": "肿瘤队列", "category": "clinical", "status": "active"}
      ]
    })");
    return doc;
}

// Builds one evidence entry. The nested braces give a JSON object, since nlohmann reads a list of
// pairs that each start with a string as an object.
Json ev(const std::string& path, const std::string& quote, const std::string& basis = "explicit") {
    return {{"snapshot_path", path}, {"quote", quote}, {"basis", basis}};
}

// Rows fill this by position, so a field inserted in the middle would shift the values of the
// existing rows.
struct Case {
    const char* name;
    const char* kind;
    const char* operation;
    // Empty for a create; an update names the record it changes: task 11, work 7 or work 70, which
    // the snapshot doesn't contain.
    std::optional<std::int64_t> target;
    Json payload;
    const char* fault;  // empty: accepted
    // Runs after an accepted row, to check what the validator removed from the proposal or wrote
    // into it.
    std::function<void(const ProposalContract&)> then = nullptr;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The 7 bytes of prefix and 293 of filler make exactly 300, the longest path that still gets
// looked up; one more x gives a different fault. It must stand above the table, because globals in
// one file are initialized in order and the rows copy it.
const std::string long_path = "/brief/" + std::string(293, 'x');

// Creating with status next or priority normal needs no evidence, while status next on an update
// does. The row with status, notes and due_at reports due_at, the lowest key in byte order, not
// the one written first. For a due_at of 1717200000 the quote 2024-06-01T00:00:00Z is enough, but
// 2024-06-01 alone isn't. An inferred due_at must carry the basis suggestion. Location 五楼 against
// a quote saying 三楼 fails as explicit and passes as suggestion.
const Case cases[] = {
    {"time_confirmation_even_null", "task", "create", {}, {{"time_confirmation", nullptr}}, "模型不能代替用户确认时间"},
    {"empty_payload", "task", "create", {}, Json::object(), ""},
    {"null_claimed_field_dropped", "task", "create", {}, {{"notes", nullptr}, {"title", "x"}}, "",
     [](const ProposalContract& p) { EXPECT_FALSE(p.payload.contains("notes")); }},
    {"status_next_on_create", "task", "create", {}, {{"status", "next"}}, ""},
    {"status_next_on_update", "task", "update", 11, {{"status", "next"}},
     "字段 status 缺少可核验依据；请补充 field_evidence 或省略该字段"},
    {"status_done_on_create", "task", "create", {}, {{"status", "done"}},
     "字段 status 缺少可核验依据；请补充 field_evidence 或省略该字段"},
    {"priority_normal", "task", "create", {}, {{"priority", "normal"}}, ""},
    {"priority_high", "task", "create", {}, {{"priority", "high"}},
     "字段 priority 缺少可核验依据；请补充 field_evidence 或省略该字段"},
    {"first_key_in_byte_order", "task", "create", {}, {{"status", "done"}, {"notes", "n"}, {"due_at", 1}},
     "字段 due_at 缺少可核验依据；请补充 field_evidence 或省略该字段"},
    {"path_of_300_bytes_resolves_nothing", "task", "create", {},
     {{"notes", "n"}, {"field_evidence", {{"notes", ev(long_path, "n")}}}}, "字段依据指向的内容不在本次资料中"},
    {"path_of_301_bytes", "task", "create", {},
     {{"notes", "n"}, {"field_evidence", {{"notes", ev(long_path + "x", "n")}}}}, "字段依据必须指向本次提供的原话或工作记录"},
    {"prefix_without_its_slash", "task", "create", {},
     {{"notes", "n"}, {"field_evidence", {{"notes", ev("/focused_workx/tasks/0/notes", "n")}}}},
     "字段依据必须指向本次提供的原话或工作记录"},
    {"source_counts_are_technical", "task", "create", {},
     {{"notes", "1"}, {"field_evidence", {{"notes", ev("/brief/source_counts/tasks", "1")}}}}, "技术记录不能作为字段事实依据"},
    {"source_refs_are_technical", "task", "create", {},
     {{"notes", "1"}, {"field_evidence", {{"notes", ev("/focused_work/source_refs/0/summary", "1")}}}},
     "技术记录不能作为字段事实依据"},
    {"pointer_to_object", "task", "create", {},
     {{"notes", "1"}, {"field_evidence", {{"notes", ev("/focused_work/tasks/0/meta", "1")}}}}, "字段依据必须指向具体文本或值"},
    {"pointer_to_number", "task", "create", {},
     {{"notes", "42"}, {"field_evidence", {{"notes", ev("/documents/0/n", "42")}}}}, ""},
    {"quote_with_extra_space", "task", "create", {},
     {{"notes", "x"}, {"field_evidence", {{"notes", ev("/documents/0/selected_text", "临床研究 ")}}}},
     "字段 notes 引用的原文与资料不一致"},
    {"blank_quote", "task", "create", {},
     {{"notes", "x"}, {"field_evidence", {{"notes", ev("/documents/0/selected_text", "  ")}}}}, "字段依据缺少简短原文"},
    {"basis_case_counts", "task", "create", {},
     {{"notes", "x"}, {"field_evidence", {{"notes", ev("/documents/0/selected_text", "临床", "Explicit")}}}},
     "字段依据类型无效"},
    {"inferred_time_as_suggestion", "task", "create", {},
     {{"due_at", 5}, {"time_basis", "inferred"}, {"field_evidence", {{"due_at", ev("/focused_inbox/content", "会议", "suggestion")}}}},
     ""},
    {"inferred_time_as_explicit", "task", "create", {},
     {{"due_at", 5}, {"time_basis", "inferred"}, {"field_evidence", {{"due_at", ev("/focused_inbox/content", "会议")}}}},
     "推算时间须标记为建议并等待单独确认"},
    {"time_from_time_field", "task", "create", {},
     {{"due_at", 1717200000}, {"field_evidence", {{"due_at", ev("/focused_work/tasks/0/due_at", "1717200000")}}}}, ""},
    {"time_from_time_field_as_suggestion", "task", "create", {},
     {{"due_at", 1717200000},
      {"field_evidence", {{"due_at", ev("/focused_work/tasks/0/due_at", "1717200000", "suggestion")}}}},
     "字段 due_at 的值缺少明确依据；请保留未知或提出待确认问题"},
    {"time_read_from_capture_text", "task", "create", {},
     {{"due_at", 1717200000}, {"field_evidence", {{"due_at", ev("/focused_inbox/content", "2024-06-01T00:00:00Z")}}}}, ""},
    {"time_negated_in_notes", "task", "create", {},
     {{"due_at", 1717200000}, {"field_evidence", {{"due_at", ev("/focused_work/tasks/0/notes", "2024-06-01T00:00:00Z")}}}},
     "字段 due_at 的值缺少明确依据；请保留未知或提出待确认问题"},
    {"time_as_date_alone", "task", "create", {},
     {{"due_at", 1717200000}, {"field_evidence", {{"due_at", ev("/focused_inbox/content", "2024-06-01")}}}},
     "字段 due_at 的值缺少明确依据；请保留未知或提出待确认问题"},
    {"category_word", "work", "create", {},
     {{"category", "clinical"}, {"field_evidence", {{"category", ev("/documents/0/selected_text", "临床研究")}}}}, "",
    },
    {"location_in_quote", "calendar", "create", {},
     {{"location", "三楼"}, {"field_evidence", {{"location", ev("/focused_inbox/content", "在三楼开")}}}}, ""},
    {"location_not_in_quote", "calendar", "create", {},
     {{"location", "五楼"}, {"field_evidence", {{"location", ev("/focused_inbox/content", "在三楼开")}}}},
     "字段 location 不能添加原文中没有的对象或地点"},
    {"location_as_suggestion", "calendar", "create", {},
     {{"location", "五楼"}, {"field_evidence", {{"location", ev("/focused_inbox/content", "在三楼开", "suggestion")}}}}, ""},
    {"status_done_by_capture_cue", "task", "update", 11,
     {{"status", "done"}, {"field_evidence", {{"status", ev("/focused_inbox/content", "写报告已完成")}}}}, "",
     [](const ProposalContract& p) { EXPECT_EQ(p.work_id, 7); }},
    {"status_done_by_hedged_capture", "task", "update", 11,
     {{"status", "done"}, {"field_evidence", {{"status", ev("/brief/inbox/0/content", "写报告可能已完成")}}}},
     "状态依据属于另一条事项，不能用来改变当前事项"},
    {"status_of_another_task", "task", "update", 11,
     {{"status", "done"}, {"field_evidence", {{"status", ev("/brief/tasks_open/0/status", "done")}}}},
     "状态依据属于另一条事项，不能用来改变当前事项"},
    {"clinical_link_by_cue", "task", "update", 11,
     {{"clinical_work_id", 8}, {"field_evidence", {{"clinical_work_id", ev("/brief/inbox/1/content", "关联到肿瘤队列")}}}},
     "", [](const ProposalContract& p) { EXPECT_EQ(p.payload["clinical_relation_revision"], 3); }},
    {"work_update_stamps_revision", "work", "update", 7, {{"project_revision", 99}}, "",
     [](const ProposalContract& p) { EXPECT_EQ(p.payload["project_revision"], 4); }},
    {"work_update_of_unseen_work", "work", "update", 70, Json::object(),
     "要修改的项目未出现在本次资料中，请先核对项目，不可猜测编号"},
    {"unknowns_too_long", "task", "create", {}, {{"unknowns", Json::array({std::string(501, 'u')})}}, "待确认信息应为简短文本数组"},
    {"evidence_not_object", "task", "create", {}, {{"field_evidence", Json::array()}}, "字段依据应为对象"},
};

class FieldEvidence : public ::testing::TestWithParam<Case> {};

TEST_P(FieldEvidence, AcceptsOrNamesTheFirstFault) {
    const Case& c = GetParam();
    ProposalContract p;
    p.kind = c.kind;
    p.operation = c.operation;
    p.target_id = c.target;
    p.title = "t";
    p.payload = c.payload;
    const auto fault = validate_field_evidence(p, &document());
    // An absent fault becomes the empty string, so accepted and refused rows share one comparison.
    EXPECT_EQ(fault.value_or(""), c.fault);
    // EXPECT_EQ doesn't end the test, so the check for a fault keeps the callback from reading
    // fields that a refused proposal may lack.
    if (c.then && !fault) c.then(p);
}

// The row's name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Checks, FieldEvidence, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null snapshot is a fault even with an empty payload, which the empty_payload row shows to be
// accepted when the snapshot is there.
TEST(FieldEvidence, FailsWhenTheSnapshotCouldNotBeRead) {
    ProposalContract p;
    p.kind = "task";
    p.operation = "create";
    p.payload = Json::object();
    EXPECT_EQ(validate_field_evidence(p, nullptr).value_or(""), "读取字段依据失败");
}

TEST(SnapshotPointer, ResolvesEscapesAndRefusesBadIndexes) {
    const Json doc = Json::parse(R"({"a/b": {"~k": [10, 20]}})");
    // ~1 stands for a slash and ~0 for a tilde, so the path walks key a/b, then key ~k, then index
    // 1 of [10, 20].
    EXPECT_EQ(*resolve_snapshot_pointer(doc, "/a~1b/~0k/1"), 20);
    // In turn: a leading zero, an index past the two elements, the past-the-end dash, an unknown
    // escape, and a path without its leading slash. Each must give a null pointer.
    for (const char* bad : {"/a~1b/~0k/01", "/a~1b/~0k/2", "/a~1b/~0k/-", "/a~2b", "a"}) {
        EXPECT_EQ(resolve_snapshot_pointer(doc, bad), nullptr) << bad;
    }
}

}  // namespace
}  // namespace qalo
