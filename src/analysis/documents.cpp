/*
 * Chooses the documents of a snapshot and places excerpts of their text within a character and
 * file budget. For each selected workspace the ready index entries are ranked against recent user
 * text, cut to a fixed number and then interleaved with those of the other workspaces. The budget
 * follows from the model's token limit, and an equal share per file from the number of documents
 * that may receive text. One pass over the interleaved list then spends the budget in order, so a
 * document's rank decides whether it gets text.
 */
#include "analysis/documents.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/model_limits.hpp"
#include "ai/routes.hpp"
#include "cognition/ordering.hpp"
#include "db/connection.hpp"
#include "storage/paths.hpp"
#include "util/relevance.hpp"
#include "util/utf8.hpp"
#include "workspace/document_index_store.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

constexpr std::size_t records_per_workspace = 100;
constexpr std::size_t query_row_chars = 1200;
constexpr std::size_t summary_chars = 360;
// Caps one document even where its share of the budget is larger.
constexpr std::uint32_t per_document_chars = 12'000;

// Each statement takes the workspace id as ?1 and returns one text column, because one loop runs
// them all. With 8 rows each and 1,200 characters a row, the query text stays within 28,800
// characters plus line breaks.
constexpr std::string_view query_text_sql[] = {
    "SELECT w.title || ' ' || COALESCE(w.summary,'') FROM works w JOIN work_workspace_links l ON l.work_id=w.id "
    "WHERE l.workspace_id=?1 ORDER BY w.updated_at DESC LIMIT 8",
    "SELECT i.content FROM inbox_items i JOIN capture_context c ON c.inbox_id=i.id JOIN work_workspace_links l ON "
    "l.work_id=c.work_id WHERE l.workspace_id=?1 ORDER BY i.id DESC LIMIT 8",
    "SELECT d.note FROM review_decisions d JOIN ai_proposals p ON p.id=d.proposal_id JOIN work_workspace_links l "
    "ON l.work_id=p.work_id WHERE l.workspace_id=?1 AND d.note!='' ORDER BY d.id DESC LIMIT 8",
};

std::string workspace_query_text(Connection& connection, std::int64_t workspace_id) {
    std::string text;
    for (const std::string_view sql : query_text_sql) {
        Statement row = connection.query(sql, workspace_id);
        while (row.step()) {
            text += take_chars(row.get_text_view(0), query_row_chars);
            text += '\n';
        }
    }
    return text;
}

// A file that cannot be resolved, opened or read gives none instead of an error, and the document
// then counts as unread. An empty file gives an empty string, which still counts as text.
std::optional<std::string> read_cached_text(const std::string& cache_rel_path) {
    try {
        std::ifstream in(resolve_cache_path(cache_rel_path), std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return to_valid_utf8(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What one workspace contributes. The query is kept beside the entries because it serves twice:
// for ranking them and later for cutting their excerpts.
struct Taken {
    std::int64_t workspace_id;
    std::string query;
    std::vector<DocumentIndexEntry> entries;
};

void add_count(CounterMap& truncated, const char* name, std::uint32_t n) {
    if (n > 0) truncated[name] += n;
}

}  // namespace

std::string excerpt_within(const std::string& text, const std::string& query, std::uint32_t limit) {
    std::string excerpt = select_relevant_excerpt(text, query, limit);
    // The excerpt's header line can outgrow a very small window.
    if (char_count(excerpt) > limit) excerpt.resize(take_chars(excerpt, limit).size());
    return excerpt;
}

bool is_broad_task_kind(const std::string& task_kind) {
    return task_kind == "work_draft" || task_kind == "weekly_report" || task_kind == "monthly_report" ||
           task_kind == "workspace_analysis";
}

std::optional<std::uint32_t> route_token_limit(Connection& connection, const std::string& task_kind) {
    TokenLimits limits;
    try {
        // A failed route or limit lookup is treated like a model that states no limit, so the
        // fixed budgets apply.
        limits = read_model_token_limits(resolve_ai_task_route(connection, task_kind).model);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (limits.context_window && limits.max_input_tokens) {
        return std::min(*limits.context_window, *limits.max_input_tokens);
    }
    return limits.context_window ? limits.context_window : limits.max_input_tokens;
}

DocumentBudget document_budget(std::optional<std::uint32_t> token_limit, bool broad) {
    if (!token_limit) return broad ? DocumentBudget{40'000, 8} : DocumentBudget{12'000, 4};
    // The check against 8,000 also keeps the unsigned subtraction from wrapping. A limit of 32,000
    // gives 6,000 characters and, rounded up, 2 files; 200,000 gives 48,000 and 12; 8,000 or less
    // gives 0 and 0, so no text is placed.
    const std::uint32_t chars = *token_limit < 8'000 ? 0 : std::min<std::uint32_t>((*token_limit - 8'000) / 4, 160'000);
    const std::uint32_t files = chars == 0 ? 0 : std::min<std::uint32_t>((chars + 3'999) / 4'000, 32);
    return {chars, files};
}

SnapshotDocuments collect_snapshot_documents(Connection& connection, const std::string& task_kind,
                                             std::int64_t period_start, std::int64_t period_end,
                                             const std::optional<std::vector<std::int64_t>>& workspace_ids,
                                             std::vector<AnalysisSourceRef>& refs, CounterMap& truncated) {
    SnapshotDocuments out;
    const bool broad = is_broad_task_kind(task_kind);
    std::vector<Taken> taken;
    std::uint32_t metadata_left_out = 0;
    bool metadata_cut = false;
    std::vector<std::int64_t> taken_ids;
    for (const Workspace& workspace : query_workspaces(connection)) {
        if (!workspace.enabled) continue;
        if (workspace_ids && std::find(workspace_ids->begin(), workspace_ids->end(), workspace.id) == workspace_ids->end()) {
            continue;
        }
        taken_ids.push_back(workspace.id);
    }
    std::map<std::int64_t, std::vector<DocumentIndexEntry>> read;
    // Several workspaces are read in one call; a workspace without entries in the result gets an
    // empty list from the map's operator[].
    if (taken_ids.size() > 1) read = query_document_entries_by_workspace(connection, taken_ids);
    for (const std::int64_t id : taken_ids) {
        // The workspace is referenced even when it has no documents; the document references
        // follow after those of all workspaces.
        refs.push_back({"workspace", id, id, std::nullopt, std::nullopt, std::nullopt});
        std::vector<DocumentIndexEntry> entries =
            taken_ids.size() > 1 ? std::move(read[id]) : query_workspace_document_entries(connection, id);
        std::vector<DocumentIndexEntry> ready;
        ready.reserve(entries.size());
        for (DocumentIndexEntry& entry : entries) {
            if (entry.extract_status == "ready") {
                ready.push_back(std::move(entry));
            } else {
                // Entries that are not ready are listed apart and take no place among the 100.
                out.unavailable.push_back(
                    Json{{"path", entry.relative_path}, {"status", "unavailable"}, {"workspace_id", id}});
            }
        }
        Taken t{id, workspace_query_text(connection, id), {}};
        order_document_entries_fully(ready, t.query, period_start, period_end);
        // The cut comes after the ranking, so the lowest ranked go: of 130 ready entries 30 are
        // counted as left out.
        if (ready.size() > records_per_workspace) {
            metadata_left_out += static_cast<std::uint32_t>(ready.size() - records_per_workspace);
            metadata_cut = true;
            ready.resize(records_per_workspace);
        }
        t.entries = std::move(ready);
        taken.push_back(std::move(t));
    }
    if (metadata_cut) truncated["document_metadata"] += metadata_left_out;

    // One entry of every folder in turn, so that no folder fills the head of the list.
    struct Slot {
        const Taken* from;
        const DocumentIndexEntry* entry;
    };
    std::vector<Slot> order;
    // Folders with a1, a2, a3 and b1 give the order a1, b1, a2, a3; the first rank that no folder
    // reaches ends the loop.
    for (std::size_t rank = 0;; ++rank) {
        bool any = false;
        for (const Taken& t : taken) {
            if (rank < t.entries.size()) {
                order.push_back({&t, &t.entries[rank]});
                any = true;
            }
        }
        if (!any) break;
    }
    const auto in_period = [&](const DocumentIndexEntry& e) {
        return e.modified_at >= period_start && e.modified_at <= period_end;
    };

    out.token_limit = route_token_limit(connection, task_kind);
    out.budget = document_budget(out.token_limit, broad);
    // Broad kinds may place text from any listed document, the others just from those modified
    // within the period, both ends included.
    const std::size_t candidates =
        broad || order.empty()
            ? order.size()
            : static_cast<std::size_t>(std::count_if(order.begin(), order.end(),
                                                     [&](const Slot& s) { return in_period(*s.entry); }));
    // Dividing by the smaller of files and candidates gives few documents larger shares: 48,000
    // characters and 12 files with 5 candidates make 9,600 each. The minimum of 1 prevents a
    // division by zero.
    const std::size_t divisor = std::max<std::size_t>(std::min<std::size_t>(out.budget.files, candidates), 1);
    const std::uint32_t share = static_cast<std::uint32_t>(out.budget.chars / divisor);

    std::uint32_t files_with_text = 0;
    std::uint32_t text_cut = 0, unread = 0;
    for (const Slot& slot : order) {
        const DocumentIndexEntry& e = *slot.entry;
        AnalysisDocument d;
        d.workspace_id = e.workspace_id;
        d.document_id = e.id;
        d.relative_path = e.relative_path;
        d.extension = e.extension;
        d.content_hash = e.content_hash;
        // A summary made from other content than the indexed one is left out, as its hash no
        // longer matches.
        if (e.summary && e.summary_hash == e.content_hash) d.summary = std::string(take_chars(*e.summary, summary_chars));
        d.source_ref = {"document", e.id, e.workspace_id, e.relative_path, e.content_hash, e.last_extracted_at};
        // Documents outside the period on a narrow kind skip this block and keep neither text nor
        // the truncated mark, which the coverage summary reports as "indexed".
        if (broad || in_period(e)) {
            const std::uint32_t left = out.budget.chars > out.chars_placed ? out.budget.chars - out.chars_placed : 0;
            const std::uint32_t limit = std::min({left, share, per_document_chars});
            std::optional<std::string> text;
            // The cache file is not opened once the budget is spent. A failed read uses up no file
            // slot, so a later document can still get it.
            if (files_with_text < out.budget.files && limit > 0 && e.cache_rel_path) text = read_cached_text(*e.cache_rel_path);
            if (text) {
                std::string excerpt = excerpt_within(*text, slot.from->query, limit);
                d.selected_chars = static_cast<std::uint32_t>(char_count(excerpt));
                // The length recorded in the index is checked as well, so a cached text shorter
                // than that record can still count as cut.
                d.truncated = char_count(*text) > limit || e.char_count > static_cast<std::int64_t>(limit);
                if (d.truncated) ++text_cut;
                d.selected_text = std::move(excerpt);
                out.chars_placed += d.selected_chars;
                ++files_with_text;
            } else {
                ++unread;
                // Truncated without text is how the coverage summary recognises an unread
                // document.
                d.truncated = true;
            }
        }
        refs.push_back(d.source_ref);
        out.documents.push_back(std::move(d));
    }
    // A zero adds no key, so these counters appear just when something was cut or left unread.
    add_count(truncated, "document_text", text_cut);
    add_count(truncated, "document_unread", unread);
    return out;
}

}  // namespace qalo
