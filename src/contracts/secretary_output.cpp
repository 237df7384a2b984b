/*
 * Turns a model's answer into a checked contract of summary and proposals, or into a fault text
 * for the user. `read_span` cuts the JSON object out of the answer, `read_proposal` gives each
 * element its types, and `check_proposal` applies the rules on content and source references.
 * `parse_secretary_output` accepts or refuses the answer as a whole; `split_secretary_output` and
 * `check_secretary_proposal` do the same work in pieces, element by element. `SnapshotRefs` holds
 * the references a proposal may cite, indexed so that a lookup seldom scans them all.
 */
#include "contracts/secretary_output.hpp"

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "contracts/code_fence.hpp"
#include "contracts/proposal_payload.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Stands in for any `JsonReadError` while fields are read; the reader's own message is dropped.
constexpr std::string_view shape_text =
    "AI JSON 字段结构无效：summary 应为文本，proposals 应为建议数组，建议须有 kind、operation、title、payload";

constexpr std::array<std::string_view, 8> task_kinds = {"general",        "workspace_analysis", "work_draft",
                                                        "global_analysis", "daily_brief",       "weekly_report",
                                                        "monthly_report",  "translation"};
constexpr std::array<std::string_view, 7> proposal_kinds = {"work",     "task",        "inbox",       "waiting",
                                                            "calendar", "kol_insight", "resume_point"};
constexpr std::array<std::string_view, 4> identity_keys = {"entity_id", "workspace_id", "relative_path",
                                                           "content_hash"};
constexpr std::array<std::string_view, 2> answer_fields = {"summary", "proposals"};
// Order matters: `read_proposal` picks its members by position, from `m[0]` for
// `related_proposal_id` to `m[10]` for `confidence`.
constexpr std::array<std::string_view, 11> proposal_fields = {
    "related_proposal_id", "kind",    "operation", "target_id",   "work_id",   "workspace_id",
    "title",               "payload", "reason",    "source_refs", "confidence"};
// Covers the members through `title`; `payload` and those after it are tested for presence before
// they are read.
constexpr std::size_t proposal_min_array = 7;

bool listed(std::string_view word, std::span<const std::string_view> words) {
    for (std::string_view w : words) {
        if (w == word) return true;
    }
    return false;
}

const Json* member(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and an explicit null count alike as not given.
bool non_null(const Json* v) { return v && !v->is_null(); }

// Values an index key can stand for exactly: their text form is equal just when they are.
bool plain(const Json& v) { return v.is_string() || v.is_number_integer() || v.is_boolean() || v.is_null(); }

// Builds keys that cannot run into each other. `dump` escapes control characters, so the 0x1F
// separators never occur inside a part, and the 0x01 for a missing type equals no dumped value.
// Type "task" with `entity_id` 7 gives `"task"`, `entity_id`, `7`; the string "7" keeps its quotes
// and so gets another key.
std::string identity_key(const Json* source_type, std::string_view key, const Json& value) {
    std::string out = source_type ? source_type->dump() : std::string("\x01");
    out += '\x1f';
    out += key;
    out += '\x1f';
    out += value.dump();
    return out;
}

ProposalContract read_proposal(const Json& value) {
    const RecordReader lenient{nullptr, RecordMode::lenient};
    const auto m = lenient.fields(value, proposal_fields, proposal_min_array);
    ProposalContract p;
    p.related_proposal_id = json_opt_int64(m[0], "related_proposal_id");
    p.kind = json_text(m[1], "kind");
    p.operation = json_text(m[2], "operation");
    p.target_id = json_opt_int64(m[3], "target_id");
    p.work_id = json_opt_int64(m[4], "work_id");
    p.workspace_id = json_opt_int64(m[5], "workspace_id");
    p.title = json_text(m[6], "title");
    if (m[7]) p.payload = *m[7];
    if (m[8]) p.reason = json_text(m[8], "reason");
    if (m[9]) {
        for (const Json& ref : json_array(m[9], "source_refs")) p.source_refs.push_back(ref);
    }
    if (non_null(m[10])) {
        if (!m[10]->is_number()) throw JsonReadError("invalid type for `confidence`: expected a number");
        p.confidence = static_cast<float>(m[10]->get<double>());
    }
    return p;
}

// Returns the first fault in this order, or none. The kind and the object test come before
// `validate_proposal_payload`, which is thus given only a listed kind and an object.
std::optional<std::string> check_proposal(const ProposalContract& p, const SnapshotRefs& refs) {
    if (!listed(p.kind, proposal_kinds)) return "AI 建议 kind 不受支持";
    if (p.operation != "create" && p.operation != "update") return "AI 建议 operation 不受支持";
    // Blankness is judged on the trimmed title, but the length on the title as given, so
    // surrounding spaces count towards the 200.
    if (trim_white_space(p.title).empty() || char_count(p.title) > 200) return "AI 建议标题无效";
    if (!p.payload.is_object()) return "AI 建议 payload 必须是对象";
    if (auto fault = validate_proposal_payload(p.kind, p.payload)) return fault;
    if (p.operation == "update" && !p.target_id) return "update 建议缺少 target_id";
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (p.confidence && !(*p.confidence >= 0.0F && *p.confidence <= 1.0F)) return "confidence 超出范围";
    if (char_count(p.reason) > 1'000) return "AI reason 超长";
    for (const Json& ref : p.source_refs) {
        if (!refs.matches(ref)) return "AI 建议引用了不存在的 source_ref";
    }
    return std::nullopt;
}

// The span from the first "{" to the last "}", parsed; the fault text otherwise.
std::variant<JsonDocument, std::string> read_span(std::string_view answer) {
    const std::string t = strip_code_fence(answer);
    // Prose around the object is tolerated: `Here: {"summary":"x"} done` is cut to the braces. A
    // further brace in the prose widens the span, and the parse then usually fails with the syntax
    // fault.
    const std::size_t first = t.find('{');
    const std::size_t last = t.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first) {
        return std::string("回答使用了非结构化格式，尚无法自动识别建议字段");
    }
    try {
        return read_outside_json(std::string_view(t).substr(first, last - first + 1));
    } catch (const JsonReadError&) {
        return std::string("回答的结构化语法有误，尚无法自动识别建议字段");
    }
}

}  // namespace

// The test is one-sided: each non-null identity value in `given` must be present and equal in
// `supplied`, which may hold more. Given type "task" and `entity_id` 7, a supplied reference that
// adds `workspace_id` 3 matches; with the two swapped, it does not. The source type must be equal
// or be missing on both sides.
bool source_refs_match(const Json& given, const Json& supplied) {
    if (json_equal_strict(given, supplied)) return true;
    if (!given.is_object() || !supplied.is_object()) return false;
    const Json* given_type = member(given, "source_type");
    const Json* supplied_type = member(supplied, "source_type");
    if ((given_type == nullptr) != (supplied_type == nullptr)) return false;
    if (given_type && !json_equal_strict(*given_type, *supplied_type)) return false;
    bool compared = false;
    for (std::string_view key : identity_keys) {
        const Json* v = member(given, key);
        if (!non_null(v)) continue;
        const Json* w = member(supplied, key);
        if (!w || !json_equal_strict(*v, *w)) return false;
        compared = true;
    }
    // Without this, a reference carrying nothing but a source type would match any supplied one of
    // that type.
    return compared;
}

SnapshotRefs::SnapshotRefs(std::vector<Json> refs) : refs_(std::move(refs)) {
    for (std::size_t i = 0; i < refs_.size(); ++i) {
        const Json& ref = refs_[i];
        // A reference that is no object can match only by whole equality. A given value of that
        // sort has no identity key, so `matches` scans the full list for it and needs no index
        // entry.
        if (!ref.is_object()) continue;
        const Json* type = member(ref, "source_type");
        bool indexable = !type || plain(*type);
        for (std::string_view key : identity_keys) {
            const Json* v = member(ref, key);
            indexable = indexable && (!v || plain(*v));
        }
        // One value that is not plain, such as a float or an object, keeps the reference out of
        // the index, because equal values might not have equal text there. `matches` goes through
        // these separately.
        if (!indexable) {
            unindexed_.push_back(i);
            continue;
        }
        // Filed under each identity value it has, since a given reference may name just one: a
        // lookup by `relative_path` alone must find it too.
        for (std::string_view key : identity_keys) {
            const Json* v = member(ref, key);
            if (non_null(v)) by_identity_[identity_key(type, key, *v)].push_back(i);
        }
    }
}

bool SnapshotRefs::matches(const Json& given) const {
    const Json* first_key = nullptr;
    std::string_view first_name;
    if (given.is_object()) {
        for (std::string_view key : identity_keys) {
            const Json* v = member(given, key);
            if (non_null(v)) {
                first_key = v;
                first_name = key;
                break;
            }
        }
    }
    const Json* type = given.is_object() ? member(given, "source_type") : nullptr;
    if (!first_key || !plain(*first_key) || (type && !plain(*type))) {
        // Only whole-value equality (or an unusual reference) can match: scan them all.
        for (const Json& ref : refs_) {
            if (source_refs_match(given, ref)) return true;
        }
        return false;
    }
    // Any match shares the source type and the first identity value of the given reference.
    if (const auto bucket = by_identity_.find(identity_key(type, first_name, *first_key)); bucket != by_identity_.end()) {
        // The bucket only narrows the search. The other identity values may still differ, so the
        // full comparison runs on each candidate.
        for (std::size_t i : bucket->second) {
            if (source_refs_match(given, refs_[i])) return true;
        }
    }
    // Needed even after a bucket was searched, because these references are in no bucket.
    for (std::size_t i : unindexed_) {
        if (source_refs_match(given, refs_[i])) return true;
    }
    return false;
}

std::variant<AiOutputContract, std::string> parse_secretary_output(std::string_view task_kind, std::string_view answer,
                                                                   const SnapshotRefs& refs) {
    if (!listed(task_kind, task_kinds)) return std::string("未知 task kind");
    auto span = read_span(answer);
    if (auto* fault = std::get_if<std::string>(&span)) return std::move(*fault);
    const Json& root = std::get<JsonDocument>(span).root();
    AiOutputContract contract;
    try {
        // The top level must be an object; the array form is turned away here, before the record
        // reader sees it.
        if (!root.is_object()) throw JsonReadError("invalid type: expected an object");
        const auto m = RecordReader{nullptr, RecordMode::lenient}.fields(root, answer_fields);
        contract.summary = json_opt_text(m[0], "summary");
        for (const Json& element : json_array(m[1], "proposals")) contract.proposals.push_back(read_proposal(element));
    } catch (const JsonReadError&) {
        return std::string(shape_text);
    }
    // The count is tested before the contents, so an oversized list is refused whatever its
    // proposals hold.
    if (contract.proposals.size() > secretary_max_proposals) return std::string("AI 建议数量超过上限");
    for (const ProposalContract& p : contract.proposals) {
        // One faulty proposal fails the whole answer, and its fault is the text returned.
        if (auto fault = check_proposal(p, refs)) return std::move(*fault);
    }
    // An overlong summary is cut to 2,000 characters, whereas an overlong title or reason is
    // refused.
    if (contract.summary) contract.summary = std::string(take_chars(*contract.summary, 2'000));
    return contract;
}

// Applies no contract rules: it hands out what can be found, and leaves members of the wrong type
// unset. The proposals stay raw JSON, in the form `check_secretary_proposal` takes. An answer
// without a readable object gives empty parts.
SecretaryAnswerParts split_secretary_output(std::string_view answer) {
    SecretaryAnswerParts parts;
    auto span = read_span(answer);
    auto* document = std::get_if<JsonDocument>(&span);
    if (!document) return parts;
    parts.json = std::move(*document).take_root();
    // Refers into `parts.json`, so the summary and the proposals below are copies and the full
    // JSON stays whole beside them.
    const Json& root = *parts.json;
    if (!root.is_object()) return parts;
    if (const Json* summary = member(root, "summary"); summary && summary->is_string()) {
        parts.summary = summary->get<std::string>();
    }
    if (const Json* proposals = member(root, "proposals"); proposals && proposals->is_array()) {
        parts.proposals.assign(proposals->begin(), proposals->end());
    }
    return parts;
}

// Runs the same reading and checks as `parse_secretary_output` on a single element, so one bad
// proposal need not sink its neighbours. The limit on their number and the task kind are not
// looked at here.
std::variant<ProposalContract, std::string> check_secretary_proposal(const Json& element, const SnapshotRefs& refs) {
    ProposalContract p;
    try {
        p = read_proposal(element);
    } catch (const JsonReadError&) {
        return std::string(shape_text);
    }
    if (auto fault = check_proposal(p, refs)) return std::move(*fault);
    return p;
}

}  // namespace qalo
