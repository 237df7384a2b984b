/*
 * Tests how a secretary's free-form answer becomes proposals, and how proposals, source references
 * and payload fields are judged. Builders assemble answers from raw JSON fragments, and each check
 * is reduced to its exact message or "ok" so that tables can cover it. The tests move from the
 * whole answer to single proposals, then to reference matching, payload rules by kind, and insight
 * fields. Messages are compared as full text, so a change of wording breaks these tables. Many
 * rows sit exactly on a limit or one step beyond it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/proposal_payload.hpp"
#include "contracts/secretary_output.hpp"

namespace qalo {
namespace {

// The one message expected for structural faults, whichever field is wrong.
constexpr const char* shape =
    "AI JSON 字段结构无效：summary 应为文本，proposals 应为建议数组，建议须有 kind、operation、title、payload";

// extra is pasted after payload and must begin with a comma. It may repeat an earlier key to
// override it, since the later value wins: adding "kind":"work" still gives a valid proposal. The
// title is not escaped.
std::string proposal(const std::string& extra = "", const std::string& title = "整理") {
    return R"({"kind":"task","operation":"create","title":")" + title + R"(","payload":{})" + extra + "}";
}

// summary is raw JSON including its own quotes, so null or 3 can be passed to test the type.
std::string answer(const std::string& proposals, const std::string& summary = "\"摘要\"") {
    return R"({"summary":)" + summary + R"(,"proposals":[)" + proposals + "]}";
}

// Three forms of reference: a task with a null workspace, a document identified by path and hash,
// and a bare string, which a proposal can cite by the same string.
SnapshotRefs snapshot() {
    return SnapshotRefs(std::vector<Json>{Json::parse(R"({"source_type":"task","entity_id":5,"workspace_id":null,"summary":"x"})"),
                         Json::parse(R"({"source_type":"document","relative_path":"a.md","content_hash":"h"})"),
                         Json::parse(R"("plain")")});
}

// The result holds either a fault text or a contract; the contract is reduced to "ok".
std::string parse(const std::string& text, const std::string& kind = "global_analysis") {
    const auto result = parse_secretary_output(kind, text, snapshot());
    if (const auto* fault = std::get_if<std::string>(&result)) return *fault;
    return "ok";
}

std::string many(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += proposal();
    }
    return out;
}

TEST(SecretaryOutput, FaultsInCheckOrder) {
    const std::string title200(200, 'x');
    // The object may sit inside prose or a one-line fence. A stray opening brace before it gives a
    // syntax fault, while an opening brace with no closing one after it counts as unstructured.
    // Ids must be 64-bit integers: 12.0, "12" and 9223372036854775808 are shape faults, but the
    // lowest 64-bit value passes. Confidence 1.0000000001 passes, being 1 in float precision;
    // 1.0001 does not. Proposals are judged in list order, so a bad operation in the first is
    // reported before a bad kind in the second.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {answer(proposal()), "ok"},
        {"好的，建议如下：" + answer(proposal()) + " 以上。", "ok"},
        {"```json " + answer(proposal()) + " ```", "ok"},
        {"前言 { " + answer(proposal()), "回答的结构化语法有误，尚无法自动识别建议字段"},
        {"", "回答使用了非结构化格式，尚无法自动识别建议字段"},
        {"{ no close", "回答使用了非结构化格式，尚无法自动识别建议字段"},
        {"} {", "回答使用了非结构化格式，尚无法自动识别建议字段"},
        {answer("", "null"), "ok"},
        {R"({"summary":"x"})", shape},
        {answer("", "3"), shape},
        {answer(proposal(R"(,"confidence":"0.5")")), shape},
        {answer(proposal(R"(,"reason":null)")), shape},
        {answer(proposal(R"(,"target_id":12.0)")), shape},
        {answer(proposal(R"(,"target_id":"12")")), shape},
        {answer(proposal(R"(,"work_id":9223372036854775808)")), shape},
        {answer(proposal(R"(,"work_id":-9223372036854775808)")), "ok"},
        {answer(many(50)), "ok"},
        {answer(many(51)), "AI 建议数量超过上限"},
        {answer(R"({"kind":"Task","operation":"create","title":"t","payload":{}})"), "AI 建议 kind 不受支持"},
        {answer(R"({"kind":"task","operation":"Create","title":"t","payload":{}})"), "AI 建议 operation 不受支持"},
        {answer(proposal("", title200)), "ok"},
        {answer(proposal("", title200 + "x")), "AI 建议标题无效"},
        {answer(proposal("", "   ")), "AI 建议标题无效"},
        {answer(R"({"kind":"task","operation":"create","title":"t"})"), "AI 建议 payload 必须是对象"},
        {answer(R"({"kind":"task","operation":"create","title":"t","payload":{"priority":"urgent"}})"),
         "任务的优先级无效，请在审阅详情中选择有效值（low / normal / high）"},
        {answer(R"({"kind":"task","operation":"update","title":"t","payload":{},"target_id":null})"),
         "update 建议缺少 target_id"},
        {answer(proposal(R"(,"confidence":1.0000000001)")), "ok"},
        {answer(proposal(R"(,"confidence":1.0001)")), "confidence 超出范围"},
        {answer(proposal(R"(,"confidence":-0.1)")), "confidence 超出范围"},
        {answer(proposal(R"(,"reason":")" + std::string(1000, 'r') + "\"")), "ok"},
        {answer(proposal(R"(,"reason":")" + std::string(1001, 'r') + "\"")), "AI reason 超长"},
        {answer(proposal(R"(,"source_refs":[{"source_type":"task","entity_id":5}])")), "ok"},
        {answer(proposal(R"(,"source_refs":[{"source_type":"task","entity_id":"5"}])")),
         "AI 建议引用了不存在的 source_ref"},
        {answer(proposal(R"(,"source_refs":[{"source_type":"task"}])")), "AI 建议引用了不存在的 source_ref"},
        {answer(proposal(R"(,"source_refs":[{"source_type":"task","entity_id":5,"workspace_id":3}])")),
         "AI 建议引用了不存在的 source_ref"},
        {answer(proposal(R"(,"source_refs":["plain"])")), "ok"},
        {answer(proposal(R"(,"source_refs":[{"relative_path":"a.md"}])")), "AI 建议引用了不存在的 source_ref"},
        {answer(R"(["未排序",["task","create",null,null,null,"t",{}]])"), shape},
        {answer(R"([null,"task","create",null,null,null,"t",{}])"), "ok"},
        {answer(R"([null,"task","create",null,null,null])"), shape},
        {answer(proposal(R"(,"kind":"work")")), "ok"},
        {answer(proposal("", "x") + "," + R"({"kind":"nope","operation":"x","title":"t","payload":{}})"),
         "AI 建议 kind 不受支持"},
        {answer(R"({"kind":"task","operation":"bad","title":"t","payload":{}})" + std::string(",") +
                R"({"kind":"nope","operation":"create","title":"t","payload":{}})"),
         "AI 建议 operation 不受支持"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text), expected) << text.substr(0, 120);
    // The answer is valid, so the task kind alone causes this fault.
    EXPECT_EQ(parse(answer(proposal()), "workbench_qa"), "未知 task kind");
    // Empty text has a fault of its own in the table above; getting the kind fault here shows that
    // the kind is checked first.
    EXPECT_EQ(parse("", "kol_analysis"), "未知 task kind");
}

TEST(SecretaryOutput, ReadsFieldsAndCutsSummary) {
    // operation appears twice, first "create" and then "update", and the later one is kept. The
    // unknown field x is ignored.
    const std::string text = answer(proposal(R"(,"operation":"update","target_id":4,"confidence":0.5,"x":1)"),
                                    "\"" + std::string(2100, 's') + "\"");
    const auto result = parse_secretary_output("general", text, snapshot());
    const auto& contract = std::get<AiOutputContract>(result);
    // An overlong summary is cut from 2100 to 2000 characters, whereas an overlong title or reason
    // is refused.
    EXPECT_EQ(contract.summary->size(), 2000u);
    ASSERT_EQ(contract.proposals.size(), 1u);
    EXPECT_EQ(contract.proposals[0].operation, "update");
    EXPECT_EQ(contract.proposals[0].target_id, 4);
    EXPECT_FLOAT_EQ(*contract.proposals[0].confidence, 0.5F);
}

// A partly wrong answer still yields its good proposals when its caller checks them one by one.
TEST(SecretaryOutput, ProposalsCheckedOneByOne) {
    // One good proposal, one with a confidence out of range, and a bare number that is not a
    // proposal.
    const std::string text = answer(proposal() + "," + proposal(R"(,"confidence":7)") + ",3");
    const auto refs = snapshot();
    // The bare 3 comes last but decides the result: the structure of the whole list is checked
    // before the values of any proposal, so the confidence fault is not reached.
    EXPECT_EQ(std::get<std::string>(parse_secretary_output("general", text, refs)), shape);
    const auto parts = split_secretary_output(text);
    EXPECT_EQ(parts.summary, "摘要");
    ASSERT_EQ(parts.proposals.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ProposalContract>(check_secretary_proposal(parts.proposals[0], refs)));
    EXPECT_EQ(std::get<std::string>(check_secretary_proposal(parts.proposals[1], refs)), "confidence 超出范围");
    EXPECT_EQ(std::get<std::string>(check_secretary_proposal(parts.proposals[2], refs)), shape);
    // Without any JSON the split reports that through an unset json member instead of throwing.
    EXPECT_FALSE(split_secretary_output("no json").json);
}

TEST(SourceRefsMatch, Rules) {
    // The null workspace matters: a reference may leave the field out or give null, but 3 does not
    // match.
    const Json snap = Json::parse(R"({"source_type":"task","entity_id":5,"workspace_id":null,"summary":"s"})");
    // Identity fields must agree in value and type, so 5.0 and "5" do not match the integer 5, and
    // leaving out a field that the snapshot sets is a mismatch. Fields such as timestamp play no
    // part in the match.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"source_type":"task","entity_id":5})", true},
        {R"({"source_type":"task","entity_id":5,"timestamp":9})", true},
        {R"({"source_type":"task","entity_id":5.0})", false},
        {R"({"source_type":"task","entity_id":"5"})", false},
        {R"({"source_type":"task"})", false},
        {R"({"entity_id":5})", false},
        {R"({"source_type":"task","entity_id":5,"workspace_id":3})", false},
        {R"({"source_type":"task","entity_id":5,"workspace_id":null})", true},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(source_refs_match(Json::parse(given), snap), expected) << given;
        // The same table runs against a one-element snapshot, so the two ways of matching cannot
        // drift apart.
        EXPECT_EQ(SnapshotRefs(std::vector<Json>{snap}).matches(Json::parse(given)), expected) << given;
    }
    // An identity field missing on both sides is no mismatch.
    EXPECT_TRUE(source_refs_match(Json::parse(R"({"source_type":"x"})"), Json::parse(R"({"source_type":"x"})")));
    // With an empty snapshot even a well-formed reference matches nothing.
    EXPECT_FALSE(SnapshotRefs(std::vector<Json>{}).matches(Json::parse(R"({"source_type":"task","entity_id":5})")));
}

// The validator returns an empty optional for a valid payload, shown here as "ok".
std::string payload(const std::string& kind, const std::string& json) {
    return validate_proposal_payload(kind, Json::parse(json)).value_or("ok");
}

TEST(ProposalPayload, Rules) {
    const std::string order = "结束时间不能早于开始时间";
    const std::string time = "任务安排时间无效，请在调整中确认日期";
    const std::string category = "分类只适用于项目，值应为临床研究或非临床研究";
    const std::string link = "临床研究关联应选择有效的项目";
    const std::string reason = "AI 推算时间需要说明依据，请调整后确认";
    // A reason of 500 characters passes; the table adds one more to cross the limit.
    const std::string r500(500, 'r');
    // Times must be positive integers, so 0, a string and 1e3, which parses as a float, are
    // refused. The order of checks differs by pair: start_at -5 with end_at -10 reports the order
    // fault, but scheduled_start 10 with scheduled_end 5 and due_at 0 reports the bad time first.
    // Null is not always the same as absent: it is fine for time_basis and for a task's
    // clinical_work_id, but a null category on a task is refused. A calendar status is not
    // checked, and an insight may not carry a status at all, even null.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"task", "[]", "建议内容必须是对象"},
        {"task", "\"x\"", "建议内容必须是对象"},
        {"task", "{}", "ok"},
        {"work", R"({"category":"clinical"})", "ok"},
        {"work", R"({"category":"Clinical"})", category},
        {"task", R"({"category":null})", category},
        {"task", R"({"clinical_work_id":null})", "ok"},
        {"work", R"({"clinical_work_id":null})", link},
        {"resume_point", R"({"clinical_work_id":3})", link},
        {"task", R"({"clinical_work_id":0})", link},
        {"task", R"({"clinical_work_id":-3})", link},
        {"inbox", R"({"clinical_work_id":7.0})", link},
        {"task", R"({"time_basis":null,"time_reason":5})", "ok"},
        {"task", R"({"time_basis":"guess"})", "时间依据应为指定或推算，请调整安排"},
        {"task", R"({"time_basis":"inferred","time_reason":"   "})", reason},
        {"task", R"({"time_basis":"inferred"})", reason},
        {"task", R"({"time_basis":"inferred","time_reason":")" + r500 + "\"}", "ok"},
        {"task", R"({"time_basis":"inferred","time_reason":")" + r500 + "r\"}", reason},
        {"task", R"({"time_basis":"explicit"})", "ok"},
        {"calendar", R"({"start_at":200,"end_at":100})", order},
        {"calendar", R"({"start_at":100,"end_at":100})", "ok"},
        {"task", R"({"start_at":-5,"end_at":-10})", order},
        {"task", R"({"start_at":-5})", time},
        {"task", R"({"due_at":0})", time},
        {"task", R"({"due_at":"2026-01-01"})", time},
        {"task", R"({"due_at":1e3})", time},
        {"task", R"({"due_at":9223372036854775807})", "ok"},
        {"task", R"({"scheduled_start":10,"scheduled_end":5,"due_at":0})", time},
        {"task", R"({"scheduled_start":10,"scheduled_end":5})", order},
        {"work", R"({"status":"next"})",
         "长期项目的状态无效，请在审阅详情中选择有效值（active / paused / waiting / done / archived）"},
        {"task", R"({"status":"scheduled"})", "ok"},
        {"calendar", R"({"status":"whatever"})", "ok"},
        {"waiting", R"({"status":1})", "等待事项的状态无效，请在审阅详情中选择有效值（open / resolved）"},
        {"inbox", R"({"priority":"urgent"})", "建议的优先级无效，请在审阅详情中选择有效值（low / normal / high）"},
        {"task", R"({"priority":"urgent"})", "任务的优先级无效，请在审阅详情中选择有效值（low / normal / high）"},
        {"kol_insight", R"({"expert_id":1,"status":null,"priority":"urgent"})", "秘书不能代替用户标记洞察审阅结论"},
        {"kol_insight", R"({"expert_id":1,"priority":"urgent"})",
         "建议的优先级无效，请在审阅详情中选择有效值（low / normal / high）"},
    };
    for (const auto& [kind, json, expected] : cases) EXPECT_EQ(payload(kind, json), expected) << kind << " " << json;
}

TEST(InsightFields, Rules) {
    const std::string expert = "请明确选择一位专家；姓名有歧义时先核对机构和科室";
    const std::string text = "洞察字段应为不超过一万二千字的文本";
    const std::string categories = "洞察类别应为非空的简短文本列表";
    // Left without its closing bracket, so that a case can end the list at twelve entries or add a
    // thirteenth.
    std::string twelve = "[\"c\"";
    for (int i = 1; i < 12; ++i) twelve += ",\"c\"";
    const std::string obs(12'000, 'o');
    // The text limit is tested at 12,000 and 12,001 characters. Optional texts may be null but not
    // a number, and review_note is refused even when empty. Categories need one to twelve entries,
    // none of them blank; the last row has a single entry of 81 characters and is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"expert_id":12})", "ok"},
        {R"({"expert_id":0})", expert},
        {R"({"expert_id":-1})", expert},
        {R"({"expert_id":12.0})", expert},
        {R"({"expert_id":"12"})", expert},
        {R"({"expert_id":1,"observation":")" + obs + "\"}", "ok"},
        {R"({"expert_id":1,"observation":")" + obs + "o\"}", text},
        {R"({"expert_id":1,"implication":null})", "ok"},
        {R"({"expert_id":1,"next_question":3})", text},
        {R"({"expert_id":1,"review_note":""})", "秘书不能代替用户标记洞察审阅结论"},
        {R"({"expert_id":1,"categories":)" + twelve + "]}", "ok"},
        {R"({"expert_id":1,"categories":)" + twelve + R"(,"c"]})", categories},
        {R"({"expert_id":1,"categories":[]})", categories},
        {R"({"expert_id":1,"categories":["  "]})", categories},
        {R"({"expert_id":1,"categories":[")" + std::string(81, 'c') + "\"]}", categories},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(validate_insight_fields(Json::parse(json)).value_or("ok"), expected) << json.substr(0, 80);
    }
}

}  // namespace
}  // namespace qalo
