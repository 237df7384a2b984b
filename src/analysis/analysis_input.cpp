#include "analysis/analysis_input.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/coverage.hpp"
#include "analysis/documents.hpp"
#include "analysis/round_history.hpp"
#include "analysis/work_draft.hpp"
#include "db/connection.hpp"
#include "matters/capture_context.hpp"
#include "matters/inbox_items.hpp"
#include "secretary/scopes.hpp"
#include "util/local_time.hpp"
#include "util/thread_pool.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::uint32_t reserved_tokens = 8'000;
constexpr std::uint32_t unknown_limit_chars = 120'000;
constexpr std::size_t figures_margin = 16;

std::vector<std::string> ticket_scopes(const std::vector<RoundTicket>& tickets) {
    std::vector<std::string> scopes;
    for (const RoundTicket& ticket : tickets) scopes.push_back(ticket.scope);
    return scopes;
}

std::size_t prompt_chars(const Json& value) { return char_count(serialize_ai_evidence(value)); }

// The running size of the prompt form while lists are cut; measured exactly again
// after every stage, since the element sizes leave out separators.
class Trimmer {
public:
    Trimmer(AnalysisSnapshot& snapshot, std::uint32_t budget) : s_(snapshot), budget_(budget) { measure(); }

    // A margin for the figures written after the cut.
    bool over() const { return size_ + figures_margin > budget_; }
    std::size_t size() const { return size_; }
    void measure() { size_ = prompt_form_chars(s_); }

    // Pops elements from the back of the list while over budget.
    void pop_back(std::vector<Json>& list, const std::string& name) {
        const bool before = changed_;
        changed_ = false;
        while (over() && !list.empty()) {
            take(name, prompt_chars(list.back()) + 1);
            list.pop_back();
        }
        settle(before);
    }

    // Applies `cut` to the elements from the last to the first while over budget;
    // `cut` answers the characters it removed, 0 when there was nothing to remove.
    // `cut` may be applied to one element again while it still removes something.
    template <typename List, typename Cut>
    void cut_from_back(List& list, const std::string& name, Cut&& cut) {
        const bool before = changed_;
        changed_ = false;
        for (auto it = list.rbegin(); it != list.rend() && over(); ++it) {
            while (over()) {
                const std::size_t removed = cut(*it);
                if (removed == 0) break;
                take(name, removed);
            }
        }
        settle(before);
    }

    template <typename List>
    void drop_last(List& list, const std::string& name, std::size_t chars) {
        take(name, chars);
        list.pop_back();
    }

    bool cut_any() const { return cut_any_; }

private:
    // Measures again only after a stage that removed something.
    void settle(bool before) {
        if (changed_) measure();
        changed_ = changed_ || before;
    }

    void take(const std::string& name, std::size_t chars) {
        changed_ = true;
        size_ = size_ > chars ? size_ - chars : 0;
        ++s_.truncated["input_budget_" + name];
        cut_any_ = true;
    }

    AnalysisSnapshot& s_;
    std::uint32_t budget_;
    std::size_t size_ = 0;
    bool cut_any_ = false;
    bool changed_ = false;
};

}  // namespace

AnalysisWindow analysis_window(std::int64_t now) {
    const LocalDay day = local_day_of(now);
    const LocalDateTime local = local_date_time(now);
    return {fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day), now - 86'400, now, day.start, day.end};
}

SnapshotRequest snapshot_request(std::string task_kind, const AnalysisWindow& window,
                                 std::optional<std::vector<std::int64_t>> workspace_ids) {
    SnapshotRequest request;
    request.task_kind = std::move(task_kind);
    request.date = window.date;
    request.period_start = window.period_start;
    request.period_end = window.period_end;
    request.today_start = window.today_start;
    request.today_end = window.today_end;
    request.locale = "zh-CN";
    request.workspace_ids = std::move(workspace_ids);
    return request;
}

AnalysisSnapshot build_round_snapshot(Connection& connection, SnapshotRequest request,
                                      const std::vector<RoundTicket>& tickets) {
    request.workspace_ids = expand_workspace_scopes(connection, ticket_scopes(tickets));
    return attach_round_history(connection, collect_snapshot_sources(connection, request), tickets);
}

std::uint32_t input_char_budget(std::optional<std::uint32_t> token_limit) {
    if (!token_limit) return unknown_limit_chars;
    return *token_limit > reserved_tokens ? *token_limit - reserved_tokens : 0;
}

void apply_input_budget(AnalysisSnapshot& s, std::uint32_t char_budget) {
    if (!s.source_counts.is_object()) s.source_counts = Json::object();
    s.source_counts["input_char_budget"] = char_budget;
    s.source_counts["input_chars"] = 0;
    if (s.snapshot_hash.empty()) s.snapshot_hash.assign(64, '0');  // measured as it will be
    Trimmer trim(s, char_budget);
    trim.cut_from_back(s.round_history, "closed_opinions", [&](Json& entry) -> std::size_t {
        const auto closed = entry.find("closed_opinions");
        if (closed == entry.end() || !closed->is_array() || closed->empty()) return 0;
        // The oldest of the scope's closed opinions go first, one at a time.
        const std::size_t chars = prompt_chars(closed->back()) + 1;
        closed->erase(closed->end() - 1);
        return chars;
    });
    trim.pop_back(s.expert_context, "expert_context");
    trim.pop_back(s.user_directions, "user_directions");
    trim.cut_from_back(s.project_catalog, "clinical_context", [](Json& entry) -> std::size_t {
        const auto member = entry.find("clinical_context");
        if (member == entry.end()) return 0;
        const std::size_t chars = prompt_chars(*member) + 20;
        entry.erase(member);
        return chars;
    });
    trim.pop_back(s.capture_contexts, "capture_contexts");
    trim.cut_from_back(s.expert_catalog, "expert_insights", [](Json& expert) -> std::size_t {
        const auto insights = expert.find("insights");
        if (insights == expert.end() || !insights->is_array() || insights->empty()) return 0;
        const std::size_t chars = prompt_chars(*insights) - 2;
        *insights = Json::array();
        return chars;
    });
    trim.cut_from_back(s.documents, "document_text", [](AnalysisDocument& d) -> std::size_t {
        if (!d.selected_text) return 0;
        const std::size_t chars = char_count(*d.selected_text) + 18;
        d.selected_text.reset();
        d.selected_chars = 0;
        d.truncated = true;
        return chars;
    });
    if (trim.over() && !s.documents.empty()) {
        while (trim.over() && !s.documents.empty()) {
            trim.drop_last(s.documents, "documents", char_count(to_json(s.documents.back()).dump()) + 1);
        }
        trim.measure();
    }
    trim.pop_back(s.project_catalog, "project_catalog");
    trim.pop_back(s.user_directions, "user_directions");
    if (trim.cut_any()) {
        s.source_counts["documents"] = s.documents.size();
        summarize_document_coverage(s);
    }
    trim.measure();
    s.source_counts["input_chars"] = trim.size();
    rehash_amended_snapshot(s);
}

AnalysisSnapshot build_global_analysis_snapshot(Connection& connection, const AnalysisWindow& window,
                                                const std::vector<RoundTicket>& tickets,
                                                std::optional<std::int64_t> inbox_id) {
    AnalysisSnapshot s = build_round_snapshot(connection, snapshot_request("global_analysis", window, std::nullopt),
                                              tickets);
    if (inbox_id) {
        const std::optional<InboxItem> item = get_inbox_item(connection, *inbox_id);
        if (!item) throw DbError::not_found("inbox");
        Json focused = to_json(*item);
        const std::optional<CaptureContext> context = get_capture_context(connection, *inbox_id);
        focused["capture_context"] =
            context ? Json{{"entity_id", json_or_null(context->entity_id)},
                           {"entity_kind", json_or_null(context->entity_kind)},
                           {"work_id", json_or_null(context->work_id)}}
                    : Json(nullptr);
        s.focused_inbox = std::move(focused);
        s.source_refs.push_back({"inbox", item->id, std::nullopt, std::nullopt, std::nullopt, item->created_at});
        rehash_amended_snapshot(s);
    }
    apply_input_budget(s, input_char_budget(route_token_limit(connection, "global_analysis")));
    return s;
}

AnalysisSnapshot build_work_draft_input(Connection& connection, const AnalysisWindow& window,
                                        const std::vector<RoundTicket>& tickets,
                                        const std::vector<std::int64_t>& candidate_workspaces,
                                        std::optional<std::int64_t> work_id) {
    const std::vector<std::int64_t> touched = expand_workspace_scopes(connection, ticket_scopes(tickets));
    std::vector<std::int64_t> workspaces;
    for (const std::int64_t id : candidate_workspaces) {
        if (std::find(touched.begin(), touched.end(), id) != touched.end()) workspaces.push_back(id);
    }
    AnalysisSnapshot s = collect_snapshot_sources(connection, snapshot_request("work_draft", window, workspaces));
    if (work_id) s = build_work_draft_snapshot(connection, std::move(s), *work_id);
    s = attach_round_history(connection, std::move(s), tickets);
    apply_input_budget(s, input_char_budget(route_token_limit(connection, "work_draft")));
    return s;
}

std::future<AnalysisSnapshot> build_snapshot_on_pool(ThreadPool& pool, std::filesystem::path database,
                                                     std::function<AnalysisSnapshot(Connection&)> build) {
    auto promise = std::make_shared<std::promise<AnalysisSnapshot>>();
    std::future<AnalysisSnapshot> result = promise->get_future();
    const bool taken = pool.post([promise, database = std::move(database), build = std::move(build)] {
        try {
            Connection connection = open_database(database);
            promise->set_value(build(connection));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!taken) promise->set_exception(std::make_exception_ptr(std::runtime_error("blocking pool stopped")));
    return result;
}

}  // namespace qalo
