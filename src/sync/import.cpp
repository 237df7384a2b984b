#include "sync/import.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/background_checkpoints.hpp"
#include "db/capture_triggers.hpp"
#include "db/connection.hpp"
#include "knowledge/deleted_sources.hpp"
#include "storage/paths.hpp"
#include "sync/conflicts.hpp"
#include "sync/fold.hpp"
#include "sync/merge.hpp"
#include "sync/registry.hpp"
#include "sync/set_aside.hpp"
#include "sync/settings.hpp"
#include "sync/state_files.hpp"
#include "sync/sync_error.hpp"
#include "sync/table_facts.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

struct Candidate {
    fs::path path;
    std::string device_id;
    std::string change_id;
    std::uint64_t sequence = 0;
};

std::vector<Candidate> list_candidates(const fs::path& devices, std::string_view own_device) {
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator device_it(devices, ec);
    if (ec) throw SyncError(sync_code::directory_read, os_error_text(ec));
    for (const auto& device : device_it) {
        const std::string device_id = device.path().filename().string();
        // A drive client's copy of a device folder ("<id> (1)", a conflict copy) is no device.
        if (device_id == own_device || !is_valid_sync_id(device_id)) continue;
        const fs::path states = device.path() / "states";
        if (!fs::is_directory(states, ec)) continue;
        fs::directory_iterator state_it(states, ec);
        if (ec) throw SyncError(sync_code::directory_read, os_error_text(ec));
        for (const auto& entry : state_it) {
            const std::string name = entry.path().filename().string();
            if (!is_state_file_name(name)) continue;
            candidates.push_back({entry.path(), device_id, fmt::format("{}:{}", device_id, name),
                                  std::stoull(name.substr(6, 20))});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
    return candidates;
}

std::optional<std::string> applied_change(Connection& connection, std::string_view device, std::uint64_t seq) {
    return sync_db(sync_code::db_read, [&] {
        return connection.query_text("SELECT change_id FROM sync_applied WHERE device_id=?1 AND seq=?2", device,
                                     static_cast<std::int64_t>(seq));
    });
}

struct Waiting {
    Candidate candidate;
    bool applied_elsewhere = false;  // its sequence was applied under another name
};

// The files not applied yet; those set aside before and unchanged since go to `set_aside`.
std::vector<Waiting> waiting_candidates(Connection& connection, const fs::path& devices, std::string_view own_device,
                                        SetAsideMemory& memory, std::vector<SetAsideFile>& set_aside) {
    std::vector<Waiting> waiting;
    std::map<std::string, std::int64_t> newest_applied;
    for (auto& candidate : list_candidates(devices, own_device)) {
        const auto applied = applied_change(connection, candidate.device_id, candidate.sequence);
        if (applied && *applied == candidate.change_id) continue;
        // Each file is the device's whole state: one older than a file applied already (arriving
        // late, or set aside) would only bring back what the newer one settled.
        auto newest = newest_applied.find(candidate.device_id);
        if (newest == newest_applied.end()) {
            newest = newest_applied.emplace(candidate.device_id, sync_db(sync_code::db_read, [&] {
                return connection.query_int("SELECT max(seq) FROM sync_applied WHERE device_id=?1", candidate.device_id)
                    .value_or(0);
            })).first;
        }
        if (static_cast<std::int64_t>(candidate.sequence) < newest->second) continue;
        if (const SetAsideFile* known = memory.unchanged(candidate.path, candidate.change_id)) {
            set_aside.push_back(*known);
            continue;
        }
        waiting.push_back({std::move(candidate), applied.has_value()});
    }
    return waiting;
}

// What registering a record needs of it: its identity, and for a row keyed by its owner
// the owner's reference.
RecordState identity_of(RecordState&& record) {
    if (merged_first(record.table)) return std::move(record);
    RecordState identity;
    identity.table = std::move(record.table);
    identity.key = std::move(record.key);
    identity.uid = std::move(record.uid);
    identity.deleted = record.deleted;
    const SyncTableSpec* spec = find_table_spec(identity.table);
    if (const auto* owner = spec ? spec->owner_key() : nullptr) {
        const auto ref = record.refs.find(std::string(owner->first));
        if (ref != record.refs.end()) identity.refs.insert(*ref);
    }
    return identity;
}

bool no_devices_folder(const fs::path& devices) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(devices, ec)) || ec;
}

// The other files still apply, and the device numbers past the reused sequence at its own next
// export, so the sentence says that instead of asking the user to reconnect.
constexpr std::string_view sequence_conflict =
    "同一设备序号出现不同内容，可能存在设备副本或云盘冲突；该设备下次同步时会改用新的序号";

// What the status shows of a file's failure: a database's own text stays in the log.
std::string readable_reason(const SyncError& error) {
    if (error.code() != sync_code::db_read && error.code() != sync_code::db_write) return error.message();
    log_line("[sync] a peer file could not be merged: " + error.message());
    return "这份文件中的部分记录无法写入本机数据库";
}

// Tombstones this device has published, every peer has taken over, and no open conflict still needs, are collected: the
// row version and the peer rows go, the entity stays marked deleted so its uid and key are never handed out again.
void collect_settled_tombstones(Connection& connection) {
    const auto published = published_versions_mark(connection);
    if (!published) return;
    sync_db(sync_code::db_write, [&] {
        connection.execute_batch(
            "CREATE TEMP TABLE IF NOT EXISTS sync_settled(table_name TEXT NOT NULL,row_key TEXT NOT NULL);"
            "DELETE FROM temp.sync_settled;");
        connection.execute(
            "INSERT INTO temp.sync_settled SELECT v.table_name,v.row_key FROM sync_row_versions v "
            "WHERE v.deleted=1 AND v.rowid<=?1 AND EXISTS(SELECT 1 FROM sync_applied) AND NOT EXISTS(SELECT 1 FROM "
            "sync_conflicts c WHERE c.table_name=v.table_name AND c.row_key=v.row_key AND c.resolved_at IS NULL) AND NOT EXISTS("
            "SELECT 1 FROM (SELECT DISTINCT device_id FROM sync_applied) d WHERE NOT EXISTS("
            "SELECT 1 FROM sync_peer_rows p WHERE p.table_name=v.table_name AND p.row_key=v.row_key "
            "AND p.device_id=d.device_id AND p.deleted=1))",
            *published);
        connection.execute_batch(
            "UPDATE sync_entities SET deleted=1 WHERE (table_name,local_key) IN (SELECT table_name,row_key FROM temp.sync_settled);"
            "DELETE FROM sync_row_versions WHERE (table_name,row_key) IN (SELECT table_name,row_key FROM temp.sync_settled);"
            "DELETE FROM sync_peer_rows WHERE (table_name,row_key) IN (SELECT table_name,row_key FROM temp.sync_settled);"
            "DELETE FROM temp.sync_settled;");
    });
    lower_published_versions_mark(connection);
}

// The write transactions of an import. On its own it lets other writers in at each commit
// point, with capture suppressed only inside its own transactions; inside a caller's
// transaction it never commits.
class ImportBatches {
public:
    ImportBatches(Connection& connection, const SyncEnvironment& env)
        : connection_(connection), env_(env), alone_(!connection.in_transaction()) {}
    bool alone() const { return alone_; }

    void begin() {
        if (alone_) transaction_ = begin_sync_batch(connection_, env_);
        sync_db(sync_code::db_write, [&] {
            // Both reset at each commit: a row may name a parent that comes later in its batch.
            connection_.execute_batch("PRAGMA defer_foreign_keys=ON");
            connection_.execute("UPDATE sync_local_state SET suppress_capture=1 WHERE id=1");
        });
    }
    void commit() {
        sync_db(sync_code::db_write, [&] {
            connection_.execute("UPDATE sync_local_state SET suppress_capture=0 WHERE id=1");
            if (transaction_) transaction_->commit();
        });
        transaction_.reset();
    }
    // A commit point: what is done goes in, and a waiting writer with it.
    void next() {
        if (!alone_) return;
        commit();
        give_way_to_waiting_writers(connection_);
        if (env_.between_batches) env_.between_batches();
        begin();
    }
    // Drops the open batch (a file that failed) and begins the next.
    void drop() {
        transaction_.reset();
        begin();
    }

private:
    Connection& connection_;
    const SyncEnvironment& env_;
    bool alone_;
    std::unique_ptr<WriteTransaction> transaction_;
};

// The file proved whole and of this dataset, with what registering its records takes. A
// material file's name is checked here too, before anything is written.
StateFile verify_peer_file(const fs::path& path, std::string_view dataset_id, std::string_view generation,
                           std::vector<RecordState>& identities) {
    StateFile state = verify_state_file(
        path,
        [&](std::vector<RecordState>&& records) {
            for (auto& record : records) identities.push_back(identity_of(std::move(record)));
        },
        RecordParts::identity);
    if (state.application != sync_application || (state.format_version != 1 && state.format_version != 2) ||
        state.dataset_id != dataset_id || state.generation != generation) {
        throw_sync(sync_code::state_wrong_dataset, "同步状态属于其他数据集或版本");
    }
    for (const RecordState& record : identities) {
        const SyncTableFacts* facts = find_table_facts(record.table);
        if (facts && facts->content_addressed && !record.deleted) {
            check_peer_blob_row(record.row, content_key_of_uid(record.table, record.uid).value_or(record.key));
        }
    }
    return state;
}

struct VerifiedFile {
    Candidate candidate;
    std::string device_id;
    std::uint64_t sequence = 0;
    // What registering the records takes, in file order, and the merged-first records whole.
    std::vector<RecordState> identities;
};

MergeCounts merge_file(const SyncEnvironment& env, PeerMerger& merger, VerifiedFile& file,
                       const CommitPoint& commit_point, SeenPeerFile& seen) {
    MergeCounts total;
    // Rows merged from the file so far: a user's edit of one between batches has seen it.
    RowIdSet merged_rows;
    seen = {file.device_id, file.sequence, &merged_rows};
    struct Unseen {
        SeenPeerFile& seen;
        ~Unseen() { seen = {}; }
    } unseen{seen};
    const auto add = [&](MergeCounts counts) {
        total.applied += counts.applied;
        total.conflicts += counts.conflicts;
    };
    const auto merged = [&](const RecordState& record, const std::string& key) {
        merged_rows.insert(sync_row_id(record.table, key));
    };
    auto& identities = file.identities;
    // Owners first, so a row keyed by its owner finds it; each record keeps its key for the merge.
    std::vector<std::string> keys(identities.size());
    BatchClock batch(env);
    const auto counted = [&] {
        if (commit_point && batch.due()) {
            merger.flush_ready();
            merger.hold_keys();
            commit_point();
        }
    };
    for (const bool owners : {false, true}) {
        for (std::size_t i = 0; i < identities.size(); ++i) {
            const RecordState& record = identities[i];
            const SyncTableSpec* spec = find_table_spec(record.table);
            if ((spec && spec->owner_key()) != owners) continue;
            keys[i] = merger.register_peer_entity(record);
            counted();
        }
    }
    merger.begin_file(file.device_id);
    for (std::size_t i = 0; i < identities.size(); ++i) {
        if (!merged_first(identities[i].table)) continue;
        add(merger.merge_registered_record(identities[i], file.device_id, keys[i]));
        merged(identities[i], keys[i]);
        counted();
    }
    identities = {};
    std::size_t next = 0;
    verify_state_file(file.candidate.path, [&](std::vector<RecordState>&& records) {
        for (const auto& record : records) {
            if (next >= keys.size()) throw_sync(sync_code::state_integrity, sync_text::chunk_integrity);
            const std::string& key = keys[next++];
            if (merged_first(record.table)) continue;
            add(merger.merge_registered_record(record, file.device_id, key));
            merged(record, key);
            counted();
        }
    }, RecordParts::stamps_as_text);
    merger.finish_file();
    return total;
}

// Reading and checking the files happens before the write lock is taken. Of each record only
// what its registration needs is kept (the merged-first records whole); under the lock the
// records are read again chunk by chunk (the digests make sure they are the same), so no file
// is held whole. A file that fails any check (still arriving, damaged, of another dataset, a
// sequence its device used before) is set aside alone: the other files still apply.
std::vector<VerifiedFile> verify_candidates(Connection& connection, const fs::path& devices, std::string_view device_id,
                                            std::string_view dataset_id, std::string_view generation,
                                            SetAsideMemory& memory, SyncRunSummary& summary) {
    std::vector<VerifiedFile> files;
    std::set<std::pair<std::string, std::uint64_t>> taken;  // (device, sequence) of this run's files
    for (auto& [candidate, applied] : waiting_candidates(connection, devices, device_id, memory, summary.set_aside)) {
        std::vector<RecordState> identities;
        try {
            const StateFile state = verify_peer_file(candidate.path, dataset_id, generation, identities);
            if (applied || !taken.emplace(state.device_id, state.sequence).second) {
                throw_sync(sync_code::device_sequence_conflict, sequence_conflict);
            }
            files.push_back({std::move(candidate), state.device_id, state.sequence, std::move(identities)});
        } catch (const SyncError& error) {
            SetAsideFile aside{candidate.device_id, candidate.path.filename().string(), error.message()};
            memory.note(candidate.path, candidate.change_id, aside, false);
            summary.set_aside.push_back(std::move(aside));
        }
    }
    return files;
}

// Merges the verified files one by one. One file's refusal (a crafted row) costs that file
// only: inside a caller's transaction all of it, alone the batch it failed in (batches before
// it stay, each record merged whole, and the file is taken again by a later run).
struct FileMerges {
    Connection& connection;
    const SyncEnvironment& env;
    std::string_view device_id;
    std::int64_t fold_seq;
    ImportBatches& batches;
    PeerMerger& merger;
    std::size_t incoming;
    const CommitPoint& commit_point;
    SeenPeerFile& seen_file;
    SetAsideMemory& memory;

    // The file's counts once applied; none when it was set aside.
    std::optional<MergeCounts> apply(VerifiedFile& file, SyncRunSummary& summary) {
        if (!batches.alone()) {
            sync_db(sync_code::db_write, [&] { connection.execute_batch("SAVEPOINT sync_peer_file"); });
        }
        try {
            return merge_and_note(file);
        } catch (const SyncError& error) {
            if (batches.alone()) {
                batches.drop();
            } else {
                sync_db(sync_code::db_write, [&] {
                    connection.execute_batch("ROLLBACK TO sync_peer_file; RELEASE sync_peer_file");
                });
            }
            merger.forget(incoming);
            SetAsideFile aside{file.device_id, file.candidate.path.filename().string(), readable_reason(error)};
            memory.note(file.candidate.path, file.candidate.change_id, aside, true);
            summary.set_aside.push_back(std::move(aside));
            return std::nullopt;
        }
    }

    MergeCounts merge_and_note(VerifiedFile& file) {
        if (batches.alone()) fold_into_row_versions(connection, env, device_id, fold_seq, {}, true);
        // Rows merged go in with capture off; with the file's batch, if it is dropped.
        forget_full_fold(connection);
        const MergeCounts counts =
            merge_file(env, merger, file, batches.alone() ? commit_point : CommitPoint{}, seen_file);
        sync_db(sync_code::db_write, [&] {
            connection.execute(
                "INSERT INTO sync_applied(change_id,device_id,seq,applied_at) "
                "VALUES(?1,?2,?3,strftime('%s','now'))",
                file.candidate.change_id, file.device_id, static_cast<std::int64_t>(file.sequence));
            if (!batches.alone()) connection.execute_batch("RELEASE sync_peer_file");
        });
        return counts;
    }
};

// A file set aside that a newer one of its device has just replaced is no longer named.
void forget_replaced_files(SyncRunSummary& summary, const std::map<std::string, std::uint64_t>& applied_now,
                           SetAsideMemory& memory) {
    std::erase_if(summary.set_aside, [&](const SetAsideFile& aside) {
        const auto newest = applied_now.find(aside.device_id);
        if (newest == applied_now.end() || std::stoull(aside.file.substr(6, 20)) >= newest->second) return false;
        memory.forget(aside.device_id + ":" + aside.file);
        return true;
    });
}

// What the merged deletions leave to settle: knowledge sources, conflicts and tombstones.
void settle_merged_deletions(Connection& connection, std::int64_t* counter_after) {
    std::vector<std::string> sources;
    sync_db(sync_code::db_read, [&] {
        Statement statement = connection.query("SELECT table_name,row_key FROM sync_row_versions WHERE deleted=1");
        while (statement.step()) {
            const SyncTableFacts* facts = find_table_facts(statement.get_text_view(0));
            if (facts && !facts->source_kind.empty()) {
                sources.push_back(fmt::format("{}:{}", facts->source_kind, statement.get_text(1)));
            }
        }
    });
    sync_db(sync_code::db_write, [&] {
        mark_knowledge_sources_deleted(connection, sources);
        settle_conflicts_of_deleted_rows(connection);
        collect_settled_tombstones(connection);
        if (counter_after) *counter_after = current_next_seq(connection);
    });
}

}  // namespace

std::string set_aside_text(const SyncRunSummary& summary) {
    std::string text;
    for (const auto& file : summary.set_aside) {
        if (!text.empty()) text += "；";
        text += fmt::format("设备 {} 的同步文件 {} 未能应用，已暂时搁置，其他设备的修改已照常接收：{}", file.device_id,
                            file.file, file.reason);
    }
    if (!summary.skipped_blobs.empty()) {
        if (!text.empty()) text += "；";
        text += "资料文件名称无效，这些资料未同步：";
        for (std::size_t i = 0; i < summary.skipped_blobs.size(); ++i) {
            text += (i == 0 ? "" : "、") + summary.skipped_blobs[i];
        }
    }
    if (!summary.own_file_notice.empty()) text += (text.empty() ? "" : "；") + summary.own_file_notice;
    return text;
}

SyncRunSummary import_peer_states(Connection& connection, const SyncEnvironment& env, const fs::path& sync_root,
                                  std::string_view device_id, std::string_view dataset_id,
                                  std::string_view generation, std::int64_t* counter_after) {
    SyncRunSummary summary;
    const fs::path devices = sync_root / "generations" / std::string(generation) / "devices";
    if (no_devices_folder(devices)) return summary;
    SetAsideMemory memory(connection);
    std::vector<VerifiedFile> files =
        verify_candidates(connection, devices, device_id, dataset_id, generation, memory, summary);

    env.reach("import:verified");
    const BackgroundCheckpoints checkpoints(connection);
    // The batches reach the disk once, at the end: one a crash takes back is merged again
    // by a later run, its file not yet applied.
    RelaxedSync relaxed(connection);
    ImportBatches batches(connection, env);
    batches.begin();
    number_past_own_states(connection, states_folder(sync_root, generation, device_id));
    const std::int64_t fold_seq = take_next_seq(connection);
    // Edits made between batches are journaled (capture is off only inside the import's own
    // transactions) and folded before the next batch merges anything over them.
    SeenPeerFile seen_file;
    const CommitPoint commit_point = [&] {
        batches.next();
        env.reach("import:batch");
        fold_into_row_versions(connection, env, device_id, fold_seq, {}, true, {}, &seen_file);
    };
    CommitPoint fold_point;
    if (batches.alone()) fold_point = [&] { batches.next(); };
    fold_into_row_versions(connection, env, device_id, fold_seq, fold_point, journal_fold_suffices(connection, env));

    std::map<std::string, std::uint64_t> applied_now;  // device: the newest sequence applied by this run
    {
        PeerMerger merger(connection, env);
        std::size_t incoming = 0;
        for (const auto& file : files) incoming += file.identities.size();
        merger.load_entities(incoming);
        FileMerges merges{connection, env, device_id, fold_seq, batches, merger, incoming, commit_point, seen_file, memory};
        for (auto& file : files) {
            const std::optional<MergeCounts> counts = merges.apply(file, summary);
            if (!counts) continue;
            summary.applied += counts->applied;
            summary.conflicts += counts->conflicts;
            auto& newest = applied_now[file.device_id];
            newest = std::max(newest, file.sequence);
        }
    }
    forget_replaced_files(summary, applied_now, memory);
    env.reach("import:merged");
    // The merge's indexes and records were freed on this thread and the readers': the memory
    // goes back before the next pass (an export, as a run goes on) makes its own.
    release_free_memory();
    settle_merged_deletions(connection, counter_after);
    memory.save();
    batches.commit();
    sync_db(sync_code::db_write, [&] { relaxed.make_durable(); });
    return summary;
}

bool peer_states_waiting(Connection& connection, const fs::path& sync_root, std::string_view device_id,
                         std::string_view generation, std::vector<SetAsideFile>* still_set_aside) {
    const fs::path devices = sync_root / "generations" / std::string(generation) / "devices";
    if (no_devices_folder(devices)) return false;
    SetAsideMemory memory(connection);
    std::vector<SetAsideFile> set_aside;
    const bool waiting = !waiting_candidates(connection, devices, device_id, memory, set_aside).empty();
    if (still_set_aside) *still_set_aside = std::move(set_aside);
    return waiting;
}

}  // namespace qalo
