/*
 * Checks a model's report answer against the evidence it was given and renders it as numbered text
 * with structured and evidence JSON beside it. validate_and_render_report limits the size, parses
 * the findings and sends each through check_finding; the first refusal ends the run, so a report
 * is accepted whole or not at all. Refusals are returned as values in a variant, not thrown.
 * render_report takes findings already accepted and can also report how many were dropped.
 * report_fallback_output keeps an answer together with the refusal it met, marked for review.
 */
#include "reports/contract.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/code_fence.hpp"
#include "contracts/secretary_output.hpp"
#include "reports/inputs.hpp"
#include "util/failure_json.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Both limits are compared with char_count, not with the byte size that caps the whole answer.
constexpr std::size_t headline_chars = 100;
constexpr std::size_t body_chars = 131'072;

// Only dropped is a format pattern. The other texts are inserted as arguments, so braces in them
// would appear as written.
struct Labels {
    const char* general;
    const char* temporary;
    const char* inferred;
    const char* unknown;
    const char* period;
    const char* current;
    const char* next;
    const char* impact;
    const char* next_action;
    const char* coverage;
    const char* dropped;  // {} the number of findings
};

constexpr Labels zh_labels{"工作回顾",
                           "独立事项",
                           "〔推测，待核实〕",
                           "〔资料不足〕",
                           "本期进展",
                           "当前情况（可能含周期后变化）",
                           "下期建议",
                           "工作影响",
                           "下一步",
                           "范围说明：部分记录或文件正文超出本次输入范围；未提及的工作不能据此认定没有进展。",
                           "说明：{} 条结论引用的记录在报告生成期间已被删除，已从本报告中移除。"};
constexpr Labels en_labels{"Work review",
                           "Independent work",
                           " [Inference — verify]",
                           " [Insufficient evidence]",
                           "Progress this period",
                           "Current state (may include later changes)",
                           "Next-period recommendation",
                           "Impact",
                           "Next action",
                           "Coverage: some records or document text exceeded the current evidence range. Absence of "
                           "evidence does not mean no work occurred.",
                           "Note: {} finding(s) cited records deleted while the report was written and were removed."};

const Labels& labels_for(std::string_view locale) { return locale == "en-US" ? en_labels : zh_labels; }

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Keeps internal field names and raw JSON or code fences out of text meant for readers. The search
// is by substring on lower-cased text, so "Entity_ID" is caught, and so is "network_id", because
// it contains "work_id".
bool safe_text(std::string_view text) {
    const std::string lower = lowercase(text);
    for (std::string_view banned : {"source_type", "entity_id", "work_id", "workspace_id", "source_ref", "```", "{\""}) {
        if (lower.find(banned) != std::string::npos) return false;
    }
    return true;
}

// A blank text passes when it is not required. The length is counted untrimmed, so surrounding
// spaces use up the limit.
bool text_ok(std::string_view text, std::size_t limit, bool required) {
    return !(required && blank(text)) && char_count(text) <= limit && safe_text(text);
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (std::string_view a : allowed) {
        if (value == a) return true;
    }
    return false;
}

// A non-object, a missing key and a value that is no int64 all give no value, so callers need no
// checks of their own.
std::optional<std::int64_t> int_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto member = object.find(key);
    return member == object.end() ? std::nullopt : json_int64(*member);
}

// The empty string stands for a missing or non-string type and matches none of the types compared
// with it.
std::string type_of(const Json& entry) {
    const auto type = entry.is_object() ? entry.find("source_type") : entry.end();
    return entry.is_object() && type != entry.end() && type->is_string() ? type->get<std::string>() : "";
}

// Evidence counts in two ways: a timestamp inside the period, with the start included and the end
// excluded, or a weekly report whose own period overlaps this one.
bool period_evidence(const Json& entry, const ReportInput& in) {
    if (const auto t = int_member(entry, "timestamp"); t && *t >= in.period_start && *t < in.period_end) return true;
    if (type_of(entry) != "weekly_report") return false;
    const auto id = int_member(entry, "entity_id");
    for (const WeeklyReportRef& w : in.weekly_reports) {
        // Overlap of two half-open ranges. For a period of 20 to 30, a report covering 10 to 20
        // only touches it and fails, while 10 to 21 passes. The dates come from the input's list,
        // since the evidence entry carries only the id.
        if (id && w.report_id == *id && w.period_start < in.period_end && in.period_start < w.period_end) return true;
    }
    return false;
}

// An entry without a readable type counts as other evidence and gives false. An empty list gives
// true, but check_finding refuses a "result" without evidence before it asks.
bool file_evidence_only(const std::vector<Json>& matched) {
    for (const Json& entry : matched) {
        const auto type = entry.is_object() ? entry.find("source_type") : entry.end();
        if (!entry.is_object() || type == entry.end() || !type->is_string()) return false;
        if (!is_one_of(type->get<std::string>(), {"file_change", "workspace", "document"})) return false;
    }
    return true;
}

// This list is all that a finding may cite. Weekly reports are added in the same JSON form as the
// other references so that one matching function serves both.
std::vector<Json> input_evidence(const ReportInput& in) {
    std::vector<Json> out;
    for (const AnalysisSourceRef& ref : in.analysis.source_refs) out.push_back(to_json(ref));
    for (const WeeklyReportRef& w : in.weekly_reports) {
        out.push_back(Json{{"source_type", "weekly_report"}, {"entity_id", w.report_id}});
    }
    return out;
}

// The first entry with this id decides. If its title is missing or not a string, the result is
// empty and the caller treats the project as unknown. An entry without a usable id never equals id
// and is skipped.
std::optional<std::string> project_title(const ReportInput& in, std::int64_t id) {
    for (const Json& entry : in.project_catalog) {
        if (int_member(entry, "id") != id) continue;
        const auto title = entry.find("title");
        if (title == entry.end() || !title->is_string()) return std::nullopt;
        return title->get<std::string>();
    }
    return std::nullopt;
}

Refusal shape_invalid() { return Refusal("reports.answer_shape_invalid", "回答不是约定格式的报告"); }

// JSON read errors at any depth become the same shape refusal, so the caller sees one kind of
// failure for an unreadable answer. An empty items array is not an error here; the caller refuses
// it.
std::variant<std::vector<Finding>, Refusal> read_output(std::string_view raw) {
    try {
        const JsonDocument document = read_outside_json(strip_code_fence(raw));
        const Json& root = document.root();
        if (!root.is_object()) return shape_invalid();
        constexpr std::string_view names[] = {"items"};
        const auto m = RecordReader{&document, RecordMode::strict}.fields(root, names);
        std::vector<Finding> findings;
        for (const Json& item : json_array(m[0], "items")) {
            if (!item.is_object()) return shape_invalid();
            findings.push_back(read_finding(item, &document));
        }
        return findings;
    } catch (const JsonReadError&) {
        return shape_invalid();
    }
}

// The checks run from cheap field tests to evidence tests, and the first failure decides which
// refusal is returned. On success the finding comes back with its group heading and with evidence
// taken from the input.
std::variant<AcceptedFinding, Refusal> check_finding(Finding f, const ReportInput& in,
                                                     const std::vector<Json>& evidence, const Labels& labels) {
    // certainty and horizon come from fixed sets, but category only has to be non-blank.
    // "temporary", "coverage" and "result" get special handling below; other names pass.
    if (blank(f.category) || !is_one_of(f.certainty, {"observed", "inferred", "unknown"}) ||
        !is_one_of(f.horizon, {"period", "current", "next"})) {
        return Refusal("reports.finding_fields_invalid", "报告分类、事实判断或时间范围无效");
    }
    // Headline and change must have content; impact and next_action may be blank, and finding_line
    // then leaves their lines out.
    if (!text_ok(f.headline, headline_chars, true) || !text_ok(f.change, body_chars, true) ||
        !text_ok(f.impact, body_chars, false) || !text_ok(f.next_action, body_chars, false)) {
        return Refusal("reports.finding_text_unsafe", "报告含内部字段或空白/超出安全限制的内容");
    }
    std::string group;
    // A project id takes precedence over the category: a "temporary" finding with a project is
    // grouped under the project's title.
    if (f.project_id) {
        auto title = project_title(in, *f.project_id);
        if (!title) return Refusal("reports.unknown_project", "报告引用了未知项目");
        group = std::move(*title);
    } else {
        group = f.category == "temporary" ? labels.temporary : labels.general;
    }
    std::vector<Json> matched;
    for (const Json& given : f.evidence_refs) {
        const Json* hit = nullptr;
        for (const Json& supplied : evidence) {
            if (source_refs_match(given, supplied)) {
                hit = &supplied;
                break;
            }
        }
        // One unmatched reference refuses the finding, even if the others match.
        if (!hit) return Refusal("reports.evidence_unknown", "报告引用了输入中不存在的证据");
        // The input's own entry is kept, not what the model wrote, so extra or altered members in
        // the answer never reach the stored evidence.
        matched.push_back(*hit);
    }
    // The one finding allowed to stand without evidence is a "coverage" note of certainty
    // "unknown", which states a gap and not a fact.
    if (matched.empty() && !(f.category == "coverage" && f.certainty == "unknown")) {
        return Refusal("reports.evidence_required", "每条报告结论须提供真实来源；缺乏资料只能说明范围");
    }
    // One entry inside the period is enough; the rest may be older or later. The "current" and
    // "next" horizons skip this test, as do coverage notes.
    if (f.horizon == "period" && f.category != "coverage") {
        bool in_period = false;
        for (const Json& entry : matched) in_period = in_period || period_evidence(entry, in);
        if (!in_period) return Refusal("reports.period_evidence_required", "本期进展必须有周期内的证据；当前快照请标记 current");
    }
    // A "result" backed by two documents is refused; adding one reference of another type lets it
    // through.
    if (f.category == "result" && file_evidence_only(matched)) return Refusal("reports.file_changes_only", "文件变化不能单独证明工作成果");
    f.evidence_refs = std::move(matched);
    return AcceptedFinding{std::move(f), std::move(group)};
}

std::string finding_line(std::size_t n, const AcceptedFinding& a, const Labels& labels) {
    const Finding& f = a.finding;
    const char* marker = f.certainty == "inferred" ? labels.inferred : f.certainty == "unknown" ? labels.unknown : "";
    // check_finding allows three horizons, so the last branch stands for "period". In the same
    // way, an empty marker stands for "observed".
    const char* change_label = f.horizon == "current" ? labels.current : f.horizon == "next" ? labels.next : labels.period;
    std::string line = fmt::format("{}. {}｜{}{}\n   {}：{}", n, a.group, f.headline, marker, change_label, f.change);
    if (!blank(f.impact)) line += fmt::format("\n   {}：{}", labels.impact, f.impact);
    if (!blank(f.next_action)) line += fmt::format("\n   {}：{}", labels.next_action, f.next_action);
    return line;
}

// Missing, non-integer, zero and negative values all mean that nothing was omitted.
bool omitted_changes(const Json& source_counts) {
    const auto omitted = source_counts.is_object() ? source_counts.find("period_changes_omitted") : source_counts.end();
    if (!source_counts.is_object() || omitted == source_counts.end()) return false;
    const auto n = json_int64(*omitted);
    return n && *n > 0;
}

}  // namespace

std::variant<RenderedReport, Refusal> validate_and_render_report(const ReportInput& in, std::string_view raw) {
    // Tested before parsing, so an oversized answer costs no JSON work.
    if (raw.size() > report_answer_byte_cap) return Refusal("reports.answer_too_large", "报告超过安全读取限制，请按阶段分别生成");
    auto read = read_output(raw);
    if (auto* refused = std::get_if<Refusal>(&read)) return std::move(*refused);
    std::vector<Finding>& findings = std::get<std::vector<Finding>>(read);
    if (findings.empty()) return Refusal("reports.no_entries", "报告未返回可供阅读的条目");
    const std::vector<Json> evidence = input_evidence(in);
    const Labels& labels = labels_for(in.analysis.locale);
    // Two findings are duplicates when project and headline agree after trimming and lower-casing:
    // "Login done" and " login DONE " collide within one project, but not across two. Findings
    // without a project share one empty id and are compared with each other.
    std::set<std::pair<std::optional<std::int64_t>, std::string>> seen;
    std::vector<AcceptedFinding> accepted;
    for (Finding& f : findings) {
        auto checked = check_finding(std::move(f), in, evidence, labels);
        if (auto* refused = std::get_if<Refusal>(&checked)) return std::move(*refused);
        AcceptedFinding& a = std::get<AcceptedFinding>(checked);
        // The key is built from a while it is still whole; the move into accepted has to come
        // after this test.
        if (!seen.emplace(a.finding.project_id, lowercase(trim_white_space(a.finding.headline))).second) {
            return Refusal("reports.duplicate_finding", "报告重复描述同一结论，请合并");
        }
        accepted.push_back(std::move(a));
    }
    return render_report(std::move(accepted), in);
}

// Does no checking of its own and relies on findings that check_finding has accepted. An empty
// list is possible and leaves only the coverage and dropped notes, if they apply.
RenderedReport render_report(std::vector<AcceptedFinding> findings, const ReportInput& in, std::size_t dropped) {
    const Labels& labels = labels_for(in.analysis.locale);
    RenderedReport out;
    std::vector<std::string> lines;
    Json items = Json::array();
    Json sources = Json::array();
    for (const AcceptedFinding& a : findings) {
        // The number is taken from lines, so the notes added after the findings carry the
        // numbering on: after three findings, the coverage note is 4.
        lines.push_back(finding_line(lines.size() + 1, a, labels));
        items.push_back(to_json(a.finding));
        for (const Json& entry : a.finding.evidence_refs) {
            bool known = false;
            // Compares whole JSON values, so a source cited by several findings is listed once, at
            // the place of its first use.
            for (const Json& s : sources) known = known || s == entry;
            if (!known) sources.push_back(entry);
        }
    }
    // Either sign of cut input adds the note: a truncation entry in the analysis or a positive
    // count of omitted changes.
    if (!in.analysis.truncated.empty() || omitted_changes(in.source_counts)) {
        lines.push_back(fmt::format("{}. {}", lines.size() + 1, labels.coverage));
    }
    Json warnings = Json::array();
    if (dropped > 0) {
        // The note is needed twice, so it is formatted into its numbered line before being moved
        // into warnings.
        std::string note = fmt::format(fmt::runtime(labels.dropped), dropped);
        lines.push_back(fmt::format("{}. {}", lines.size() + 1, note));
        warnings.push_back(std::move(note));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.content += "\n\n";
        out.content += lines[i];
    }
    out.structured = Json{{"items", std::move(items)}, {"version", report_contract_version}};
    out.evidence = Json{{"coverage_notes", to_json(in.analysis.truncated)},
                        {"source_counts", in.source_counts},
                        {"sources", std::move(sources)}};
    if (dropped > 0) {
        // Copied here and moved on the next line; in the opposite order, structured would receive
        // an emptied value.
        out.structured["warnings"] = warnings;
        out.evidence["warnings"] = std::move(warnings);
    }
    // Moved last, because the loop above still reads the findings for the lines, items and
    // sources.
    out.findings = std::move(findings);
    return out;
}

// The answer stays readable although it was refused. No findings are taken from it: items and
// sources are empty, and review_required is set in both JSON parts.
RenderedReport report_fallback_output(std::string_view raw, const Refusal& fault) {
    const std::string& reason = fault.message();
    std::string_view kept = raw;
    if (kept.size() > report_answer_byte_cap) {
        // The cap can fall inside a multi-byte UTF-8 character. The loop steps back while the
        // first byte left out is a continuation byte, so a three-byte character starting one byte
        // before the cap is dropped whole and the text stays validly cut. Reading raw[end] is
        // within bounds because raw is longer than the cap.
        std::size_t end = report_answer_byte_cap;
        while (end > 0 && (static_cast<unsigned char>(raw[end]) & 0xC0) == 0x80) --end;
        kept = raw.substr(0, end);
    }
    RenderedReport out;
    out.fallback = true;
    // The original refusal's code travels along as the cause, so the reason can be recognised
    // without reading the message.
    const Refusal notice = Refusal("reports.kept_unchecked",
                                   fmt::format("回答已保留，报告格式或依据待核对：{}。以下为模型原始回答，尚未核实。", reason),
                                   {{"cause", fault.code()}});
    // The answer is stored once, in the readable text, and never beyond the cap; the notice
    // that heads it is also kept by code, for the page to word in its own language.
    out.content = fmt::format("{}\n\n{}", notice.message(), kept);
    out.structured = Json{{"items", Json::array()},
                          {"review_required", true},
                          {"version", report_contract_version},
                          {"warnings", Json::array({reason})},
                          {"notice", failure_json(notice)}};
    out.evidence = Json{{"review_required", true}, {"sources", Json::array()}, {"warnings", Json::array({reason})}};
    return out;
}

}  // namespace qalo
