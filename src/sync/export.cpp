#include "sync/export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "db/background_checkpoints.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "sync/conflicts.hpp"
#include "sync/fold.hpp"
#include "sync/record_spool.hpp"
#include "sync/registry.hpp"
#include "sync/state_files.hpp"
#include "sync/state_io.hpp"
#include "sync/sync_error.hpp"
#include "sync/table_facts.hpp"
#include "util/hash.hpp"
#include "util/helper_queue.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

// A chunk is named by its bytes, so a file of the name and size holds them; one of another
// size is a partial copy (a cloud drive's) and is written again.
bool chunk_present(const fs::path& chunks_folder, std::string_view name, std::uint64_t size) {
    struct stat info {};
    return ::lstat((chunks_folder / (std::string(name) + ".json")).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) == size;
}
// Only this program's own temporary names: another drive client's partial downloads in the
// folder are its own to finish or remove.
bool is_temporary_name(std::string_view name) {
    if (name.ends_with(".set-aside")) return name.starts_with(".");
    if (!name.starts_with(".") || !name.ends_with(".tmp")) return false;
    return name.starts_with(".state-") || (name.size() == 69 && name.find('.', 1) == 65);
}

// What a killed export left in this device's folder: temporary files, and chunks no state
// file lists. Runs before this pass writes anything there, so everything found is older.
void sweep_own_debris(const fs::path& states) {
    std::error_code ec;
    const fs::path chunks = states / "chunks";
    std::vector<fs::path> temporary;
    std::set<std::string> chunk_names;
    for (const fs::path& folder : {states, chunks}) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (is_temporary_name(name)) {
                temporary.push_back(it->path());
            } else if (folder == chunks && name.size() == 69 && name.ends_with(".json")) {
                chunk_names.insert(name.substr(0, 64));
            }
        }
        ec.clear();
    }
    for (const auto& file : temporary) fs::remove(file, ec);
    if (chunk_names.empty()) return;
    for (const auto& file : list_state_files(states)) {
        const auto listed = listed_chunks(file);
        if (!listed) return;  // a file that does not read may list any of them
        for (const auto& chunk : *listed) chunk_names.erase(chunk);
        if (chunk_names.empty()) return;
    }
    for (const auto& chunk : chunk_names) fs::remove(chunks / (chunk + ".json"), ec);
}

// Size, inode, modification and change time of the file and of each chunk in turn; none when
// one is missing or not a regular file. The change time moves with every write, even one that
// puts the modification time back.
std::optional<std::string> fingerprint_of(const fs::path& file, const std::vector<std::string>& chunks) {
    std::string out;
    const auto add = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
        out += fmt::format("{}:{}:{}.{}:{}.{};", info.st_size, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                           info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
        return true;
    };
    if (!add(file)) return std::nullopt;
    for (const auto& chunk : chunks) {
        if (!add(file.parent_path() / "chunks" / (chunk + ".json"))) return std::nullopt;
    }
    return out;
}

std::int64_t schema_version(Connection& connection) {
    return sync_db(sync_code::db_read, [&] { return connection.query_int("PRAGMA schema_version").value_or(0); });
}

constexpr std::string_view export_mark_setting = "sync_export_mark";
constexpr std::string_view state_too_large_text = "本次数据超过 128 MiB 安全处理范围；本机记录已保留，未截断上传";

// What the chunks of a state are named; the chunk rules depend only on the records' lengths
// and order.
struct ChunkPlan {
    std::vector<std::string> names;
    bool too_large = false;  // a record no chunk may hold: the names stop before it
};

// Builds each folded row's record and writes it to the spool on a helper thread, while the
// fold goes on versioning rows; rows are handed over a batch at a time.
class SpoolWriter {
public:
    explicit SpoolWriter(RecordSpool& spool)
        : spool_(spool), queue_(4, [this](std::vector<FoldedRow>& rows) { write(rows); }) {}

    void add(FoldedRow&& row) {
        batch_.push_back(std::move(row));
        if (batch_.size() >= batch_rows) hand_over();
    }
    std::exception_ptr finish() {
        hand_over();
        return queue_.finish();
    }

private:
    static constexpr std::size_t batch_rows = 256;

    void write(std::vector<FoldedRow>& rows) {
        for (FoldedRow& row : rows) {
            if (row.unreadable_refs) std::rethrow_exception(row.unreadable_refs);
            spool_.know_uid(row.spec->table, row.key, row.uid);
            spool_.add_head(*row.spec, row.key,
                            record_head(row.spec->table, row.key, row.uid, row.row_text, false, row.fields_text),
                            std::move(row.refs));
        }
        // Their texts were made on the fold's helpers: freed here, the fold's own thread, which
        // runs the statements, stays out of the allocator.
        rows = {};
    }
    void hand_over() {
        if (batch_.empty()) return;
        queue_.add(std::move(batch_));
        batch_ = {};
    }

    RecordSpool& spool_;
    std::vector<FoldedRow> batch_;
    HelperQueue<std::vector<FoldedRow>> queue_;
};

// A state's chunks, hashed, written (as unnamed files where the file system allows, so a drive
// client never sees one half made) and made durable on a helper thread while the next is read
// from the spool; a few at a time, so one journal commit of the file system serves the fsyncs
// of several. None takes its name before publish(), and what is not published is removed.
class ChunkWriter {
public:
    explicit ChunkWriter(const fs::path& folder)
        : folder_(folder),
          queue_(4, [this](Chunk& chunk) { write(chunk.name, chunk.bytes); }),
          hasher_(2, [this](Chunk& chunk) {
              names_.push_back(sha256_hex(chunk.bytes));
              queue_.add({names_.back(), std::move(chunk.bytes)});
          }) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter() {
        hasher_.finish();
        queue_.finish();
        written_.clear();  // what was not published goes
    }

    // Hashed on one helper, written by another, while the caller reads the next.
    void add(std::string&& bytes) { hasher_.add({{}, std::move(bytes)}); }
    // The names of the chunks added, in their order, once each is written.
    std::vector<std::string> finish() {
        if (const auto failure = hasher_.finish()) std::rethrow_exception(failure);
        if (const auto failure = queue_.finish()) std::rethrow_exception(failure);
        return std::move(names_);
    }
    void publish() {
        for (TempFile& file : written_) complete_file(file, sync_code::state_write);
        written_.clear();
    }

private:
    struct Chunk {
        std::string name, bytes;
    };
    void write(const std::string& name, const std::string& bytes) {
        if (chunk_present(folder_, name, bytes.size())) return;
        // Named by its bytes, the temporary file needs nothing of the caller's on this thread.
        TempFile& file =
            written_.emplace_back(write_temp_file(folder_, fmt::format(".{}.tmp", name), folder_ / (name + ".json"), bytes));
        start_writeback(file);
        // The chunks of a group went back to disk meanwhile: their fsyncs share a journal commit.
        if (written_.size() - durable_ == group) {
            for (; durable_ < written_.size(); ++durable_) make_durable(written_[durable_]);
        }
    }
    static constexpr std::size_t group = 8;

    const fs::path folder_;
    std::vector<std::string> names_;
    std::vector<TempFile> written_;
    std::size_t durable_ = 0;  // the written files before it are on disk
    HelperQueue<Chunk> queue_;
    HelperQueue<Chunk> hasher_;  // feeds queue_, so it goes first
};

// Reads the spool once, cutting it into chunks by the records' lengths, and hands each chunk
// to the writer.
ChunkPlan plan_chunks(RecordSpool& spool, std::uint64_t fill, ChunkWriter& writer) {
    ChunkPlan plan;
    spool.rewind();
    std::uint64_t running = 2;
    std::string bytes;  // the open chunk, empty between chunks
    const auto close = [&] {
        bytes += ']';
        writer.add(std::move(bytes));
        bytes = {};
    };
    for (std::size_t i = 0; i < spool.size(); ++i) {
        const std::uint64_t length = spool.length(i);
        if (length > record_limit) {
            plan.names = writer.finish();
            plan.too_large = true;
            return plan;
        }
        if (running + length + 1 > fill + 1 && !bytes.empty()) {
            close();
            running = 2;
        }
        if (bytes.empty()) {
            bytes.reserve(static_cast<std::size_t>(std::max(fill, length) + 2));
            bytes += '[';
        } else {
            bytes += ',';
        }
        spool.append_next(bytes);
        running += length + 1;
    }
    if (!bytes.empty()) close();
    plan.names = writer.finish();
    return plan;
}

// The fold under the write lock: the numbers it took, and whether the marked state still holds.
struct FoldResult {
    std::int64_t schema = 0;
    std::int64_t sequence = 0;
    std::int64_t counter_after = 0;
    bool settled = false;
    bool reused_sequence = false;  // the newest sequence was published twice: a fresh state goes past it
    std::int64_t folded_rows = 0;
    std::exception_ptr unwritable;
};

// The state about to be compared or published: inline texts, or chunks written but not yet named.
struct PlannedState {
    StateFile state;
    std::uint64_t inline_size = 0;
    bool chunked = false;
    std::vector<std::string> texts;
    ChunkPlan plan;
    std::unique_ptr<ChunkWriter> chunk_writer;
};

// The newest own file, found to hold the state just folded.
struct UnchangedFile {
    fs::path file;
    std::vector<std::string> chunks;
};

// One export: mark check, fold, record texts, plan, comparison with the newest file, publication.
class StateExport {
public:
    StateExport(Connection& connection, const SyncEnvironment& env, const fs::path& sync_root,
                std::string_view device_id, std::string_view dataset_id, std::string_view generation,
                ExportMark* mark, std::string* own_file_notice)
        : connection_(connection), env_(env), sync_root_(sync_root),
          states_(states_folder(sync_root, generation, device_id)), device_id_(device_id), dataset_id_(dataset_id),
          generation_(generation), mark_(mark), own_file_notice_(own_file_notice) {}

    fs::path run();

private:
    bool marked_file_unchanged() const;
    FoldResult fold_under_write_lock(bool marked_file, RelaxedSync& relaxed, RecordSpool& spool);
    void fold_rows(FoldResult& folded, std::unique_ptr<WriteTransaction>& transaction, RecordSpool& spool);
    std::unique_ptr<WriteTransaction> begin_write() const;
    void spool_record_texts(RecordSpool& spool, std::int64_t folded_rows);
    void plan_state(RecordSpool& spool, std::int64_t sequence, PlannedState& planned);
    std::optional<UnchangedFile> unchanged_newest(RecordSpool& spool, const PlannedState& planned,
                                                  bool reused_sequence);
    fs::path publish_state(PlannedState& planned, std::int64_t sequence);
    void settle(const fs::path& file, const std::vector<std::string>& chunks, std::int64_t next_seq);
    void note_own_state(std::uint64_t sequence, std::string_view hash);
    void prune() { prune_state_files(states_, device_id_, dataset_id_, generation_); }

    Connection& connection_;
    const SyncEnvironment& env_;
    const fs::path& sync_root_;
    const fs::path states_;
    const std::string_view device_id_, dataset_id_, generation_;
    ExportMark* const mark_;
    std::string* const own_file_notice_;
    std::int64_t schema_ = 0;
};

fs::path StateExport::run() {
    // A link on the way would carry every write, rename and set-aside below out of the folder.
    check_path(states_ / "chunks");
    const bool marked_file = marked_file_unchanged();
    // A state proved settled is the one published, which fitted.
    const bool settled_before = marked_file && mark_->settled_for(device_id_, dataset_id_, generation_,
                                                                  current_next_seq(connection_));
    // The records travel as their bytes from the start, into a temporary file: a state is
    // held once, as text on disk, and never as trees of every row at the same time.
    const BackgroundCheckpoints checkpoints(connection_);
    // The fold's batches reach the disk once, at its end, before the state file names its sequence.
    RelaxedSync relaxed(connection_);
    RecordSpool spool;
    if (!settled_before) refuse_state_beyond_limit(connection_, env_, device_id_);
    const FoldResult folded = fold_under_write_lock(marked_file, relaxed, spool);
    schema_ = folded.schema;
    // A record that cannot be written fails the export once its fold is kept.
    if (folded.unwritable) std::rethrow_exception(folded.unwritable);
    env_.reach("export:folded");
    if (folded.settled) {
        prune();
        mark_->next_seq = folded.counter_after;
        return mark_->file;
    }
    sweep_own_debris(states_);
    spool_record_texts(spool, folded.folded_rows);
    if (mark_) mark_->next_seq = 0;
    // The state about to be proved or written is the versions as folded: while nothing takes a
    // number after the fold's, the next run has nothing to fold or compare, whether this fold
    // changed something or not.
    const std::int64_t settled_seq = folded.counter_after;
    PlannedState planned;
    plan_state(spool, folded.sequence, planned);
    if (const auto unchanged = unchanged_newest(spool, planned, folded.reused_sequence)) {
        const std::string name = unchanged->file.filename().string();
        note_own_state(std::stoull(name.substr(6, 20)), name.substr(27, 64));  // it holds this database's state
        note_published_versions(connection_);
        prune();
        settle(unchanged->file, unchanged->chunks, settled_seq);
        return unchanged->file;
    }
    const fs::path target = publish_state(planned, folded.sequence);
    settle(target, planned.state.chunks, settled_seq);
    return target;
}

// The newest file, unchanged since the mark proved it; any doubt takes the full way.
bool StateExport::marked_file_unchanged() const {
    if (!mark_ || mark_->next_seq == 0) return false;
    try {
        const auto files = list_state_files(states_);
        return !files.empty() && files.back() == mark_->file &&
               fingerprint_of(files.back(), mark_->chunks) == mark_->fingerprint;
    } catch (const SyncError&) {
        return false;
    }
}

std::unique_ptr<WriteTransaction> StateExport::begin_write() const {
    return begin_sync_batch(connection_, env_);
}

FoldResult StateExport::fold_under_write_lock(bool marked_file, RelaxedSync& relaxed, RecordSpool& spool) {
    FoldResult folded;
    auto transaction = begin_write();
    // Checked under the write lock, so no edit comes between the check and the number.
    folded.schema = schema_version(connection_);
    folded.reused_sequence = number_past_own_states(connection_, states_);
    folded.settled = !folded.reused_sequence && marked_file && mark_->schema_version == folded.schema &&
                     mark_->settled_for(device_id_, dataset_id_, generation_, current_next_seq(connection_));
    folded.sequence = take_next_seq(connection_);
    folded.counter_after = current_next_seq(connection_);
    if (!folded.settled) fold_rows(folded, transaction, spool);
    // Rows deleted here leave no value to choose in their field conflicts.
    if (!folded.settled) settle_conflicts_of_deleted_rows(connection_);
    sync_db(sync_code::db_write, [&] {
        transaction->commit();
        relaxed.make_durable();
    });
    return folded;
}

// The fold lets waiting writers in between its batches. Each live row's record is written as
// the fold versions it; its references wait until every row has its uid.
void StateExport::fold_rows(FoldResult& folded, std::unique_ptr<WriteTransaction>& transaction,
                            RecordSpool& spool) {
    SpoolWriter writer(spool);
    const FoldedRowSink spool_row = [&](FoldedRow&& row) {
        ++folded.folded_rows;
        writer.add(std::move(row));
    };
    fold_into_row_versions(
        connection_, env_, device_id_, folded.sequence,
        [&] {
            sync_db(sync_code::db_write, [&] { transaction->commit(); });
            give_way_to_waiting_writers(connection_);
            transaction = begin_write();
        },
        false, spool_row);
    folded.unwritable = writer.finish();
}

// Only the sync writers change versions, and none runs beside this one: the record texts are
// read from one snapshot without the write lock.
void StateExport::spool_record_texts(RecordSpool& spool, std::int64_t folded_rows) {
    auto snapshot = sync_db(sync_code::db_read, [&] { return std::make_unique<ReadSnapshot>(connection_); });
    // The fold wrote every live version; the tombstones are read. Any other live version
    // (none is expected) sends the export the long way, every record read.
    const std::int64_t live = sync_db(sync_code::db_read, [&] {
        return connection_
            .query_int("SELECT (SELECT count(*) FROM sync_row_versions)-(SELECT count(*) FROM sync_row_versions "
                       "WHERE deleted=1)")
            .value_or(-1);
    });
    const bool all_folded = live == folded_rows;
    if (!all_folded) spool.clear();
    for_each_record_text(connection_, env_, all_folded,
                         [&](std::string_view table, std::string_view key, std::string&& record) {
                             spool.add(table, key, record);
                         });
    spool.finish([&](std::string_view table, std::string_view key) { return find_entity_uid(connection_, table, key); });
    sync_db(sync_code::db_read, [&] { snapshot->end(); });
}

// An inline state is small enough to hold; a chunked one is planned from the file.
void StateExport::plan_state(RecordSpool& spool, std::int64_t sequence, PlannedState& planned) {
    StateFile& state = planned.state;
    state.dataset_id = std::string(dataset_id_);
    state.generation = std::string(generation_);
    state.device_id = std::string(device_id_);
    state.sequence = static_cast<std::uint64_t>(sequence);
    state.created_at_ms = env_.now_ms();
    planned.inline_size = state_file_bytes(state).size() + spool.joined_size();
    planned.chunked = planned.inline_size > env_.chunk_above;
    spool.rewind();
    if (!planned.chunked) {
        planned.texts.reserve(spool.size());
        for (std::size_t i = 0; i < spool.size(); ++i) planned.texts.push_back(spool.next());
    } else if (planned.inline_size <= env_.state_limit) {
        create_below_sync_root(sync_root_, states_ / "chunks");
        planned.chunk_writer = std::make_unique<ChunkWriter>(states_ / "chunks");
        planned.plan = plan_chunks(spool, env_.chunk_fill, *planned.chunk_writer);
    }
}

// Compares the records of the newest own file with the spooled ones, one by one as they are read.
class RecordComparison {
public:
    RecordComparison(RecordSpool& spool, const PlannedState& planned, bool by_chunks)
        : spool_(spool), planned_(planned), by_chunks_(by_chunks) {
        if (!by_chunks) spool.rewind();
    }
    void operator()(std::vector<RecordState>&& records) {
        if (by_chunks_) {
            same_ = false;  // a chunk this export does not have
            return;
        }
        for (const auto& record : records) {
            if (!same_ || count_ >= spool_.size()) {
                same_ = false;
                break;
            }
            const std::string ours_text = planned_.chunked ? spool_.next() : std::string();
            same_ = record_bytes(record) == (planned_.chunked ? ours_text : planned_.texts[count_]);
            ++count_;
        }
    }
    bool same_records(const StateFile& newest) const {
        return by_chunks_ ? same_ && newest.chunks == planned_.plan.names : same_ && count_ == spool_.size();
    }

private:
    RecordSpool& spool_;
    const PlannedState& planned_;
    const bool by_chunks_;
    std::size_t count_ = 0;
    bool same_ = true;
};

std::optional<UnchangedFile> StateExport::unchanged_newest(RecordSpool& spool, const PlannedState& planned,
                                                           bool reused_sequence) {
    std::error_code ec;
    if (!fs::is_directory(states_, ec)) return std::nullopt;
    const auto files = list_state_files(states_);
    if (files.empty()) return std::nullopt;
    // Chunks this export made the same bytes of need no second reading.
    const std::set<std::string> ours(planned.plan.names.begin(), planned.plan.names.end());
    const bool by_chunks = planned.chunked && !planned.plan.too_large && !planned.plan.names.empty();
    RecordComparison comparison(spool, planned, by_chunks);
    StateFile newest;
    try {
        // Compared by names, a chunk of another name only has to read: its records go unused.
        newest = verify_state_file(files.back(), by_chunks ? ours : std::set<std::string>{},
                                   std::ref(comparison), by_chunks ? RecordParts::identity : RecordParts::whole);
    } catch (const SyncError&) {
        // Damaged after it was published (a cloud drive's partial copy): it goes, and this
        // export publishes the state afresh instead of failing on it for ever.
        std::error_code removed;
        fs::remove(files.back(), removed);
        if (own_file_notice_) {
            *own_file_notice_ = fmt::format("本机已发布的同步文件 {} 已损坏或不完整，已移除并重新发布本机数据",
                                            files.back().filename().string());
        }
        return std::nullopt;
    }
    const bool unchanged = !reused_sequence && newest.dataset_id == dataset_id_ && newest.generation == generation_ &&
                           newest.device_id == device_id_ && comparison.same_records(newest);
    if (!unchanged) return std::nullopt;
    return UnchangedFile{files.back(), newest.chunks};
}

fs::path StateExport::publish_state(PlannedState& planned, std::int64_t sequence) {
    StateFile& state = planned.state;
    std::string bytes;
    if (!planned.chunked) {
        bytes = state_file_bytes(state, planned.texts);
        planned.texts = {};
    } else {
        if (planned.inline_size > env_.state_limit) {
            throw_sync(sync_code::state_too_large, state_too_large_text);
        }
        // The chunks before a record too large would serve no state: they are not published.
        if (planned.plan.too_large) throw_sync(sync_code::record_too_large, "单条记录超过 8 MiB，未截断内容，请拆分该记录");
        env_.reach("export:chunks");
        planned.chunk_writer->publish();
        state.chunks = planned.plan.names;
        bytes = state_file_bytes(state);
    }
    const std::string hash = sha256_hex(bytes);
    create_below_sync_root(sync_root_, states_);  // checks the root is still there, just before publishing
    const fs::path target = states_ / state_file_name(state.sequence, hash);
    // Noted before it is named: a file of this device's name that the database does not know
    // was written by a copy of the data folder.
    note_own_state(static_cast<std::uint64_t>(sequence), hash);
    publish(states_, fmt::format(".state-{}.tmp", env_.new_uuid()), target, bytes, sync_code::state_publish);
    env_.reach("export:published");
    note_published_versions(connection_);
    prune();
    return target;
}

void StateExport::note_own_state(std::uint64_t sequence, std::string_view hash) {
    sync_db(sync_code::db_write, [&] {
        connection_.execute(
            "INSERT OR IGNORE INTO sync_checkpoints(id,dataset_id,generation,created_by,sequence,state_hash,created_at) "
            "VALUES(?1,?2,?3,?4,?5,?6,strftime('%s','now'))",
            fmt::format("{}:{}:{}", device_id_, sequence, hash), dataset_id_, generation_, device_id_,
            static_cast<std::int64_t>(sequence), hash);
    });
}

void StateExport::settle(const fs::path& file, const std::vector<std::string>& chunks, std::int64_t next_seq) {
    if (!mark_) return;
    *mark_ = ExportMark{std::string(device_id_), std::string(dataset_id_), std::string(generation_), file, chunks};
    const auto fingerprint = fingerprint_of(file, chunks);
    if (!fingerprint) return;
    mark_->fingerprint = *fingerprint;
    mark_->schema_version = schema_;
    mark_->next_seq = next_seq;
}
}  // namespace

bool ExportMark::settled_for(std::string_view device, std::string_view dataset, std::string_view generation_id,
                             std::int64_t counter) const {
    return next_seq != 0 && counter == next_seq && device_id == device && dataset_id == dataset &&
           generation == generation_id;
}

ExportMark load_export_mark(Connection& connection) {
    ExportMark mark;
    try {
        const auto text = get_app_setting(connection, export_mark_setting);
        if (!text) return mark;
        const Json stored = parse_outside_json(*text);
        mark.device_id = stored.at("device_id").get<std::string>();
        mark.dataset_id = stored.at("dataset_id").get<std::string>();
        mark.generation = stored.at("generation").get<std::string>();
        mark.file = stored.at("file").get<std::string>();
        mark.chunks = stored.at("chunks").get<std::vector<std::string>>();
        mark.fingerprint = stored.at("fingerprint").get<std::string>();
        mark.schema_version = stored.at("schema_version").get<std::int64_t>();
        mark.next_seq = stored.at("next_seq").get<std::int64_t>();
    } catch (const std::exception&) {
        return ExportMark{};
    }
    return mark;
}

void save_export_mark(Connection& connection, const ExportMark& mark) {
    const Json stored{{"device_id", mark.device_id},     {"dataset_id", mark.dataset_id},
                      {"generation", mark.generation},   {"file", mark.file.string()},
                      {"chunks", mark.chunks},           {"fingerprint", mark.fingerprint},
                      {"schema_version", mark.schema_version}, {"next_seq", mark.next_seq}};
    sync_db(sync_code::db_write, [&] { set_app_setting(connection, export_mark_setting, stored.dump()); });
}

namespace {

// What one table's records take in a state, as the export would write them: each live row's
// values and key as the writer spells them, a stamp of the present form for each of its fields
// (and one more), a uid for each reference, the record's own punctuation, and a record of every
// stamp for each tombstone. Only a value's escapes are not counted. The near form (`near`) takes
// the stored texts of the versions no edit has touched since instead: their stamps may be older
// and shorter than the present form.
class TableBytes {
public:
    static constexpr std::uint64_t record_slack = 16;

    TableBytes(Connection& connection, const SyncTableSpec& spec, std::uint64_t stamp_bytes)
        : connection_(connection), spec_(spec), table_(quote_identifier(spec.table)) {
        Statement info = connection.query(fmt::format("PRAGMA table_info({})", table_));
        std::uint64_t members = 0;
        std::vector<std::string> id_columns;
        stamps_ = stamp_bytes + 16;  // a tombstone's "__deleted" besides
        values_ = fmt::format("length(CAST({} AS BLOB))", quote_identifier(spec.key_column));
        while (info.step()) {
            const std::string column = info.get_text(1);
            if (spec.is_local_column(column)) continue;
            if (column.ends_with("_id") && column != spec.key_column) id_columns.push_back(column);
            // A text in quotes, a number as it is, null as "null".
            values_ += fmt::format("+coalesce(length(CAST({0} AS BLOB))+2*(typeof({0})='text'),4)", quote_identifier(column));
            members += column.size() + 4;  // "name":, in the row
            stamps_ += column.size() + 4 + stamp_bytes;
            ++columns_;
        }
        // Every "…_id" column may name another row (its foreign keys, and the ids a kind column
        // beside it qualifies): each travels as the uid of that row.
        refs_ = "0";
        for (const std::string& column : id_columns) {
            refs_ += fmt::format("+({} IS NOT NULL)*{}", quote_identifier(column), column.size() + 6 + 36);
        }
        // A record's own punctuation, and room for a table's pseudo column.
        record_ = record_bytes(spec.table, "", std::string(uid_bytes(spec.table), 'u'), "{}", false, "{}", {}).size() + 1 +
                  record_slack;
        fresh_row_ = record_ + members + stamps_;
    }

    std::uint64_t bound() {
        if (columns_ == 0) return 0;
        const auto [rows, values] = pair(fmt::format("SELECT count(*),coalesce(sum({}+{}),0) FROM {}", values_, refs_, table_));
        const std::uint64_t tombstones =
            pair("SELECT (SELECT count(*) FROM sync_row_versions WHERE table_name=?1 AND deleted=1)+(SELECT "
                 "count(DISTINCT row_key) FROM sync_pending_edits WHERE table_name=?1 AND after_json IS NULL),0")
                .first;
        bound_ = values + rows * fresh_row_ + tombstones * (record_ + stamps_);
        return bound_;
    }

    // After bound(); a table with no version yet (a first export) has nothing stored to read.
    std::uint64_t near() const {
        if (columns_ == 0) return 0;
        if (pair("SELECT EXISTS(SELECT 1 FROM sync_row_versions WHERE table_name=?1),0").first == 0) return bound_;
        constexpr std::string_view untouched =
            "v.table_name=?1 AND NOT EXISTS(SELECT 1 FROM sync_pending_edits p WHERE p.table_name=?1 AND "
            "p.row_key=v.row_key)";
        const auto [stored, stored_bytes] = pair(fmt::format(
            "SELECT count(*),coalesce(sum(length(CAST(v.row_json AS BLOB))+length(CAST(v.field_versions_json AS "
            "BLOB))+length(CAST(v.row_key AS BLOB))),0) FROM sync_row_versions v WHERE {}",
            untouched));
        const auto [fresh, fresh_values] = pair(fmt::format(
            "SELECT count(*),coalesce(sum({}),0) FROM {} t WHERE NOT EXISTS(SELECT 1 FROM sync_row_versions v WHERE "
            "v.row_key=CAST(t.{} AS TEXT) AND v.deleted=0 AND {})",
            values_, table_, quote_identifier(spec_.key_column), untouched));
        const auto refs = pair(fmt::format("SELECT coalesce(sum({}),0),0 FROM {}", refs_, table_)).first;
        const auto deleted = pair(
            "SELECT count(DISTINCT row_key),0 FROM sync_pending_edits WHERE table_name=?1 AND after_json IS NULL").first;
        return stored_bytes + stored * record_ + fresh_values + fresh * fresh_row_ + refs + deleted * (record_ + stamps_);
    }

private:
    // A uuid, or "blob:" and a digest for a table keyed by content.
    static std::uint64_t uid_bytes(std::string_view table) {
        const SyncTableFacts* facts = find_table_facts(table);
        return facts && facts->content_addressed ? content_uid_prefix.size() + 64 : 36;
    }
    std::pair<std::uint64_t, std::uint64_t> pair(const std::string& sql) const {
        Statement statement = connection_.query(sql);
        if (sql.find("?1") != std::string::npos) statement.bind(1, spec_.table);
        statement.step();
        return {static_cast<std::uint64_t>(statement.get_int(0)), static_cast<std::uint64_t>(statement.get_int(1))};
    }

    Connection& connection_;
    const SyncTableSpec& spec_;
    const std::string table_;
    std::string values_, refs_;
    std::uint64_t stamps_ = 0, record_ = 0, fresh_row_ = 0, bound_ = 0;
    std::size_t columns_ = 0;
};

// Each chunk is named in the state file and bracketed; one holds at least its fill, or a
// record more than it.
std::uint64_t with_chunk_names(std::uint64_t total, const SyncEnvironment& env) {
    const std::uint64_t chunks =
        total > env.chunk_above ? 2 * (total / std::max<std::uint64_t>(env.chunk_fill, 1) + 1) : 0;
    return total + chunks * 70;
}

}  // namespace

std::uint64_t estimate_state_bytes(Connection& connection, const SyncEnvironment& env, std::string_view device_id) {
    return sync_db(sync_code::db_read, [&] {
        // The longest stamp a fold makes now: a time of 13 digits, a sequence a digit wider than
        // any known here, every device applied.
        const AppliedSequences applied = applied_sequences(connection);
        auto widest_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(current_next_seq(connection), 0));
        for (const auto& [device, seq] : applied) widest_seq = std::max(widest_seq, seq);
        const FieldStamp widest{9'999'999'999'999, std::string(device_id), widest_seq * 10 + 9, applied};
        const std::uint64_t stamp_bytes = field_stamp_text(widest).size();
        std::vector<TableBytes> tables;
        for (const SyncTableSpec& spec : sync_tables()) tables.emplace_back(connection, spec, stamp_bytes);
        std::uint64_t total = 512;  // the state file's own members
        for (TableBytes& table : tables) total += table.bound();
        if (with_chunk_names(total, env) <= env.state_limit) return with_chunk_names(total, env);
        // Near the cap the stored versions are read: their own texts count.
        total = 512;
        for (const TableBytes& table : tables) total += table.near();
        return with_chunk_names(total, env);
    });
}

void refuse_state_beyond_limit(Connection& connection, const SyncEnvironment& env, std::string_view device_id) {
    if (estimate_state_bytes(connection, env, device_id) > env.state_limit) {
        throw_sync(sync_code::state_too_large, state_too_large_text);
    }
}

fs::path export_state_file(Connection& connection, const SyncEnvironment& env, const fs::path& sync_root,
                           std::string_view device_id, std::string_view dataset_id, std::string_view generation,
                           ExportMark* mark, std::string* own_file_notice) {
    return StateExport(connection, env, sync_root, device_id, dataset_id, generation, mark, own_file_notice).run();
}

}  // namespace qalo
