/*
 * Builds the evidence snapshots of the two analysis runs and cuts each one down until its prompt
 * form fits the input limit of its route. Both builders gather sources for the workspaces the
 * tickets touch, add the run's focus and the round history, and hand the result to
 * `apply_input_budget` as the last step, so that whatever was added is measured and may be cut.
 * The trimming keeps a running size that is lowered with each removal and measured exactly between
 * passes, and the source references leave together with the elements they cite.
 * `build_snapshot_on_pool` runs any such build on a pool thread with a connection of its own.
 */
#include "analysis/analysis_input.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/coverage.hpp"
#include "analysis/directions.hpp"
#include "analysis/documents.hpp"
#include "analysis/round_history.hpp"
#include "analysis/work_draft.hpp"
#include "cognition/digest.hpp"
#include "db/connection.hpp"
#include "matters/capture_context.hpp"
#include "matters/inbox_items.hpp"
#include "secretary/json_values.hpp"
#include "secretary/scopes.hpp"
#include "util/local_time.hpp"
#include "util/thread_pool.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::uint32_t reserved_tokens = 8'000;
constexpr std::uint32_t unknown_limit_chars = 120'000;
// Kept free under the budget because some figures are written only after the last measure:
// `input_chars` is measured as 0 and then becomes, say, 118000, five characters longer. With a
// budget of 100, a size of 84 still fits and 85 counts as over.
constexpr std::size_t figures_margin = 16;

std::vector<std::string> ticket_scopes(const std::vector<RoundTicket>& tickets) {
    std::vector<std::string> scopes;
    for (const RoundTicket& ticket : tickets) scopes.push_back(ticket.scope);
    return scopes;
}

// The running size of the prompt form while lists are cut: each cut subtracts the
// characters it removes; the caller measures exactly again after a pass.
class Trimmer {
public:
    // Holds a reference, so the snapshot must outlive the trimmer. Fields that count towards the
    // prompt form have to be set before this point or be followed by `measure`, since the size is
    // taken here once.
    Trimmer(AnalysisSnapshot& snapshot, std::uint32_t budget) : s_(snapshot), budget_(budget) { measure(); }

    // A margin for the figures written after the cut.
    bool over() const { return size_ + figures_margin > budget_; }
    // Exact only right after `measure`; after a cut it is an estimate built from the characters
    // subtracted.
    std::size_t size() const { return size_; }
    void measure() { size_ = prompt_form_chars(s_); }

    // Pops elements from the back of the list while over budget, each with the source
    // reference `ref` names for it, if any.
    template <typename List, typename Chars, typename Ref>
    void pop_back(List& list, const std::string& name, Chars&& chars, Ref&& ref) {
        // The size of an element and its reference are read before it is popped, and `chars` is
        // called exactly once per element, which lets a caller remove a paired entry inside it.
        // The added 1 stands for the comma between elements.
        begin_stage();
        while (over() && !list.empty()) {
            take(name, chars(list.back()) + 1);
            if (const std::optional<AnalysisSourceRef> r = ref(list.back())) drop_ref(*r);
            list.pop_back();
        }
        end_stage();
    }
    // For lists whose elements have no source reference of their own: only the list and the size
    // change.
    void pop_back(std::vector<Json>& list, const std::string& name) {
        pop_back(list, name, [](const Json& e) { return prompt_chars(e); },
                 [](const Json&) -> std::optional<AnalysisSourceRef> { return std::nullopt; });
    }

    // Applies `cut` to the elements from the last to the first while over budget;
    // `cut` answers the characters it removed, 0 when there was nothing to remove.
    // `cut` may be applied to one element again while it still removes something.
    template <typename List, typename Cut>
    void cut_from_back(List& list, const std::string& name, Cut&& cut) {
        begin_stage();
        for (auto it = list.rbegin(); it != list.rend() && over(); ++it) {
            // The element is cut until the size fits or `cut` answers 0, so the last element gives
            // up all it can before the one ahead of it loses anything. A `cut` that kept answering
            // a number above 0 without removing anything would distort the size and the counters.
            while (over()) {
                const std::size_t removed = cut(*it);
                if (removed == 0) break;
                take(name, removed);
            }
        }
        end_stage();
    }

    // Stays true for the life of the trimmer, across passes, unlike `cut_since`, which clears its
    // flag when read.
    bool cut_any() const { return cut_any_; }
    // True once when something was cut since the last call.
    bool cut_since() { return std::exchange(cut_since_, false); }

private:
    void begin_stage() { changed_ = false; }

    // The references of the removed elements go in one sweep.
    void end_stage() {
        // Without a removed reference the positions in `index_` still hold, so the index is kept
        // for the next stage.
        if (!changed_ || dropped_.empty()) return;
        std::vector<AnalysisSourceRef>& refs = s_.source_refs;
        std::size_t i = 0;
        // `dropped_` holds positions from before the sweep, and `i` counts the elements in that
        // same numbering. Erasing shifts the positions, which is why both the set and the index
        // are cleared afterwards and the index is built anew when next needed.
        std::erase_if(refs, [&](const AnalysisSourceRef&) { return dropped_.contains(i++); });
        dropped_.clear();
        index_.clear();
    }

    void take(const std::string& name, std::size_t chars) {
        changed_ = true;
        // The size is unsigned, so an estimate larger than what is left stops at 0 instead of
        // wrapping to a huge number that would keep the cutting going.
        size_ = size_ > chars ? size_ - chars : 0;
        // Counts cuts, not characters: one per popped element, or one per successful `cut`. A new
        // counter lengthens the prompt form itself, which the running size does not see until the
        // next `measure`.
        ++s_.truncated["input_budget_" + name];
        cut_any_ = true;
        cut_since_ = true;
    }

    using RefKey = std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>;

    // The last reference like `ref` still listed goes with the element it cites.
    void drop_ref(const AnalysisSourceRef& ref) {
        // Built on the first reference dropped, so a snapshot that needs no such cut pays nothing.
        // The positions for each key are in ascending order.
        if (index_.empty()) {
            for (std::size_t i = 0; i < s_.source_refs.size(); ++i) {
                const AnalysisSourceRef& r = s_.source_refs[i];
                index_[{r.source_type, r.entity_id, r.workspace_id}].push_back(i);
            }
        }
        const auto found = index_.find({ref.source_type, ref.entity_id, ref.workspace_id});
        // An element that no listed reference cites, or whose references are already used up,
        // leaves without one.
        if (found == index_.end() || found->second.empty()) return;
        // With equal references at positions 3 and 9, the first element removed takes 9 and the
        // next takes 3. An item that appears in two lists therefore loses one reference per
        // removal, and the other stays for the copy still listed.
        const std::size_t i = found->second.back();
        found->second.pop_back();
        dropped_.insert(i);
        const std::size_t chars = prompt_chars(s_.source_refs[i]) + 1;
        size_ = size_ > chars ? size_ - chars : 0;
    }

    AnalysisSnapshot& s_;
    std::uint32_t budget_;
    std::size_t size_ = 0;
    bool cut_any_ = false;
    bool cut_since_ = false;
    bool changed_ = false;
    // Positions in `source_refs` of the references not yet dropped, by key; valid only while that
    // list is unchanged.
    std::map<RefKey, std::vector<std::size_t>> index_;
    std::set<std::size_t> dropped_;
};

std::optional<AnalysisSourceRef> document_ref(const AnalysisDocument& d) { return d.source_ref; }

// Type, entity and workspace decide the match in `drop_ref`; the timestamp plays no part in it.
std::optional<AnalysisSourceRef> fact_ref(const BriefFact& f) {
    return AnalysisSourceRef{f.type, f.entity_id, std::nullopt, std::nullopt, std::nullopt, f.timestamp};
}

// The brief's lists, least needed first, and the focused work's, the work itself last.
constexpr const char* brief_trim_order[] = {"activity", "file_changes", "resume_points", "calendar", "waiting",
                                            "inbox",    "tasks_completed", "tasks_open",  "works"};
// Each list of the focused work with the source type its elements are cited under. An empty type
// means that the elements leave without touching the references.
constexpr std::pair<const char*, const char*> focused_trim_order[] = {{"clinical_linked_items", ""},
                                                                      {"clinical_links", ""},
                                                                      {"resume_history", "resume_point"},
                                                                      {"calendar", "calendar"},
                                                                      {"waiting", "waiting"},
                                                                      {"tasks", "task"}};

// Cuts the oldest of a history entry's opinions (the last, by descending id), one at a time.
auto oldest_of(const char* member) {
    // Answers 0 for an entry without the member or with an empty list, which is how
    // `cut_from_back` knows to go on to the next entry.
    return [member](Json& entry) -> std::size_t {
        const auto list = entry.find(member);
        if (list == entry.end() || !list->is_array() || list->empty()) return 0;
        const std::size_t chars = prompt_chars(list->back()) + 1;
        list->erase(list->end() - 1);
        return chars;
    };
}

// One pass over every list in the order they give way; a later pass only continues
// where the figures written by the first still overrun.
void trim_lists(AnalysisSnapshot& s, Trimmer& trim) {
    trim.cut_from_back(s.round_history, "closed_opinions", oldest_of("closed_opinions"));
    trim.pop_back(s.expert_context, "expert_context", [](const Json& e) { return prompt_chars(e); },
                  expert_note_ref);
    trim.pop_back(s.user_directions, "user_directions");
    trim.cut_from_back(s.project_catalog, "clinical_context", [](Json& entry) -> std::size_t {
        const auto member = entry.find("clinical_context");
        if (member == entry.end()) return 0;
        // The member goes as a whole, so its key counts too, and the 2 covers the colon and the
        // comma.
        const std::size_t chars = prompt_chars(*member) + prompt_text_chars("clinical_context") + 2;
        entry.erase(member);
        return chars;
    });
    trim.pop_back(s.capture_contexts, "capture_contexts");
    trim.cut_from_back(s.expert_catalog, "expert_insights", [](Json& expert) -> std::size_t {
        const auto insights = expert.find("insights");
        if (insights == expert.end() || !insights->is_array() || insights->empty()) return 0;
        // The member stays as an empty array, whose two brackets still take room. The next call
        // finds it empty and answers 0.
        const std::size_t chars = prompt_chars(*insights) - 2;
        *insights = Json::array();
        return chars;
    });
    trim.cut_from_back(s.documents, "document_text", [](AnalysisDocument& d) -> std::size_t {
        // The record stays listed without its text and is marked as truncated; whole records give
        // way only in the later stage below.
        if (!d.selected_text) return 0;
        const std::size_t chars = prompt_text_chars(*d.selected_text) + prompt_text_chars("selected_text") + 2;
        d.selected_text.reset();
        d.selected_chars = 0;
        d.truncated = true;
        return chars;
    });
    // The coverage list holds one entry per document, in the same order: they go together.
    const auto coverage = s.source_counts.find("document_coverage");
    // Null when the list is absent or its length differs from that of the documents. The entries
    // then cannot be paired by position, and only the documents are popped.
    std::vector<Json>* entries = coverage != s.source_counts.end() && coverage->is_array() &&
                                         coverage->size() == s.documents.size()
                                     ? &coverage->get_ref<Json::array_t&>()
                                     : nullptr;
    trim.pop_back(
        s.documents, "documents",
        [&](const AnalysisDocument& d) {
            // Measures and also removes: the coverage entry of the same document is popped here,
            // so that both lists shrink in step and its characters count towards the same cut.
            std::size_t chars = prompt_chars(d);
            if (entries != nullptr && !entries->empty()) {
                chars += prompt_chars(entries->back()) + 1;
                entries->pop_back();
            }
            return chars;
        },
        document_ref);
    if (trim.cut_any()) {
        // The coverage lists follow the documents that are left.
        s.source_counts["documents"] = s.documents.size();
        // Done before the catalogue and the digests are touched: the exact size replaces the
        // estimate, so that what follows is cut only when the snapshot really is still over.
        summarize_document_coverage(s);
        trim.measure();
    }
    trim.pop_back(s.project_catalog, "project_catalog");
    trim.pop_back(s.user_directions, "user_directions");
    trim.pop_back(s.project_cognition, "project_cognition");
    if (const auto unavailable = s.source_counts.find("unavailable_documents");
        unavailable != s.source_counts.end() && unavailable->is_array()) {
        std::vector<Json>& list = unavailable->get_ref<Json::array_t&>();
        trim.pop_back(list, "unavailable_documents");
    }
    for (const char* name : brief_trim_order) {
        // The outer loop sets the order of cutting, whatever order `brief_lists` has; a name that
        // matches no list there is passed over silently.
        for (const BriefList& list : brief_lists()) {
            if (std::string_view(list.name) != name) continue;
            trim.pop_back(s.brief.*list.list, std::string("brief_") + name,
                          [](const BriefFact& f) { return prompt_chars(to_json(f)); }, fact_ref);
        }
    }
    if (s.focused_work && s.focused_work->is_object()) {
        for (const auto& [key, kind] : focused_trim_order) {
            const auto list = s.focused_work->find(key);
            if (list == s.focused_work->end() || !list->is_array()) continue;
            const std::string source_type = kind;
            trim.pop_back(
                list->get_ref<Json::array_t&>(), std::string("focused_") + key,
                [](const Json& e) { return prompt_chars(e); },
                [&](const Json& e) -> std::optional<AnalysisSourceRef> {
                    if (source_type.empty()) return std::nullopt;
                    // Matches only a reference without a workspace, because the workspace is part
                    // of the key in `drop_ref`.
                    return AnalysisSourceRef{source_type, int64_member(e, "id"), std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt};
                });
        }
    }
    // Open opinions and the experts themselves come last, after everything else that can be cut is
    // gone.
    trim.cut_from_back(s.round_history, "opinions", oldest_of("opinions"));
    trim.pop_back(s.expert_catalog, "expert_catalog");
}

}  // namespace

AnalysisWindow analysis_window(std::int64_t now) {
    const LocalDay day = local_day_of(now);
    const LocalDateTime local = local_date_time(now);
    // The period is counted in elapsed seconds back from `now` and so normally begins on the day
    // before, while today's bounds follow the local calendar.
    return {fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day), now - 86'400, now, day.start, day.end};
}

// Leaves `digests` and `directions` unset; the builders fill them in before collecting.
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
    // Replaces any workspaces the caller put in the request: here the tickets alone decide.
    request.workspace_ids = expand_workspace_scopes(connection, ticket_scopes(tickets));
    std::optional<CognitionPass> own_digests;
    // `own_digests` is declared outside the condition because the request keeps a plain pointer to
    // it, which must stay valid until the history is attached. The same holds for `directions`.
    if (!request.digests) request.digests = &own_digests.emplace(connection);
    const std::vector<ScopedDirection> directions = read_user_directions(connection);
    request.directions = &directions;
    return attach_round_history(connection, collect_snapshot_sources(connection, request), tickets, request.digests,
                                &directions);
}

std::uint32_t input_char_budget(std::optional<std::uint32_t> token_limit) {
    if (!token_limit) return unknown_limit_chars;
    // A limit of 32,000 gives 24,000. A limit of 8,000 or less gives 0 rather than an unsigned
    // wrap-around, and with a budget of 0 everything that can be cut goes.
    return *token_limit > reserved_tokens ? *token_limit - reserved_tokens : 0;
}

// Does not fail when the budget cannot be met: once a pass finds nothing more to cut, the snapshot
// is kept as it is, and `input_chars` shows by how much it overruns `input_char_budget`.
void apply_input_budget(AnalysisSnapshot& s, std::uint32_t char_budget) {
    if (!s.source_counts.is_object()) s.source_counts = Json::object();
    s.source_counts["input_char_budget"] = char_budget;
    s.source_counts["input_chars"] = 0;
    if (s.snapshot_hash.empty()) s.snapshot_hash.assign(64, '0');  // measured as it will be
    Trimmer trim(s, char_budget);
    // The counters a pass writes take room too; passes repeat while they still cut. A
    // pass that cut nothing leaves the last measure exact.
    do {
        // Each repeat needs a cut in the pass before it, and the lists are finite, so the loop
        // ends even when the size stays over the budget.
        trim_lists(s, trim);
        if (!trim.cut_since()) break;
        s.source_counts["documents"] = s.documents.size();
        summarize_document_coverage(s);
        trim.measure();
    } while (trim.over());
    s.source_counts["input_chars"] = trim.size();
    // Has to come last, since the hash must cover the trimmed lists and the figures just written.
    rehash_amended_snapshot(s);
}

AnalysisSnapshot build_global_analysis_snapshot(Connection& connection, const AnalysisWindow& window,
                                                const std::vector<RoundTicket>& tickets,
                                                std::optional<std::int64_t> inbox_id, CognitionPass* digests) {
    SnapshotRequest request = snapshot_request("global_analysis", window, std::nullopt);
    request.digests = digests;
    AnalysisSnapshot s = build_round_snapshot(connection, std::move(request), tickets);
    if (inbox_id) {
        const std::optional<InboxItem> item = get_inbox_item(connection, *inbox_id);
        // Thrown before any trimming, so a run for a deleted item ends here without a snapshot.
        if (!item) throw DbError::not_found("inbox");
        Json focused = to_json(*item);
        const std::optional<CaptureContext> context = get_capture_context(connection, *inbox_id);
        focused["capture_context"] =
            context ? Json{{"entity_id", json_or_null(context->entity_id)},
                           {"entity_kind", json_or_null(context->entity_kind)},
                           {"work_id", json_or_null(context->work_id)}}
                    : Json(nullptr);
        s.focused_inbox = std::move(focused);
        // The focused item gets its own reference, and both are added before the budget is
        // applied, so they take their share of it.
        s.source_refs.push_back({"inbox", item->id, std::nullopt, std::nullopt, std::nullopt, item->created_at});
        rehash_amended_snapshot(s);
    }
    apply_input_budget(s, input_char_budget(route_token_limit(connection, "global_analysis")));
    return s;
}

AnalysisSnapshot build_work_draft_input(Connection& connection, const AnalysisWindow& window,
                                        const std::vector<RoundTicket>& tickets,
                                        const std::vector<std::int64_t>& candidate_workspaces,
                                        std::optional<std::int64_t> work_id, CognitionPass* digests) {
    const std::vector<std::int64_t> touched = expand_workspace_scopes(connection, ticket_scopes(tickets));
    std::vector<std::int64_t> workspaces;
    for (const std::int64_t id : candidate_workspaces) {
        // Keeps the candidates' order: candidates 4, 7, 9 with touched workspaces 9, 4 give 4, 9.
        // When nothing is shared, the request carries an empty list, which is not the same as no
        // list at all.
        if (std::find(touched.begin(), touched.end(), id) != touched.end()) workspaces.push_back(id);
    }
    std::optional<CognitionPass> own_digests;
    if (!digests) digests = &own_digests.emplace(connection);
    SnapshotRequest request = snapshot_request("work_draft", window, workspaces);
    request.digests = digests;
    const std::vector<ScopedDirection> directions = read_user_directions(connection);
    request.directions = &directions;
    // Collected directly instead of through `build_round_snapshot`, which would replace the
    // narrowed workspaces with every one the tickets touch.
    AnalysisSnapshot s = collect_snapshot_sources(connection, request);
    if (work_id) s = build_work_draft_snapshot(connection, std::move(s), *work_id);
    s = attach_round_history(connection, std::move(s), tickets, digests, &directions);
    apply_input_budget(s, input_char_budget(route_token_limit(connection, "work_draft")));
    return s;
}

std::future<AnalysisSnapshot> build_snapshot_on_pool(ThreadPool& pool, std::filesystem::path database,
                                                     std::function<AnalysisSnapshot(Connection&)> build) {
    // Shared between the task and this function, because either may have to complete it: the task
    // when it runs, this function when the pool refuses it.
    auto promise = std::make_shared<std::promise<AnalysisSnapshot>>();
    std::future<AnalysisSnapshot> result = promise->get_future();
    const bool taken = pool.post([promise, database = std::move(database), build = std::move(build)] {
        try {
            // Opened inside the `try`, so a failed open reaches the future like an error of the
            // build. The future can become ready shortly before this connection closes, as the
            // connection lives to the end of the block.
            Connection connection = open_database(database);
            promise->set_value(build(connection));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    // A refused task never runs, so the error is set here; the caller learns of it from the
    // future, not from this call.
    if (!taken) promise->set_exception(std::make_exception_ptr(std::runtime_error("blocking pool stopped")));
    return result;
}

}  // namespace qalo
