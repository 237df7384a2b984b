#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "analysis/collect.hpp"
#include "analysis/snapshot.hpp"

// The evidence snapshots the analysis runs send: one entry point per task kind, each
// on the connection it is given. The run opens that connection itself, on the pool for
// blocking work, so the shared connection's lock is never held across a build.
namespace qalo {

class Connection;
class ThreadPool;

// The bounds of a run fixed at `now`: the last 24 hours as its period, today from
// this local midnight to the next (23 or 25 hours on a daylight-saving day), and
// today's local date.
struct AnalysisWindow {
    std::string date;
    std::int64_t period_start = 0;
    std::int64_t period_end = 0;
    std::int64_t today_start = 0;
    std::int64_t today_end = 0;
};
AnalysisWindow analysis_window(std::int64_t now);

// The request of a task kind over the window.
SnapshotRequest snapshot_request(std::string task_kind, const AnalysisWindow& window,
                                 std::optional<std::vector<std::int64_t>> workspace_ids);

// The workspaces the tickets touch, collected and restricted to the tickets' scopes.
AnalysisSnapshot build_round_snapshot(Connection& connection, SnapshotRequest request,
                                      const std::vector<RoundTicket>& tickets);

// A global analysis: the round snapshot, the focused inbox item when there is one
// (NotFound "inbox" when it is gone), then the input budget of the route. `digests`:
// the pass that the run's folder scan rebuilt the digests in; none: one of its own.
AnalysisSnapshot build_global_analysis_snapshot(Connection& connection, const AnalysisWindow& window,
                                                const std::vector<RoundTicket>& tickets,
                                                std::optional<std::int64_t> inbox_id,
                                                CognitionPass* digests = nullptr);

// A project organisation: the candidate workspaces the tickets touch, the focused work
// when one is named, the restriction, then the input budget.
AnalysisSnapshot build_work_draft_input(Connection& connection, const AnalysisWindow& window,
                                        const std::vector<RoundTicket>& tickets,
                                        const std::vector<std::int64_t>& candidate_workspaces,
                                        std::optional<std::int64_t> work_id, CognitionPass* digests = nullptr);

// Characters of prompt-form evidence the route's model can take: its input limit less
// 8,000 tokens for the instructions and the answer, one character per token; 120,000
// when the limit is unknown.
std::uint32_t input_char_budget(std::optional<std::uint32_t> token_limit);

// Trims the snapshot until its prompt form fits the budget, least needed first: closed
// opinions, expert context, user directions, clinical context of the catalogue,
// capture links, expert catalogue insights, document texts, document records,
// catalogue entries, digests, the list of unavailable documents, the brief's facts
// (activity and file changes first, works last), the focused work's lists (linked
// items first, its tasks last), open opinions, experts of the catalogue. An element
// leaves with the source reference that cites it. Each removal is counted in
// `truncated` under "input_budget_<list>" and the budget and the measured size are
// written to `source_counts`; then rehashes over the declared form. What stays is
// bounded by the number of scopes: tickets, one history entry per scope, the focused
// item and work record, the classification memory, counts and folder references.
void apply_input_budget(AnalysisSnapshot& snapshot, std::uint32_t char_budget);

// Runs the build on the pool on a connection of its own to the database, so that
// nothing holds the shared connection meanwhile; the future carries its snapshot or
// its error (a failed open included).
std::future<AnalysisSnapshot> build_snapshot_on_pool(ThreadPool& pool, std::filesystem::path database,
                                                     std::function<AnalysisSnapshot(Connection&)> build);

}  // namespace qalo
