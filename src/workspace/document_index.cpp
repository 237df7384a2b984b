/*
 * Brings the stored index of a workspace's documents in line with a walk of its folder. Known rows
 * are loaded and merged with the walked files by path; an unchanged file keeps its row, and any
 * other is extracted, its text going to a cache file and its row into a pending batch. Batches are
 * committed by size or elapsed time, which also drives the progress display. Rows whose files are
 * gone are deleted last, after the final batch.
 */
#include "workspace/document_index.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "materials/extract.hpp"
#include "storage/cache_entries.hpp"
#include "storage/paths.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"
#include "workspace/index_progress.hpp"
#include "workspace/walk.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {
namespace {

constexpr std::size_t summary_chars = 360;

using Clock = std::chrono::steady_clock;

// The stored state that reusable() compares with the file on disk. walked is set during the merge
// and read by delete_vanished, so deletion has to wait until all files are handled.
struct KnownRow {
    std::string path;
    std::int64_t size;
    std::int64_t modified_at;
    std::string extract_status;
    std::optional<std::string> cache_rel_path;
    bool walked = false;
};

// Describes a cache file that is already on disk; its database entry follows when the batch is
// flushed.
struct CacheFile {
    std::string relative_path;
    std::string content_hash;
    std::int64_t size_bytes;
};

// One file's share of a batch.
struct PendingWrite {
    // A write is either a touch alone or a row with its optional cache entry and summary. A
    // summary needs both the row and the row's content_hash, because apply() dereferences them
    // without a test.
    std::optional<std::string> touch;
    std::optional<CacheFile> cache;
    std::optional<DocumentIndexFields> row;
    std::optional<std::string> summary;
};

// The extractor's own words, except where the user needs others: no whitelist is
// theirs, and a blank file is no readable document.
std::optional<std::string> unread_message(const ExtractedText& out, const std::string& path) {
    // extract() asks for a message only when reading failed or the text is blank, so ready means
    // blank at this point.
    if (out.status == ExtractStatus::ready) return std::string(extract_no_text);
    if (out.warnings.empty()) return std::nullopt;
    if (out.status == ExtractStatus::unsupported && out.warnings.front() == extract_not_listed) {
        return unreadable_type_text(std::filesystem::path(path).filename().string());
    }
    return out.warnings.front();
}

// A size that cannot be read counts as 0 and does not fail the document.
std::int64_t written_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// One pass over one workspace, used once: load() and then run(). Counters, walked marks and
// touched paths build up in the object, so a second run would start from the first one's state.
// The session is held by reference and must outlive the pass.
class IndexPass {
public:
    IndexPass(const DbSession& db, std::int64_t workspace_id) : db_(db), workspace_id_(workspace_id) {}

    // First, before any walk: the folder's own root must still pass the user-folder check.
    IndexPass& load() {
        db_.run([this](Connection& c) {
            for (const RefusedWorkspace& refused : refused_workspaces(c)) {
                if (refused.id == workspace_id_) throw Refusal("workspace.folder_refused", refused.text, {{"detail", refused.text}});
            }
            load_known(c);
        });
        return *this;
    }

    // The walk and the known rows are both in path order: one merge pairs them.
    DocumentIndexResult run(const WorkspaceWalk& walk) {
        // Starts the batch clock here, so time spent on loading and walking does not count towards
        // the first batch.
        last_flush_ = Clock::now();
        IndexProgressScope progress(workspace_id_, walk.files.size());
        auto known = known_.begin();
        std::uint64_t distinct = 0;
        std::uint64_t handled = 0;
        const std::string* previous = nullptr;
        // With known rows a, c and files a, b, c: a pairs, b moves past a, stops at c and counts
        // as new, then c pairs. The position is not advanced after a match, so a repeated path
        // meets the same row again.
        for (const WorkspaceFileEntry& file : walk.files) {
            // Names that are not UTF-8 may come out as one text: count each text once.
            if (!previous || *previous != file.path) ++distinct;
            // Points into the walk's own list, which stays unchanged during the loop. Paths a, a,
            // b give 2 distinct but 3 handled; progress uses the latter, as its total is the
            // number of entries.
            previous = &file.path;
            while (known != known_.end() && known->path < file.path) ++known;
            KnownRow* row = known != known_.end() && known->path == file.path ? &*known : nullptr;
            if (row) row->walked = true;
            handle(file, row);
            ++handled;
            // The time condition also fires when nothing is pending, so progress still moves
            // through a long stretch of reused files. It is tested between files, so one slow
            // extraction can exceed the batch time.
            if (pending_.size() >= db_.batch_rows || Clock::now() - last_flush_ >= db_.batch_time) {
                flush();
                progress.advance(handled);
            }
        }
        // Writes what the last incomplete batch left over, before any deletion starts.
        flush();
        delete_vanished(walk);
        result_.workspace_id = workspace_id_;
        result_.scanned = distinct;
        result_.skipped = walk.skipped;
        return result_;
    }

private:
    // Index passes over one workspace never overlap, so these are all its rows until
    // this pass writes.
    void load_known(Connection& c) {
        Statement rows = c.query("SELECT path,size,modified_at,extract_status,cache_rel_path FROM document_index "
                                 "WHERE workspace_id=?1 ORDER BY path",
                                 workspace_id_);
        while (rows.step()) {
            known_.push_back(
                KnownRow{rows.get_text(0), rows.get_int(1), rows.get_int(2), rows.get_text(3), rows.get_opt_text(4)});
        }
        const auto by_path = [](const KnownRow& a, const KnownRow& b) { return a.path < b.path; };
        // The merge needs the walk's byte order, whatever the column's collation says.
        if (!std::is_sorted(known_.begin(), known_.end(), by_path)) std::sort(known_.begin(), known_.end(), by_path);
    }

    void handle(const WorkspaceFileEntry& file, const KnownRow* known) {
        if (known && reusable(*known, file)) {
            ++result_.reused;
            const auto& cache_path = known->cache_rel_path;
            // Files with the same content hash share one cache file, so its entry is touched once
            // per pass however many rows refer to it.
            if (cache_path && touched_.insert(*cache_path).second) pending_.push_back({.touch = cache_path});
            return;
        }
        pending_.push_back(extract(file));
    }

    bool reusable(const KnownRow& row, const WorkspaceFileEntry& file) {
        // Size and modification time stand for the content, which is not read here; a change in
        // either one causes a new extraction.
        if (row.size != static_cast<std::int64_t>(file.size) || row.modified_at != file.modified_at) return false;
        if (row.extract_status == "pending") return false;
        // Unchanged files that failed or were blank are not tried again. A ready row counts only
        // while its cache file is still there; if that was removed, the document is extracted
        // anew.
        return row.extract_status != "ready" || (row.cache_rel_path && cache_entries_.holds(*row.cache_rel_path));
    }

    PendingWrite extract(const WorkspaceFileEntry& file) {
        const ExtractedText out = extract_document_text(std::filesystem::path(file.path));
        PendingWrite write;
        // Refers to the row inside the write, so each return below hands back whatever has been
        // filled in so far.
        DocumentIndexFields& row = write.row.emplace();
        row.workspace_id = workspace_id_;
        row.path = file.path;
        row.relative_path = file.relative_path;
        row.extension = workspace_file_extension(file.path);
        row.size = static_cast<std::int64_t>(file.size);
        row.modified_at = file.modified_at;
        // Text of white space only is stored as "empty" and counted as failed, with no cache file
        // and no summary.
        if (out.status != ExtractStatus::ready || trim_white_space(out.text).empty()) {
            if (!out.sha256.empty()) row.content_hash = out.sha256;
            row.extract_status = out.status == ExtractStatus::ready ? "empty" : extract_status_text(out.status);
            row.char_count = static_cast<std::int64_t>(out.char_count);
            row.error_code = "extract";
            row.error_message = unread_message(out, file.path);
            ++result_.failed;
            return write;
        }
        // Named by hash and not by path, so equal documents in different folders lead to the same
        // file.
        const std::string cache_path = fmt::format("extracted/{}.txt", out.sha256);
        std::filesystem::path written;
        // The file is written before its row is queued, so a row is not committed as ready ahead
        // of its text. A failed write is recorded for this document and the pass goes on with the
        // next.
        try {
            written = write_cache_file(cache_path, out.text);
        } catch (const std::exception&) {
            row.extract_status = "failed_parse";
            row.error_code = "cache_write";
            row.error_message = "无法写入正文缓存";
            ++result_.failed;
            return write;
        }
        write.cache = CacheFile{cache_path, out.sha256, written_size(written)};
        row.content_hash = out.sha256;
        row.extract_status = "ready";
        row.char_count = static_cast<std::int64_t>(out.char_count);
        row.cache_rel_path = cache_path;
        // An owned copy, because the extracted text is gone by the time the batch is applied.
        write.summary = std::string(take_chars(out.text, summary_chars));
        ++result_.ready;
        return write;
    }

    void flush() {
        // Reset before the empty check, so that the time condition starts over even when there is
        // nothing to write.
        last_flush_ = Clock::now();
        if (pending_.empty()) return;
        // The whole batch is one transaction. If a write throws, neither the commit nor the clear
        // below is reached and the pass ends with that exception; earlier batches stay committed.
        db_.run([this](Connection& c) {
            WriteTransaction transaction = begin_immediate(c);
            for (const PendingWrite& write : pending_) apply(c, write);
            commit_transaction(transaction);
        });
        pending_.clear();
    }

    void apply(Connection& c, const PendingWrite& write) const {
        if (write.touch) touch_cache_entry(c, *write.touch);
        if (write.cache) {
            record_cache_entry(c, "extracted", write.cache->relative_path, write.cache->content_hash,
                               write.cache->size_bytes, std::string("document"), std::nullopt);
        }
        // The row goes in before its summary, which is stored under the same workspace and path.
        if (write.row) upsert_document_entry(c, *write.row);
        if (write.summary) {
            update_document_summary(c, workspace_id_, write.row->path, *write.summary, *write.row->content_hash);
        }
    }

    // A cut walk leaves the rows of folders it did not list to their end.
    void delete_vanished(const WorkspaceWalk& walk) {
        // These views point into known_, which must not change until the deletions are done.
        std::vector<std::string_view> gone;
        for (const KnownRow& row : known_) {
            // Not being met in the walk is not enough; the walk must also rule the path out.
            if (!row.walked && walk_rules_out(walk, row.path)) gone.push_back(row.path);
        }
        // At least 1, since a step of 0 would never end the loop. Five rows with a step of 2 are
        // deleted as 2, 2 and 1, each group in its own transaction.
        const std::size_t step = std::max<std::size_t>(db_.batch_rows, 1);
        for (std::size_t first = 0; first < gone.size(); first += step) {
            db_.run([&](Connection& c) {
                WriteTransaction transaction = begin_immediate(c);
                for (std::size_t i = first; i < std::min(gone.size(), first + step); ++i) {
                    delete_document_entry(c, workspace_id_, gone[i]);
                }
                commit_transaction(transaction);
            });
        }
    }

    const DbSession& db_;
    std::int64_t workspace_id_;
    // Checked once per pass: the guard of every file's cache path walks only below it.
    const CheckedCacheRoot cache_;
    // Built from cache_, so it has to stay declared after it: members are initialised in
    // declaration order.
    CacheEntryListing cache_entries_{cache_};
    std::vector<KnownRow> known_;  // by path
    std::unordered_set<std::string> touched_;
    std::vector<PendingWrite> pending_;
    Clock::time_point last_flush_;
    DocumentIndexResult result_;
};

}  // namespace

DocumentIndexResult index_workspace_documents(const DbSession& db, std::int64_t workspace_id,
                                              const std::string& root) {
    // A named pass, so that load() can refuse the folder before walk_workspace_files touches it.
    IndexPass pass(db, workspace_id);
    pass.load();
    return pass.run(walk_workspace_files(root, workspace_id));
}

// For a caller that has already walked the folder; the refusal check still runs before any file is
// extracted. The temporary pass lives until the result has been returned by value.
DocumentIndexResult index_workspace_documents(const DbSession& db, std::int64_t workspace_id,
                                              const WorkspaceWalk& walk) {
    return IndexPass(db, workspace_id).load().run(walk);
}

}  // namespace qalo
