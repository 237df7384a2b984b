/*
 * Turns live folder events into activity events and inventory rows. The watch callback drops
 * paused, failed and folder-only events and queues the rest; a recorder thread takes the whole
 * queue at once and writes it under one transaction where it can get one. A batch that throws is
 * tried again after a growing pause and finally handed to a background scan. The queue and the
 * stop flag are shared under one mutex, while the memory of recent changes belongs to the
 * recorder. Teardown ends the events first, then joins the recorder.
 */
#include "workspace/watcher.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "db/shared_connection.hpp"
#include "storage/paths.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/walk.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

constexpr std::int64_t suppress_window_seconds = 2;
constexpr int record_attempts = 3;
constexpr std::chrono::milliseconds first_back_off{100};

struct ChangeKind {
    const char* word;
    const char* event_type;
};

ChangeKind change_kind(FolderChangeKind kind) {
    switch (kind) {
        case FolderChangeKind::created: return {"created", "file.created"};
        case FolderChangeKind::renamed: return {"renamed", "file.renamed"};
        case FolderChangeKind::modified: return {"modified", "file.modified"};
        case FolderChangeKind::removed: return {"deleted", "file.deleted"};
        case FolderChangeKind::other: break;
    }
    return {"other", "file.changed"};
}

std::string display_text(std::string_view event_type, const std::string& path,
                         const std::optional<std::string>& old_path) {
    if (event_type == "file.modified") return "修改文件 " + path;
    if (event_type == "file.created") return "新建文件 " + path;
    if (event_type == "file.deleted") return "删除文件 " + path;
    if (event_type == "file.renamed") return old_path ? fmt::format("重命名 {} → {}", *old_path, path) : "重命名 " + path;
    return "文件变化 " + path;
}

// A failed lookup counts as no workspace: the activity event is then written without a workspace
// id and the inventory is left alone.
std::optional<std::int64_t> workspace_id_for(Connection& connection, std::string_view path) {
    try {
        if (auto workspace = workspace_containing_path(connection, path)) return workspace->id;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool is_existing_directory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Hands events from the watch thread to a recorder thread, so that a burst of changes
// costs one transaction per batch instead of one commit per change.
class WorkspaceWatch final : public FolderWatchHandle {
public:
    WorkspaceWatch(SharedConnection& db, std::string root, std::shared_ptr<std::atomic<bool>> paused)
        : db_(db), root_(std::move(root)), paused_(std::move(paused)), recorder_([this] { record_loop(); }) {}

    ~WorkspaceWatch() override {
        folder_watch_.reset();  // no more events after this
        {
            // Set under the mutex, so that the recorder cannot test the flag, miss the notify and
            // then sleep for good.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        recorder_.join();
    }

    void start(const std::filesystem::path& root) {
        folder_watch_ = start_folder_watch(root, [this](const FolderWatchEvent& event) { enqueue(event); });
    }

private:
    void enqueue(const FolderWatchEvent& event) {
        // Changes made while paused are dropped, not held back for later. The flag carries no
        // other data with it, so a relaxed load is enough.
        if (paused_->load(std::memory_order_relaxed) || event.error) return;
        // Drops an event only when all its paths are existing folders. A folder rename that names
        // both paths still passes, since the old one is gone. all_of is true for an empty list,
        // hence the separate test.
        if (!event.paths.empty() &&
            std::all_of(event.paths.begin(), event.paths.end(), [](const auto& p) { return is_existing_directory(p); })) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(event);
        }
        wake_.notify_one();
    }

    void record_loop() {
        for (;;) {
            std::deque<FolderWatchEvent> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Stopping wins over a filled queue: what has not been taken yet is left
                // unwritten, and teardown does not wait for it.
                if (stopping_) return;
                // Empties the queue in one step and frees the mutex before the database work, so
                // enqueue() does not wait for a write.
                batch.swap(queue_);
            }
            record_batch(batch);
            recent_.prune(unix_now());
        }
    }

    // A failed batch is rolled back and tried again; the changes of one that keeps
    // failing are left to a rescan of the workspace, so none is lost without a trace.
    void record_batch(const std::deque<FolderWatchEvent>& batch) {
        std::string failure;
        for (int attempt = 1; attempt <= record_attempts; ++attempt) {
            // The pause doubles: 100 ms before attempt 2 (shift 0), 200 ms before attempt 3 (shift
            // 1). The first attempt has none.
            if (attempt > 1 && !back_off(first_back_off * (1 << (attempt - 2)))) break;
            const RecentChanges before = recent_;
            try {
                write_batch(batch);
                if (attempt > 1) {
                    log_line(fmt::format("[workspace] live changes recorded on attempt {} after: {}", attempt, failure));
                }
                return;
            } catch (const DbNotInitialized&) {
                return;  // no database: nothing to record into, nothing to rescan
            } catch (const std::exception& e) {
                failure = e.what();
                recent_ = before;  // else the retry would be suppressed as a repeat
            }
        }
        request_rescan(batch.size(), failure);
    }

    void write_batch(const std::deque<FolderWatchEvent>& batch) {
        db_.with_db([&](Connection& connection) {
            // The workspace may have been disabled while its watcher still ran.
            if (!is_enabled_workspace_root(connection, root_)) return;
            std::optional<WriteTransaction> transaction;
            try {
                transaction.emplace(connection, "BEGIN IMMEDIATE");
            } catch (const DbError&) {
                // Busy beyond the timeout: write change by change instead.
            }
            for (const FolderWatchEvent& event : batch) record_live_file_change(connection, event, recent_);
            if (transaction) commit_transaction(*transaction);
        });
    }

    // False when the watcher stops meanwhile.
    bool back_off(std::chrono::milliseconds wait) {
        // Waiting releases the mutex, so events can still be queued. Their notify does not end the
        // pause, as the predicate looks at stopping_ alone; record_loop tests the queue before it
        // sleeps and finds them.
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, wait, [&] { return stopping_; });
    }

    void request_rescan(std::size_t changes, const std::string& failure) {
        std::optional<std::int64_t> workspace_id;
        try {
            workspace_id = db_.with_db([&](Connection& c) -> std::optional<std::int64_t> {
                // Checked before the lookup by containment, which for a disabled root could answer
                // with an enabled workspace further up the tree.
                if (!is_enabled_workspace_root(c, root_)) return std::nullopt;
                const auto workspace = workspace_containing_path(c, root_);
                return workspace ? std::optional(workspace->id) : std::nullopt;
            });
        } catch (const std::exception&) {
        }
        log_line(fmt::format("[workspace] {} live changes not recorded after {} attempts ({}); {}", changes,
                             record_attempts, failure,
                             workspace_id ? "the workspace is scanned again" : "the next scan reconciles them"));
        if (workspace_id) run_background_reconcile(*workspace_id, root_);
    }

    SharedConnection& db_;
    std::string root_;
    std::shared_ptr<std::atomic<bool>> paused_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<FolderWatchEvent> queue_;
    bool stopping_ = false;
    RecentChanges recent_;  // recorder thread only
    // Declared after the mutex, condition, queue, flag and recent_: members are built in this
    // order, and the thread may use those as soon as it starts.
    std::thread recorder_;
    std::unique_ptr<FolderWatchHandle> folder_watch_;
};

}  // namespace

// The window runs from the last accepted change; a suppressed repeat does not extend it. A key
// accepted at 100 is refused at 101 and accepted again at 102, so a file written without pause
// still yields events.
bool RecentChanges::accept(const std::string& key, std::int64_t now) {
    auto [entry, inserted] = seen_.try_emplace(key, now);
    if (inserted) return true;
    if (now - entry->second < suppress_window_seconds) return false;
    entry->second = now;
    return true;
}

// Drops just the entries that accept() would let through anyway, so pruning changes no answer.
void RecentChanges::prune(std::int64_t now) {
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= suppress_window_seconds; });
}

void apply_live_file_state(Connection& connection, std::string_view event_type, const std::string& path,
                           const std::optional<std::string>& old_path) {
    // Comes before the check of the new path, so the old row goes even when the file was moved out
    // of every workspace. The old path gets its own lookup because the move may have crossed from
    // one workspace to another.
    if (old_path) {
        if (auto id = workspace_id_for(connection, *old_path)) delete_workspace_file_state(connection, *id, *old_path);
    }
    const auto workspace_id = workspace_id_for(connection, path);
    if (!workspace_id) return;
    if (event_type == "file.deleted") {
        delete_workspace_file_state(connection, *workspace_id, path);
        return;
    }
    struct stat info {};
    // The file may vanish between the event and this call; its row goes too, or the inventory
    // would keep listing it.
    if (::stat(path.c_str(), &info) != 0) {
        const std::error_code ec(errno, std::generic_category());
        log_line(fmt::format("[workspace] live metadata failed for {}: {}", path, os_error_text(ec)));
        delete_workspace_file_state(connection, *workspace_id, path);
        return;
    }
    if (S_ISDIR(info.st_mode)) return;
    // Times before 1970 are stored as 0, as the walk reports them, so both sources give such a
    // file the same time.
    upsert_workspace_file_state(connection, *workspace_id, path, std::max<std::int64_t>(info.st_mtim.tv_sec, 0),
                                static_cast<std::int64_t>(info.st_size));
}

bool record_live_file_change(Connection& connection, const FolderWatchEvent& event, RecentChanges& recent) {
    if (event.paths.empty()) return false;
    const ChangeKind kind = change_kind(event.kind);
    std::string path = path_text(event.paths.front());
    std::optional<std::string> old_path;
    // A full rename lists the old path first and the new one last; from here on `path` is the new
    // one.
    if (event.kind == FolderChangeKind::renamed && event.paths.size() >= 2) {
        old_path = std::move(path);
        path = path_text(event.paths.back());
    }
    if (is_ignored_workspace_file(path)) return false;
    // The key holds kind and path, for example "created|/w/a.txt", so a creation followed at once
    // by a modification passes as two changes.
    if (!recent.accept(fmt::format("{}|{}", kind.word, path), unix_now())) return false;

    ActivityFields insert;
    insert.event_type = kind.event_type;
    insert.workspace_id = workspace_id_for(connection, path);
    insert.entity_type = "file";
    insert.path = path;
    insert.display_text = display_text(kind.event_type, path, old_path);
    if (old_path) insert.metadata_json = Json{{"old_path", *old_path}}.dump();
    insert.dedupe_key = fmt::format("file|{}|{}", kind.event_type, path);
    try {
        insert_activity_event(connection, insert);
    } catch (const std::exception& e) {
        log_line(fmt::format("[workspace] activity write failed: {}", e.what()));
        return false;
    }
    // The event decides the result: if its write fails, the inventory is not touched, while a
    // failed inventory update is only logged and the change still counts as recorded.
    try {
        apply_live_file_state(connection, kind.event_type, path, old_path);
    } catch (const std::exception& e) {
        log_line(fmt::format("[workspace] live state update failed: {}", e.what()));
    }
    return true;
}

MainWorkspaceWatcher start_workspace_watcher(SharedConnection& db, const std::filesystem::path& root) {
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto watch = std::make_unique<WorkspaceWatch>(db, path_text(root), paused);
    // If this throws, `watch` still owns the object, and its destructor stops and joins the
    // recorder.
    watch->start(root);
    MainWorkspaceWatcher watcher;
    watcher.handle = std::move(watch);
    watcher.root = root;
    watcher.paused = std::move(paused);
    return watcher;
}

}  // namespace qalo
