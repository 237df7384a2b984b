/*
 * Frees disk space in two independent ways: deleting rebuildable cache files by a plan, and
 * trimming old database history. Building a plan selects the files and stores a copy in memory
 * under a new id; executing it takes that id, removes the files, then updates their rows in
 * batches and records the run. History compaction deletes old activity events, drafts and decided
 * proposals. Long passes pause between batches so that other users of the connection get their
 * turn.
 */
#include "backup/storage_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "activity/rollups.hpp"
#include "backup/storage_usage.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/session.hpp"
#include "storage/paths.hpp"
#include "util/clock.hpp"
#include "util/coded_error.hpp"
#include "util/ids.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo::backup {
namespace {

const std::vector<std::string> kDefaultCategories{"extracted", "chunks", "model-catalog", "previews",
                                                  "temp",      "logs",   "cognition"};
// Ages in seconds, subtracted from the clock: 90 and 30 days of 86,400 seconds.
constexpr std::int64_t kActivityCutoff = 7'776'000;
constexpr std::int64_t kDecisionCutoff = 2'592'000;
constexpr int kKeptRuns = 50;
constexpr std::chrono::milliseconds kBatchTime{250};
constexpr int kRowsPerDelete = 2000;

// Plans live in memory, so a restart forgets them and their ids then count as unknown.
struct PlanStore {
    std::mutex mutex;
    std::map<std::string, CleanupPlan> plans;
};

PlanStore& plan_store() {
    static PlanStore store;
    return store;
}

}  // namespace

CleanupPlan build_cleanup_plan(Connection& connection, std::vector<std::string> categories, Clock& clock) {
    const std::int64_t now = clock.now();
    if (categories.empty()) categories = kDefaultCategories;
    CleanupPlan plan;
    for (const CacheEntry& entry : query_cache_entries(connection)) {
        // The caller's categories narrow the choice but cannot widen it: an entry not marked
        // rebuildable stays out even if its category was asked for.
        if (!entry.rebuildable || std::find(categories.begin(), categories.end(), entry.category) == categories.end()) {
            continue;
        }
        // A negative size counts as 0. Cast directly, -1 would become 18446744073709551615 and
        // ruin the estimate.
        const std::uint64_t bytes = entry.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(entry.size_bytes);
        plan.candidates.push_back({entry.relative_path, entry.category, bytes, entry.last_accessed_at});
        plan.estimated_bytes += bytes;
    }
    static constexpr std::pair<const char*, const char*> kCounts[] = {
        {"conversations", "SELECT COUNT(*) FROM qa_sessions"},
        {"expert_notes", "SELECT COUNT(*) FROM kol_notes"},
        {"expert_drafts", "SELECT COUNT(*) FROM kol_drafts"},
        {"expert_insights", "SELECT COUNT(*) FROM kol_insights"},
        {"expert_materials", "SELECT COUNT(*) FROM kol_materials"},
        {"pending_proposals", "SELECT COUNT(*) FROM ai_proposals WHERE status='pending'"},
        {"confirmed_proposals", "SELECT COUNT(*) FROM ai_proposals WHERE status='confirmed'"},
        {"kept_briefs", "SELECT COUNT(*) FROM daily_briefs WHERE retention_state='kept'"},
        {"kept_reports", "SELECT COUNT(*) FROM reports WHERE retention_state='kept'"},
        {"classification_memories", "SELECT COUNT(*) FROM classification_memories"},
    };
    plan.protected_counts = Json::object();
    // These counts are for display; execution works from the candidates alone.
    for (const auto& [key, sql] : kCounts) plan.protected_counts[key] = connection.query_int(sql).value_or(0);
    plan.plan_id = new_uuid_v4();
    plan.created_at = now;
    plan.expires_at = now + cleanup_plan_seconds;
    PlanStore& store = plan_store();
    const std::lock_guard lock(store.mutex);
    // The store keeps its own copy, and execution reads that one. Changing the returned plan
    // therefore has no effect on which files are deleted.
    store.plans[plan.plan_id] = plan;
    return plan;
}

std::optional<CleanupPlan> find_cleanup_plan(const std::string& plan_id, Clock& clock) {
    PlanStore& store = plan_store();
    const std::lock_guard lock(store.mutex);
    const auto it = store.plans.find(plan_id);
    if (it == store.plans.end()) return std::nullopt;
    // A plan is still valid in the second of expires_at itself. The result is a copy, so the mutex
    // is not held while files are being deleted.
    if (clock.now() > it->second.expires_at) {
        store.plans.erase(it);
        return std::nullopt;
    }
    return it->second;
}

namespace {

// One batch of a long pass, then a moment without the connection: a thread waiting for
// the shared connection's lock would otherwise rarely win it back from a pass that takes
// it again at once.
void run_batch(const DbSession& session, const DbStep& step) {
    session.run(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The rows of removed files, written in transactions of a bounded size and time: one
// commit (and its sync to disk) per file made a large cleanup take minutes. The file
// work in between stays outside any transaction.
class RemovedRows {
public:
    explicit RemovedRows(const DbSession& session) : session_(session) {}

    void add(const std::string& relative_path) {
        paths_.push_back(relative_path);
        // Whichever limit comes first triggers the write. The time is looked at when a path is
        // added, not by a timer, so the caller must call flush() once more at the end.
        if (paths_.size() >= session_.batch_rows || std::chrono::steady_clock::now() - since_ >= session_.batch_time) {
            flush();
        }
    }

    void flush() {
        if (!paths_.empty()) run_batch(session_, [this](Connection& c) { write(c); });
        // Cleared after the batch has run; if the write throws, the paths are still in the list.
        paths_.clear();
        since_ = std::chrono::steady_clock::now();
    }

private:
    // cache_rel_path has no index: one pass over the document index per few hundred paths.
    static constexpr std::size_t kPathsPerUpdate = 500;

    void write(Connection& c) const {
        // Both changes share one transaction, so a document is not left pointing to a cache entry
        // whose row is already gone.
        WriteTransaction transaction = begin_immediate(c);
        for (const std::string& path : paths_) delete_cache_entry(c, path);
        for (std::size_t first = 0; first < paths_.size(); first += kPathsPerUpdate) {
            // Works in slices of 500: 1200 paths give updates of 500, 500 and 200. The first
            // placeholder is already in the SQL text, so the loop below adds count - 1 more.
            const std::size_t count = std::min(kPathsPerUpdate, paths_.size() - first);
            std::string sql = "UPDATE document_index SET cache_rel_path=NULL,extract_status='pending' WHERE "
                              "cache_rel_path IN (?";
            for (std::size_t i = 1; i < count; ++i) sql += ",?";
            sql += ')';
            Statement update = c.prepare(sql);
            // Parameter numbers start at 1. Binding the paths, rather than pasting them into the
            // SQL, keeps quotes in file names harmless.
            for (std::size_t i = 0; i < count; ++i) update.bind(static_cast<int>(i + 1), paths_[first + i]);
            update.run();
        }
        commit_transaction(transaction);
    }

    DbSession session_;
    std::vector<std::string> paths_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace

CleanupResult execute_cleanup_plan(Connection& connection, const std::string& plan_id, Clock& clock) {
    return execute_cleanup_plan(own_connection_session(connection), plan_id, clock);
}

CleanupResult execute_cleanup_plan(const DbSession& session, const std::string& plan_id, Clock& clock) {
    // The result is dropped; the call matters if it throws, which ends the clean-up before any
    // file is touched.
    session.run([](Connection& c) { query_validated_workspaces(c); });
    const std::optional<CleanupPlan> plan = find_cleanup_plan(plan_id, clock);
    if (!plan) throw Refusal("backup.cleanup_plan_expired", "清理计划不存在或已过期");
    CleanupResult result{plan_id, 0};
    session.run([&](Connection& c) { result.bytes_before = read_storage_usage(c).cache_bytes; });
    const CheckedCacheRoot cache;
    // The file work holds no connection: only the row batches take it, each briefly.
    RemovedRows removed(session);
    for (const CleanupCandidate& candidate : plan->candidates) {
        // The stored path is resolved against the cache root again at deletion time. Without a
        // result the candidate is skipped and its row stays.
        const std::optional<std::filesystem::path> path = cache.resolve(candidate.relative_path);
        if (!path) {
            ++result.skipped;
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link shows up as a link and the regular-file
        // test below skips it, as it does directories.
        if (::lstat(path->c_str(), &st) != 0) {
            // The file is already gone, so its leftover row is removed as well. A database error
            // here is ignored, and the candidate counts as skipped either way.
            try {
                session.run([&](Connection& c) { delete_cache_entry(c, candidate.relative_path); });
            } catch (const DbError&) {
            }
            ++result.skipped;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            ++result.skipped;
            continue;
        }
        // The file goes first and its row is queued afterwards. A failed unlink keeps the row, so
        // a later plan can list the file again; if the process stops before the flush, a row
        // without a file remains, which the branch above clears when it comes up again.
        if (::unlink(path->c_str()) != 0) {
            ++result.failed;
            continue;
        }
        removed.add(candidate.relative_path);
        ++result.deleted;
    }
    // Writes the last partial batch before the usage below is read.
    removed.flush();
    const std::int64_t now = clock.now();
    session.run([&](Connection& connection) {
        result.bytes_after = read_storage_usage(connection).cache_bytes;
        const std::string counts =
            Json{{"deleted", result.deleted}, {"failed", result.failed}, {"skipped", result.skipped}}.dump();
        connection.execute(
            "INSERT INTO storage_cleanup_runs(trigger,status,started_at,finished_at,bytes_before,bytes_after,"
            "deleted_counts_json) VALUES('manual','completed',?1,?1,?2,?3,?4)",
            now, static_cast<std::int64_t>(result.bytes_before), static_cast<std::int64_t>(result.bytes_after),
            counts);
        // Runs after the insert, so the new run is one of the 50 highest ids that stay.
        connection.execute(
            "DELETE FROM storage_cleanup_runs WHERE id NOT IN (SELECT id FROM storage_cleanup_runs ORDER BY id DESC "
            "LIMIT ?1)",
            kKeptRuns);
    });
    return result;
}

Json to_json(const CleanupPlan& plan) {
    Json candidates = Json::array();
    for (const CleanupCandidate& c : plan.candidates) {
        candidates.push_back(Json{{"relative_path", c.relative_path},
                                  {"category", c.category},
                                  {"bytes", c.bytes},
                                  {"last_accessed_at", c.last_accessed_at}});
    }
    return Json{{"plan_id", plan.plan_id},
                {"created_at", plan.created_at},
                {"expires_at", plan.expires_at},
                {"estimated_bytes", plan.estimated_bytes},
                {"estimated_count", plan.candidates.size()},
                {"protected_counts", plan.protected_counts},
                {"warnings", Json::array({"仅列出应用 cache root 下可重建文件；源工作目录、正式数据库、凭据和正式实体受保护。"})},
                {"candidates", std::move(candidates)}};
}

Json to_json(const CleanupResult& result) {
    return Json{{"plan_id", result.plan_id},          {"bytes_before", result.bytes_before},
                {"bytes_after", result.bytes_after},  {"deleted_count", result.deleted},
                {"skipped_count", result.skipped},    {"failed_count", result.failed}};
}

void compact_storage_history(Connection& connection, Clock& clock) {
    compact_storage_history(own_connection_session(connection), clock);
}

void compact_storage_history(const DbSession& session, Clock& clock) {
    const std::int64_t now = clock.now();
    // Batches sized to their time: a slow disk or a large index makes them smaller, so no
    // transaction keeps a waiting writer long.
    std::int64_t events = 2000;
    for (;;) {
        std::int64_t deleted = 0;
        const auto started = std::chrono::steady_clock::now();
        run_batch(session, [&](Connection& c) { deleted = compact_activity_events_batch(c, now - kActivityCutoff, events); });
        if (deleted == 0) break;
        const auto took = std::chrono::steady_clock::now() - started;
        // Halves a batch that took over 250 ms and doubles one under 62 ms, so 2000 events taking
        // 300 ms become 1000 next time. Sizes stay between 100 and rollup_batch_events. The
        // measured time includes the pause and any wait for the connection.
        if (took > kBatchTime) {
            events = std::max<std::int64_t>(100, events / 2);
        } else if (took < kBatchTime / 4) {
            events = std::min(rollup_batch_events, events * 2);
        }
    }
    // Each row goes on its own; a proposal with a review decision keeps its history.
    const auto delete_in_batches = [&](const char* sql) {
        // Starts at 1 just to enter the loop, which ends with a batch that deletes nothing: 4500
        // rows go as 2000, 2000, 500 and 0.
        for (int removed = 1; removed > 0;) {
            run_batch(session, [&](Connection& c) {
                WriteTransaction transaction = begin_immediate(c);
                removed = c.execute(sql, now - kDecisionCutoff, kRowsPerDelete);
                commit_transaction(transaction);
            });
        }
    };
    // The limit sits in a subquery because SQLite accepts LIMIT directly on DELETE only when built
    // with that option. Both statements take the cutoff as ?1 and the row limit as ?2.
    delete_in_batches(
        "DELETE FROM daily_briefs WHERE id IN (SELECT id FROM daily_briefs WHERE retention_state='draft' AND "
        "superseded_at IS NOT NULL AND superseded_at<?1 LIMIT ?2)");
    // The review check must stay inside the limited subquery. Outside it, 2000 protected proposals
    // could fill a batch, delete nothing and end the loop while deletable rows remain.
    delete_in_batches(
        "DELETE FROM ai_proposals WHERE id IN (SELECT id FROM ai_proposals WHERE status IN ('rejected','superseded') "
        "AND decided_at IS NOT NULL AND decided_at<?1 AND NOT EXISTS (SELECT 1 FROM review_decisions r WHERE "
        "r.proposal_id=ai_proposals.id) LIMIT ?2)");
}

}  // namespace qalo::backup
