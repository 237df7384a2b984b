/*
 * Turns a model's answer into accepted proposals and warnings for what was refused. The answer is
 * first tried whole: the output contract is parsed, then check_against_snapshot runs its steps
 * over the proposals. If that fails, the text is split and its elements, up to the limit, go
 * through the same steps alone, so one bad proposal does not cost the others. ProposalEvidence
 * carries the references, value form and fact owners through both routes, and its snapshot must
 * outlive it. Checks report a fault text, which the notice functions wrap with a code and
 * parameters.
 */
#include "analysis/proposal_validation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/snapshot.hpp"
#include "secretary/field_evidence.hpp"
#include "secretary/insight_checks.hpp"
#include "secretary/json_values.hpp"
#include "util/coded_error.hpp"
#include "util/failure_json.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

using Proposals = std::vector<ProposalContract>;

// The field a fault names as lacking evidence ("字段 priority 缺少可核验依据；…"), if that is the fault.
std::optional<std::string> field_lacking_evidence(std::string_view fault) {
    // `lacking` starts with a space, so `end` serves twice: it closes the field name and begins
    // the comparison. Both literals must match the wording of the fault text; a fault worded
    // otherwise gets the general notice code.
    constexpr std::string_view head = "字段 ";
    constexpr std::string_view lacking = " 缺少可核验依据";
    if (!fault.starts_with(head)) return std::nullopt;
    const std::size_t end = fault.find(' ', head.size());
    if (end == std::string_view::npos || fault.substr(end, lacking.size()) != lacking) return std::nullopt;
    return std::string(fault.substr(head.size(), end - head.size()));
}

// The field is searched for in the raw fault, not in the reworded `reason`, because the match
// depends on the raw wording. Without a field, the reason travels as `detail` under the general
// code.
AnswerNotice answer_notice(std::string_view fault) {
    const std::string reason = evidence_fault_for_user(fault);
    const std::string text = fmt::format("回答已保留，以下内容需要核对：{}", reason);
    if (const auto field = field_lacking_evidence(fault)) {
        return notice_of(Refusal("analysis.field_evidence_missing", text, {{"field", *field}}));
    }
    return notice_of(Refusal("analysis.answer_needs_check", text, {{"detail", reason}}));
}

// Chooses between a field code and a general one as answer_notice does, for one refused element.
// `index` counts from 1 and is passed as text among the parameters.
AnswerNotice proposal_notice(std::size_t index, const std::string& title, std::string_view fault) {
    const std::string reason = evidence_fault_for_user(fault);
    const std::string text = fmt::format("第 {} 条「{}」：{}；原文保留，未生成可直接确认的变更。", index, title, reason);
    const std::string number = std::to_string(index);
    if (const auto field = field_lacking_evidence(fault)) {
        return notice_of(Refusal("analysis.proposal_field_evidence_missing", text,
                                 {{"index", number}, {"title", title}, {"field", *field}}));
    }
    return notice_of(
        Refusal("analysis.proposal_kept_unchecked", text, {{"index", number}, {"title", title}, {"detail", reason}}));
}

std::vector<Json> source_ref_values(const AnalysisSnapshot& snapshot) {
    std::vector<Json> refs;
    refs.reserve(snapshot.source_refs.size());
    for (const AnalysisSourceRef& ref : snapshot.source_refs) refs.push_back(to_json(ref));
    return refs;
}

// A snapshot that cannot be converted does not stop validation here: the exception becomes none,
// and the evidence checks are then handed a null document.
std::optional<Json> document_of(const AnalysisSnapshot& snapshot) {
    try {
        return snapshot_declared_json(snapshot);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A null pointer or a value of another type gives an empty string, because get<std::string>()
// would throw on a non-string.
std::string text_of(const Json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The work that owns the record a reference cites, when the snapshot says.
std::string fact_key(const std::string& type, std::int64_t id) { return fmt::format("{}\x1f{}", type, id); }

// Works from the snapshot alone, without the database. None means the snapshot does not name an
// owner, and check_ownership lets such a reference pass.
std::optional<std::int64_t> owning_work(const ProposalEvidence& evidence, const std::string& type, std::int64_t id) {
    const AnalysisSnapshot& s = evidence.snapshot();
    if (type == "work") return id;
    if (type == "kol_note") {
        for (const Json& entry : s.expert_context) {
            const Json* source_type = member_ptr(entry, "source_type");
            // Notes and insights share this list. An insight whose id equals the cited note's
            // would supply the wrong owner, so insights are skipped.
            if (source_type && source_type->is_string() && *source_type == "kol_insight") continue;
            if (int64_member(entry, "id") == id) return int64_member(entry, "work_id");
        }
        return std::nullopt;
    }
    if (type == "inbox") {
        for (const Json& entry : s.capture_contexts) {
            if (int64_member(entry, "inbox_id") != id) continue;
            // A matching context without a work ends the search of this list but not the lookup:
            // the focused inbox item may still name a work.
            if (auto work = int64_member(entry, "work_id")) return work;
            break;
        }
        if (s.focused_inbox && int64_member(*s.focused_inbox, "id") == id) {
            if (const Json* context = member_ptr(*s.focused_inbox, "capture_context")) return int64_member(*context, "work_id");
        }
        return std::nullopt;
    }
    return evidence.brief_fact_work(type, id);
}

// Refuses a proposal that cites a record of one project but acts elsewhere. For a source owned by
// work 9, a task needs work_id 9 and a work proposal must be an update of target 9; creating a new
// work from it is refused. References without an integer id or a known owner are passed over.
std::optional<std::string> check_ownership(const ProposalEvidence& evidence, const ProposalContract& p) {
    for (const Json& ref : p.source_refs) {
        const auto id = int64_member(ref, "entity_id");
        if (!id) continue;
        const std::string type = text_of(member_ptr(ref, "source_type"));
        const auto owner = owning_work(evidence, type, *id);
        if (!owner) continue;
        bool belongs = false;
        if (p.kind == "inbox") {
            // An inbox proposal may cite a record of any project.
            belongs = true;
        } else if (p.kind == "work") {
            belongs = p.operation == "update" && p.target_id == owner;
        } else {
            belongs = p.work_id == owner;
        }
        if (!belongs) return fmt::format("来源 {} #{} 已归入项目 #{}；请沿用该项目，勿创建独立事项", type, *id, *owner);
    }
    return std::nullopt;
}

// Keeps proposals inside the focused project. A work proposal is compared by its target, since it
// acts on the project itself; the detail kinds and insights are compared by work_id.
std::optional<std::string> check_focused_work(const Json& focused, const ProposalContract& p) {
    const Json* work = member_ptr(focused, "work");
    const auto focus = work ? int64_member(*work, "id") : std::nullopt;
    if (p.kind == "work") {
        if (p.operation != "update" || p.target_id != focus) return "项目整理建议越出所选项目范围";
    } else if (p.kind == "task" || p.kind == "waiting" || p.kind == "calendar" || p.kind == "resume_point") {
        if (p.work_id != focus) return "项目细项缺少正确的 work_id";
    } else if (p.kind == "kol_insight") {
        if (p.work_id != focus) return "专家洞察建议需保留当前项目关联";
    }
    // An update must also point at a record in the focused project's own list for its kind,
    // because a matching work_id says nothing about whose record target_id names. Works were
    // compared by target above, and insights have no list check here.
    if (p.operation == "update" && p.kind != "work" && p.kind != "kol_insight") {
        const char* list_name = p.kind == "task"           ? "tasks"
                                : p.kind == "waiting"      ? "waiting"
                                : p.kind == "calendar"     ? "calendar"
                                : p.kind == "resume_point" ? "resume_history"
                                                           : "inbox";
        const Json* list = member_ptr(focused, list_name);
        // Stays false when the list is missing or the update has no target, so both cases are
        // refused.
        bool listed = false;
        if (list && list->is_array()) {
            for (const Json& entry : *list) listed = listed || (p.target_id && int64_member(entry, "id") == p.target_id);
        }
        if (!listed) return "项目整理尝试更新不属于当前项目的细项";
    }
    return std::nullopt;
}

// Steps after the output contract, over proposals that passed it; each step walks the
// proposals in answer order before the next step starts.
std::optional<std::string> check_against_snapshot(const ProposalEvidence& evidence, Proposals& proposals) {
    // The first fault returns, so the order of steps decides which one is reported: a field fault
    // in the last proposal wins over an ownership fault in the first. The proposals are mutable
    // because the evidence checks may amend them.
    const AnalysisSnapshot& s = evidence.snapshot();
    for (ProposalContract& p : proposals) {
        if (p.kind == "kol_insight") {
            if (auto fault = validate_insight_proposal(p, evidence.document())) return fault;
        }
        if (auto fault = validate_field_evidence(p, evidence.document())) return fault;
    }
    if (s.focused_inbox) {
        const Json* focus = member_ptr(*s.focused_inbox, "id");
        for (const ProposalContract& p : proposals) {
            // One reference to the focused inbox item is enough, and other sources may stand
            // beside it.
            bool cited = false;
            for (const Json& ref : p.source_refs) {
                const Json* type = member_ptr(ref, "source_type");
                const Json* id = member_ptr(ref, "entity_id");
                cited = cited || (type && type->is_string() && *type == "inbox" && id && focus &&
                                  json_equal_strict(*id, *focus));
            }
            if (!cited) return "收件箱整理建议缺少当前事项来源";
        }
    }
    for (const ProposalContract& p : proposals) {
        // Applies only when the snapshot carries round tickets. A new record with neither a work
        // nor a source has no origin to check; either one gets it past this rule.
        if (!s.round_tickets.empty() && p.operation == "create" && !p.work_id && p.source_refs.empty()) {
            return "独立事项建议缺少可核验的来源，请引用当前资料或收件箱记录";
        }
        if (auto fault = check_ownership(evidence, p)) return fault;
    }
    if (s.focused_work) {
        for (const ProposalContract& p : proposals) {
            if (auto fault = check_focused_work(*s.focused_work, p)) return fault;
        }
    }
    return std::nullopt;
}

}  // namespace

// The plain text and the coded form come from the same Refusal, so they cannot drift apart.
AnswerNotice notice_of(const Refusal& coded) { return {coded.message(), failure_json(coded)}; }

ProposalEvidence::ProposalEvidence(const AnalysisSnapshot& snapshot)
    : snapshot_(&snapshot), refs_(source_ref_values(snapshot)), document_(document_of(snapshot)) {
    const BriefSnapshot& b = snapshot.brief;
    // The order of these lists is part of the result, because try_emplace keeps the first fact of
    // a type and id. If two such facts carry work 3 and then work 8, work 3 stands, and a first
    // fact without a work also shuts out a later one that has it.
    for (const auto* list : {&b.activity, &b.tasks_open, &b.tasks_completed, &b.waiting, &b.calendar, &b.resume_points,
                             &b.file_changes}) {
        for (const BriefFact& fact : *list) {
            // The separator in the key keeps type and id apart: without it, type `a1` with id 2
            // and type `a` with id 12 would both read `a12`.
            if (fact.entity_id) fact_works_.try_emplace(fact_key(fact.type, *fact.entity_id), fact.work_id);
        }
    }
}

std::optional<std::int64_t> ProposalEvidence::brief_fact_work(const std::string& type, std::int64_t entity_id) const {
    const auto found = fact_works_.find(fact_key(type, entity_id));
    // An unknown key and a fact stored without a work both come back as none, so the caller cannot
    // tell them apart.
    return found == fact_works_.end() ? std::nullopt : found->second;
}

std::variant<AiOutputContract, std::string> validate_model_proposals(const ProposalEvidence& evidence,
                                                                     std::string_view task_kind,
                                                                     std::string_view answer) {
    auto parsed = parse_secretary_output(task_kind, answer, evidence.refs());
    // `contract` points into `parsed`, so changes the checks make to the proposals are already in
    // the value returned at the end.
    auto* contract = std::get_if<AiOutputContract>(&parsed);
    if (!contract) return parsed;
    if (auto fault = check_against_snapshot(evidence, contract->proposals)) return std::move(*fault);
    return parsed;
}

std::variant<ProposalContract, std::string> validate_model_proposal(const ProposalEvidence& evidence,
                                                                    const Json& element) {
    auto checked = check_secretary_proposal(element, evidence.refs());
    auto* proposal = std::get_if<ProposalContract>(&checked);
    if (!proposal) return checked;
    // A list of one lets a single element run through the same snapshot steps as a whole answer.
    // The proposal is moved in and back out, so amendments made by the checks are kept.
    Proposals one;
    one.push_back(std::move(*proposal));
    if (auto fault = check_against_snapshot(evidence, one)) return std::move(*fault);
    return std::move(one.front());
}

// An answer that passes whole returns early without warnings and is not unreadable, even if it
// holds no proposals. Otherwise the fault of the whole comes first among the warnings. With a
// limit of 50 and 53 elements of which only the second is faulty, 49 are accepted and three
// warnings follow: the whole answer, number 2 and the excess.
ValidatedAnswer validate_analysis_answer(const ProposalEvidence& evidence, std::string_view answer) {
    ValidatedAnswer out;
    auto whole = validate_model_proposals(evidence, evidence.snapshot().task_kind, answer);
    if (auto* contract = std::get_if<AiOutputContract>(&whole)) {
        out.summary = std::move(contract->summary);
        out.proposals = std::move(contract->proposals);
        return out;
    }
    out.warnings.push_back(answer_notice(std::get<std::string>(whole)));
    SecretaryAnswerParts parts = split_secretary_output(answer);
    out.summary = std::move(parts.summary);
    const std::size_t checked = std::min(parts.proposals.size(), secretary_max_proposals);
    for (std::size_t i = 0; i < checked; ++i) {
        const Json& element = parts.proposals[i];
        auto one = validate_model_proposal(evidence, element);
        if (auto* proposal = std::get_if<ProposalContract>(&one)) {
            out.proposals.push_back(std::move(*proposal));
            continue;
        }
        const Json* title = member_ptr(element, "title");
        const std::string name = title && title->is_string() ? title->get<std::string>() : "未命名建议";
        // `i + 1` is the place in the answer, counting refused elements too, so the number leads
        // the user to the right item of the kept text.
        out.warnings.push_back(proposal_notice(i + 1, name, std::get<std::string>(one)));
    }
    if (parts.proposals.size() > secretary_max_proposals) {
        out.warnings.push_back(
            notice_of(Refusal("analysis.proposals_over_limit", "超过 50 条的建议保留在完整回答中，请分批核对。")));
    }
    // Reached only after the whole answer failed, so no accepted proposals here means that nothing
    // could be saved from it.
    out.unreadable = out.proposals.empty();
    return out;
}

ValidatedAnswer validate_analysis_answer(const AnalysisSnapshot& snapshot, std::string_view answer) {
    // The evidence lives for this call only. A caller checking several answers against one
    // snapshot can build it once and use the other overload.
    const ProposalEvidence evidence(snapshot);
    return validate_analysis_answer(evidence, answer);
}

}  // namespace qalo
