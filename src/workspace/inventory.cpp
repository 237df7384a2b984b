/*
 * Compares a finished walk of a workspace folder with the file states stored by earlier scans,
 * then records the differences as activity events and brings the stored states up to date. The
 * work is split into batches, each with its own write transaction, and the pass object remembers
 * its position between them. Walked files come first, then stored paths that are gone, then one
 * closing event; a path can be judged gone only once the walked files have marked theirs as seen.
 * Dedupe keys keep the same finding from being recorded twice. Until a workspace has its baseline
 * event, new and vanished files produce no events of their own.
 */
#include "workspace/inventory.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "util/time.hpp"
#include "workspace/walk.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

constexpr std::string_view file_event_metadata = "{\"source\":\"reconcile\"}";
// Rows per inventory statement: 302 parameters.
constexpr std::size_t upsert_rows = 100;

// The last component of a path, or the whole path when it has none.
std::string_view file_name_of(std::string_view path) {
    // For "/w/a.txt" this gives "a.txt". A path ending in a slash has an empty last part and is
    // returned whole, so the display text is not left blank.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.empty() ? path : name;
}

// Inserts without looking for the dedupe key; the callers check it first. The entity type is
// 'file' even for the workspace-wide events, which pass no path.
void insert_file_event(Connection& connection, std::int64_t timestamp, std::string_view event_type,
                       std::int64_t workspace_id, const std::optional<std::string>& path, std::string_view display_text,
                       std::string_view metadata_json, std::string_view dedupe_key) {
    connection.execute(
        "INSERT INTO activity_events (timestamp, event_type, workspace_id, work_id, entity_type, entity_id, path, "
        "display_text, metadata_json, dedupe_key) VALUES (?1, ?2, ?3, NULL, 'file', NULL, ?4, ?5, ?6, ?7)",
        timestamp, event_type, workspace_id, path, display_text, metadata_json, dedupe_key);
}

using Clock = std::chrono::steady_clock;

// The share of one batch: at least one step, then up to the session's limits.
class Budget {
public:
    // A row limit of 0 is raised to 1. The deadline is measured on the steady clock, so a change
    // of the system time does not move it.
    explicit Budget(const DbSession& db)
        : rows_left_(std::max<std::size_t>(db.batch_rows, 1)), deadline_(Clock::now() + db.batch_time) {}
    // The first step is allowed even if the deadline has passed already. Without that, a very
    // short batch time could let batches end with nothing done, and the loop in run would not
    // finish.
    bool left() const { return first_ || (rows_left_ > 0 && Clock::now() < deadline_); }
    void spend() {
        first_ = false;
        // The counter is unsigned, so it must not be decremented below 0.
        if (rows_left_ > 0) --rows_left_;
    }
    // For a file that causes no write: it uses up the free first step but no row, so a long run of
    // unchanged files is bounded by time alone.
    void pass() { first_ = false; }

private:
    std::size_t rows_left_;
    Clock::time_point deadline_;
    bool first_ = true;
};

// Holds references to the session and the walk, which must both outlive it. An object serves one
// pass, since its positions and counters are not reset.
class ScanPass {
public:
    ScanPass(const DbSession& db, std::int64_t workspace_id, const WorkspaceWalk& walk)
        : db_(db), workspace_id_(workspace_id), walk_(walk) {}

    // At least one batch runs even for an empty walk, so the vanished files and the closing event
    // are still handled.
    WorkspaceScanResult run() {
        while (!done_) db_.run([this](Connection& c) { batch(c); });
        WorkspaceScanResult result;
        result.workspace_id = workspace_id_;
        result.scanned = result.baseline_count = walk_.files.size();
        result.created = created_;
        result.modified = modified_;
        result.deleted = deleted_;
        result.skipped = walk_.skipped;
        result.warning = walk_.warning;
        // The flag was loaded in the first batch, before finish writes the baseline event, so the
        // pass that sets the baseline still reports true.
        result.first_scan = !baseline_;
        result.scanned_at = unix_now();
        return result;
    }

private:
    struct Stored {
        std::int64_t modified_at;
        std::int64_t size;
        bool seen = false;
    };

    void batch(Connection& c) {
        // Takes SQLite's write lock at the start, so no other connection can write between what
        // this batch reads and what it writes.
        WriteTransaction transaction = begin_immediate(c);
        const std::int64_t now = unix_now();
        if (!loaded_) load(c);
        Budget budget(db_);
        const auto& files = walk_.files;
        while (next_file_ < files.size() && budget.left()) compare(c, files[next_file_++], now, budget);
        // Must come before the commit: the events from compare are already in this transaction,
        // and the matching state rows have to land with them. Otherwise a stop between batches
        // could leave an event without its new state.
        write_upserts(c, now);
        // Reached again in later batches when the budget runs out among the removals; the
        // comparing loop then has nothing left and work goes on at next_vanished_.
        if (next_file_ == files.size()) {
            if (!vanished_listed_) list_vanished();
            while (next_vanished_ < vanished_.size() && budget.left()) {
                remove(c, vanished_[next_vanished_++], now);
                budget.spend();
            }
            if (next_vanished_ == vanished_.size()) {
                finish(c, now);
                done_ = true;
            }
        }
        commit_transaction(transaction);
    }

    // The dedupe keys are read once: activity_events.dedupe_key has no index.
    void load(Connection& c) {
        // Later batches compare against this copy, not the table, so rows written by this pass do
        // not affect its own comparisons.
        for (WorkspaceFileState& row : query_workspace_file_states(c, workspace_id_)) {
            stored_.emplace(std::move(row.path), Stored{row.modified_at, row.size});
        }
        baseline_ = c.query_int("SELECT EXISTS(SELECT 1 FROM activity_events WHERE workspace_id = ?1 AND event_type "
                                "= 'workspace.baseline')",
                                workspace_id_)
                        .value_or(0) != 0;
        Statement keys = c.query(
            "SELECT dedupe_key FROM activity_events WHERE workspace_id = ?1 AND event_type IN ('file.created', "
            "'file.modified', 'file.deleted', 'workspace.reconcile', 'workspace.baseline') AND dedupe_key IS NOT NULL",
            workspace_id_);
        while (keys.step()) keys_.insert(keys.get_text(0));
        loaded_ = true;
    }

    // Compares modification time and size only; contents are not read. With 1000 and 120 stored, a
    // walked 1000 and 120 is unchanged, while 1000 and 121 is a modification. A path not stored is
    // an event only after the baseline, but its row is written either way.
    void compare(Connection& c, const WorkspaceFileEntry& file, std::int64_t now, Budget& budget) {
        const auto size = static_cast<std::int64_t>(file.size);
        const auto found = stored_.find(file.path);
        if (found != stored_.end()) {
            found->second.seen = true;
            if (found->second.modified_at == file.modified_at && found->second.size == size) {
                // A complete walk refreshes seen_at of unchanged rows in one statement at the end.
                if (walk_.limit_reached) {
                    // After a cut-short walk finish does not stamp the remaining rows, as some
                    // were not reached, so each file that was seen needs its own write.
                    upsert(file);
                    budget.spend();
                } else {
                    budget.pass();
                }
                return;
            }
            record_change(c, "file.modified", "修改文件", file, now);
            ++modified_;
        } else if (baseline_) {
            record_change(c, "file.created", "新建文件", file, now);
            ++created_;
        }
        upsert(file);
        budget.spend();
    }

    // Rows wait for the end of the batch's comparing and then go in statements of many rows.
    void upsert(const WorkspaceFileEntry& file) { upserts_.push_back(&file); }

    void write_upserts(Connection& c, std::int64_t now) {
        static const std::string many = upsert_sql(upsert_rows);
        static const std::string one = upsert_sql(1);
        // Each statement comes prepared from the connection's cache.
        std::size_t at = 0;
        // 250 waiting rows go as two statements of 100 and then 50 of one row, so only two SQL
        // texts are ever needed.
        for (; upserts_.size() - at >= upsert_rows; at += upsert_rows) write_rows(c.prepare(many), at, upsert_rows, now);
        for (; at < upserts_.size(); ++at) write_rows(c.prepare(one), at, 1, now);
        upserts_.clear();
    }

    void write_rows(Statement statement, std::size_t first, std::size_t count, std::int64_t now) {
        statement.bind(1, workspace_id_).bind(2, now);
        for (std::size_t i = 0; i < count; ++i) {
            const WorkspaceFileEntry& file = *upserts_[first + i];
            // Parameters 1 and 2 are shared by the rows; after them each row takes three. Row 0
            // uses 3 to 5, row 1 uses 6 to 8 and row 99 uses 300 to 302. upsert_sql numbers them
            // by the same formula, and the two must change together.
            const int at = 3 + static_cast<int>(i) * 3;
            statement.bind(at, file.path).bind(at + 1, file.modified_at).bind(at + 2, static_cast<std::int64_t>(file.size));
        }
        statement.run();
    }

    static std::string upsert_sql(std::size_t rows) {
        std::string sql = "INSERT INTO workspace_file_state (workspace_id, path, modified_at, size, seen_at) VALUES ";
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t at = 3 + i * 3;
            sql += fmt::format("{}(?1, ?{}, ?{}, ?{}, ?2)", i == 0 ? "" : ", ", at, at + 1, at + 2);
        }
        return sql + " ON CONFLICT(workspace_id, path) DO UPDATE SET modified_at = excluded.modified_at, size = "
                     "excluded.size, seen_at = excluded.seen_at";
    }

    // The key holds the time and size of the file, so a later edit gets a new key while the same
    // state found again does not.
    void record_change(Connection& c, std::string_view type, std::string_view verb, const WorkspaceFileEntry& file,
                       std::int64_t now) {
        record(c, type, file.path, fmt::format("{} {}", verb, file.relative_path), file_event_metadata,
               fmt::format("reconcile|{}|{}|{}|{}|{}", workspace_id_, type, file.path, file.modified_at, file.size),
               now);
    }

    bool record(Connection& c, std::string_view type, const std::optional<std::string>& path,
                std::string_view display_text, std::string_view metadata, std::string key, std::int64_t now) {
        // Checks the keys loaded at the start plus those added by this pass, so no query is needed
        // for each event.
        if (keys_.contains(key)) return false;
        insert_file_event(c, now, type, workspace_id_, path, display_text, metadata, key);
        // Remembered only after the insert went through; one that throws leaves the key unknown.
        // The move also has to follow the last use of key.
        keys_.insert(std::move(key));
        return true;
    }

    void list_vanished() {
        for (const auto& [path, row] : stored_) {
            // Not being seen is not enough to drop a row; walk_rules_out has to agree for this
            // walk.
            if (!row.seen && walk_rules_out(walk_, path)) vanished_.push_back(path);
        }
        // The hash map has no fixed order; sorting makes the deletions and their events follow the
        // path order.
        std::sort(vanished_.begin(), vanished_.end());
        vanished_listed_ = true;
    }

    // The state row is deleted in each case, but the event needs a baseline, and deleted_ grows
    // only when an event was really written. The key uses the last stored time and size, as the
    // walk has none for this path.
    void remove(Connection& c, const std::string& path, std::int64_t now) {
        if (baseline_) {
            const Stored& row = stored_.at(path);
            if (record(c, "file.deleted", path, fmt::format("删除文件 {}", file_name_of(path)), file_event_metadata,
                       fmt::format("reconcile|{}|file.deleted|{}|{}|{}", workspace_id_, path, row.modified_at,
                                   row.size),
                       now)) {
                ++deleted_;
            }
        }
        c.execute("DELETE FROM workspace_file_state WHERE workspace_id = ?1 AND path = ?2", workspace_id_, path);
    }

    void finish(Connection& c, std::int64_t now) {
        if (!walk_.limit_reached) {
            // Gives the workspace's remaining rows one common seen_at, including those written by
            // earlier batches with an earlier time. The last condition spares rows that have it
            // already.
            c.execute("UPDATE workspace_file_state SET seen_at = ?1 WHERE workspace_id = ?2 AND seen_at <> ?1", now,
                      workspace_id_);
        }
        const Json warning = walk_.warning ? Json(*walk_.warning) : Json(nullptr);
        if (baseline_) {
            const Json metadata{{"created", created_}, {"deleted", deleted_},   {"modified", modified_},
                                {"skipped", walk_.skipped}, {"source", "reconcile"}, {"warning", warning}};
            // The key contains the time, so passes that end at different times each leave a
            // summary event, even when nothing changed.
            record(c, "workspace.reconcile", std::nullopt,
                   fmt::format("工作目录扫描：新增 {}，修改 {}，删除 {}，跳过 {}", created_, modified_, deleted_,
                               walk_.skipped),
                   metadata.dump(), fmt::format("workspace.reconcile|{}|{}", workspace_id_, now), now);
        } else {
            const Json metadata{{"skipped", walk_.skipped}, {"source", "baseline"}, {"warning", warning}};
            // This key has no time in it, so a workspace gets one baseline event. Once it is
            // stored, later passes load baseline_ as true.
            record(c, "workspace.baseline", std::nullopt,
                   fmt::format("工作目录基线：{} 个文件，跳过 {} 个", walk_.files.size(), walk_.skipped),
                   metadata.dump(), fmt::format("workspace.baseline|{}", workspace_id_), now);
        }
    }

    const DbSession& db_;
    std::int64_t workspace_id_;
    const WorkspaceWalk& walk_;

    bool loaded_ = false;
    bool baseline_ = false;
    std::unordered_map<std::string, Stored> stored_;
    // Points into the files of walk_, so that list must not change during the pass.
    std::vector<const WorkspaceFileEntry*> upserts_;  // of the running batch
    std::unordered_set<std::string> keys_;
    std::size_t next_file_ = 0;
    bool vanished_listed_ = false;
    std::vector<std::string> vanished_;
    std::size_t next_vanished_ = 0;
    bool done_ = false;
    std::uint64_t created_ = 0, modified_ = 0, deleted_ = 0;
};

}  // namespace

bool record_file_event_once(Connection& connection, std::string_view event_type, std::int64_t workspace_id,
                            const std::optional<std::string>& path, std::string_view display_text,
                            std::string_view metadata_json, std::string_view dedupe_key) {
    // Looks the key up in the table across workspaces, unlike the pass above, which uses its
    // loaded set. A false result means the event was there already and nothing was written.
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM activity_events WHERE dedupe_key = ?1)", dedupe_key)
            .value_or(0) != 0) {
        return false;
    }
    insert_file_event(connection, unix_now(), event_type, workspace_id, path, display_text, metadata_json,
                      dedupe_key);
    return true;
}

Json to_json(const WorkspaceScanResult& result) {
    return Json{{"workspace_id", result.workspace_id},
                {"scanned", result.scanned},
                {"baseline_count", result.baseline_count},
                {"created", result.created},
                {"modified", result.modified},
                {"deleted", result.deleted},
                {"skipped", result.skipped},
                {"warning", result.warning ? Json(*result.warning) : Json(nullptr)},
                {"first_scan", result.first_scan},
                {"scanned_at", result.scanned_at}};
}

WorkspaceScanResult scan_workspace_inventory(const DbSession& db, std::int64_t workspace_id,
                                             const std::string& root) {
    // The folder is walked before the first batch starts, so no write transaction is open during
    // the disk reading. The temporary walk lives until the call returns, which covers the
    // reference kept by the pass.
    return scan_workspace_inventory(db, workspace_id, walk_workspace_files(root, workspace_id));
}

WorkspaceScanResult scan_workspace_inventory(const DbSession& db, std::int64_t workspace_id,
                                             const WorkspaceWalk& walk) {
    return ScanPass(db, workspace_id, walk).run();
}

}  // namespace qalo
