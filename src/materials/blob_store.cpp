/*
 * Imports files into a content-addressed folder and cleans up what cut imports and deleted
 * materials leave behind. Paths are checked and grouped into batches; a batch is journalled,
 * copied to stage files, hashed, flushed, renamed to digest names and registered, all under the
 * store lock. The journal in the database is the link to maintenance: an entry is committed before
 * its file exists and goes only with the registration or the clean-up. Refusals and database
 * errors travel as exception pointers, so one file can fail without the others. Maintenance takes
 * the same lock and therefore never meets a running import.
 */
#include "materials/blob_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "materials/material_rows.hpp"
#include "materials/store_lock.hpp"
#include "util/coded_error.hpp"
#include "util/failure_json.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail_access() { throw Refusal("materials.file_access_failed", "资料文件访问失败，请检查磁盘空间或文件占用"); }
[[noreturn]] void fail_not_regular() { throw Refusal("materials.not_regular_file", "请选择普通文件"); }

// Runs `work`; a refusal or a database error it throws is handed back, anything else passes.
template <typename F>
std::exception_ptr failure_of(F&& work) {
    // A null answer means success, so callers can test the pointer itself.
    try {
        work();
    } catch (const Refusal&) {
        return std::current_exception();
    } catch (const DbError&) {
        return std::current_exception();
    }
    return nullptr;
}

// Owns one descriptor and closes it on every way out, including a throw. It cannot be copied,
// since two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Can be called early by a writer that needs the result. The descriptor is reset to -1, so the
    // destructor does not close a number that may have been reused.
    int close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// A SHA-256 computed in pieces. It serves for one digest: hex() finishes the context, so no update
// may follow it.
struct Digest {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Digest() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail_access();
    }
    void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            // Each byte gives two digits, high half first: 175 gives 175 >> 4 = 10, an "a", and
            // 175 & 15 = 15, an "f". A SHA-256 of 32 bytes becomes 64 characters.
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }
};

// Compares size and modification time down to the nanosecond, so a rewrite that keeps the length
// is noticed by its time.
bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void write_all(int fd, const char* data, std::size_t size) {
    // write may take only part of the data: if 4 of 10 bytes are written, the next round starts 4
    // further with 6 left. An interrupted call is repeated; a zero answer fails, as it would
    // otherwise loop for ever.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail_access();
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void sync_folder(const fs::path& folder) {
    // On Linux a new name is durable only once its folder is synced; syncing the file alone does
    // not cover the rename.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) fail_access();
}

bool expert_exists(Connection& connection, std::int64_t expert_id) {
    return connection.query_int("SELECT EXISTS(SELECT 1 FROM kol_experts WHERE id=?1)", expert_id).value_or(0) != 0;
}

// One file of an import batch on its way into the store.
struct Staged {
    // A file's progress is not kept here but in the outcome with this index.
    std::size_t index = 0;  // in the caller's list
    fs::path source;
    std::string filename;
    std::string extension;
    // The stage name is relative to the store and is also the key of the file's journal entry; the
    // full path stays empty until the file has passed its preparation.
    std::string stage;
    fs::path stage_path;
    std::string hash;
    std::int64_t size = 0;
    std::string destination;
    bool renamed = false;
};

// Copies with user-space reads and writes, for sources the kernel cannot copy directly.
std::uint64_t copy_by_buffer(int in, int out, std::uint64_t copied) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_access();
        // The count goes on from what the kernel had copied before, so the answer covers the whole
        // file.
        if (got == 0) return copied;
        write_all(out, buffer.data(), static_cast<std::size_t>(got));
        copied += static_cast<std::uint64_t>(got);
    }
}

// Copies inside the kernel where it can (no pass through user memory, as cp does);
// another file system or an old kernel falls back to buffered copying.
std::uint64_t copy_file_bytes(int in, int out) {
    std::uint64_t copied = 0;
    for (;;) {
        // Null offsets make the call use and advance the descriptors' own positions, so the
        // buffered fallback can carry on exactly where the kernel stopped. One call asks for at
        // most 1 GiB; a file of 2.5 GiB needs at least three, and then one that answers 0 at the
        // end.
        const ssize_t got = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (got > 0) {
            copied += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got == 0) return copied;
        if (errno == EINTR) continue;
        // These errors mean that this pair of files cannot be copied in the kernel, so the plain
        // copy is tried; others, such as a full disk, fail at once.
        const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                                 errno == EPERM || errno == EBADF;
        if (!unsupported) fail_access();
        return copy_by_buffer(in, out, copied);
    }
}

// Hashes the stage file itself, so the name is the digest of the bytes the store holds.
std::string hash_stored_bytes(int fd, std::uint64_t size) {
    Digest digest;
    // A mapping of length zero is refused by mmap, so an empty file gets the digest of no bytes
    // directly.
    if (size == 0) return digest.hex();
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) fail_access();
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    const char* bytes = static_cast<const char*>(mapped);
    constexpr std::uint64_t step = 1 << 20;
    // Feeds 1 MiB at a time and cuts the last piece to what is left: 2.5 MiB go in as 1, 1 and
    // 0.5.
    for (std::uint64_t at = 0; at < size; at += step) digest.update(bytes + at, std::min(step, size - at));
    ::munmap(mapped, size);
    return digest.hex();
}

// Copies the source into the stage file and names it by the digest of what was written.
// The data reaches the disk later, flushed together with its batch; writeback starts
// right away.
void copy_to_stage(Staged& file) {
    // The last component is not followed: only the regular file itself is read.
    Fd in(::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat before {};
    if (!in.valid()) {
        // With O_NOFOLLOW a symbolic link in the last place gives ELOOP, which is reported as a
        // wrong choice of file and not as a disk problem.
        if (errno == ELOOP) fail_not_regular();
        fail_access();
    }
    // The type is taken from the open descriptor, so it is that of the file actually read, even if
    // the path has been replaced since the first check.
    if (::fstat(in.get(), &before) != 0) fail_access();
    if (!S_ISREG(before.st_mode)) fail_not_regular();
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // O_EXCL refuses a name that exists, so no other stage file can be overwritten. Reading is
    // allowed as well because the hash maps this same descriptor.
    Fd out(::open(file.stage_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.valid()) fail_access();

    const std::uint64_t copied = copy_file_bytes(in.get(), out.get());
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) fail_access();
    // The source may be written to while it is copied. If it grows from 100 to 120 bytes, copied
    // is 120 against 100 before; a change of equal length shows in the time. Either way the copy
    // could be a mixture of two states and is refused.
    if (copied != static_cast<std::uint64_t>(before.st_size) || !same_file_state(before, after)) {
        throw Refusal("materials.file_changed_during_upload", "文件在上传期间发生变化，请稍后重新上传");
    }
    file.hash = hash_stored_bytes(out.get(), copied);
    // Closed by hand because the destructor would drop an error that close reports.
    if (out.close() != 0) fail_access();
    file.size = static_cast<std::int64_t>(before.st_size);
}

// Runs `work` under the store lock. Refusals and database errors release the lock
// normally and are rethrown afterwards; only an unexpected failure breaks it.
template <typename F>
auto under_store_lock(F&& work) -> decltype(work()) {
    std::exception_ptr failure;
    // The work has to return a value, since an optional of void does not exist; callers with
    // nothing to answer return true.
    std::optional<decltype(work())> result;
    {
        auto hold = materials::material_store_lock().acquire();
        if (!hold) throw Refusal("materials.store_unavailable", "资料存储暂不可用");
        // The failure is kept and not thrown inside this block, so the lock's holder is left in
        // the ordinary way before the rethrow below.
        failure = failure_of([&] { result.emplace(work()); });
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Gone when deleted or not there.
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

namespace {

// A batch stops growing at this many source bytes or files: each batch is one round of flushes,
// three transactions and one hold of the store lock.
constexpr std::int64_t batch_bytes = 256 << 20;
// Both limits are tested before a file is added, so the file that crosses the byte limit still
// belongs to the batch.
constexpr std::size_t batch_files = 64;

// While both members are empty the file is still pending. When import_files returns, each file has
// either an id or an error.
struct Outcome {
    std::optional<std::int64_t> material_id;
    std::exception_ptr error;
};

// Flushes this file's data only: a flush of the whole file system would also wait for
// whatever other programs have written.
void flush_stage_file(const Staged& file) {
    // The copy closed its descriptor, so the file is opened again; a read-only descriptor is
    // enough to flush its data.
    Fd stage(::open(file.stage_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stage.valid() || ::fdatasync(stage.get()) != 0) fail_access();
}

// The checks that need no lock; answers the file's size.
std::int64_t check_source(const fs::path& source) {
    if (!source.is_absolute()) fail_not_regular();
    struct stat info {};
    // lstat looks at a link itself, so a symbolic link is refused and not followed. The copy
    // repeats the type check on the opened file, since the path may change until then.
    if (::lstat(source.c_str(), &info) != 0) fail_access();
    if (!S_ISREG(info.st_mode)) fail_not_regular();
    return static_cast<std::int64_t>(info.st_size);
}

// Copies the batch into the store under the import journal: every stage file is
// journalled before it exists, written and hashed, flushed with the others at once,
// given its destination in the journal, renamed, the folder synced once, and the whole
// batch registered in one transaction that also clears its journal entries. A cut
// import leaves only journalled files, which maintenance removes.
void import_batch(Connection& connection, const MaterialStore& store, std::int64_t expert_id,
                  std::vector<Staged>& files, std::vector<Outcome>& outcomes) {
    const auto failed = [&](const Staged& file, std::exception_ptr e) { outcomes[file.index].error = std::move(e); };
    // Each later step skips files that are no longer pending, so a refusal simply takes its file
    // out of the batch.
    const auto pending = [&](const Staged& file) {
        return !outcomes[file.index].error && !outcomes[file.index].material_id;
    };
    std::error_code ec;
    fs::create_directories(blob_dir(store.attachments), ec);
    if (ec) fail_access();
    // Both sides are made canonical for the comparison below, so a linked folder cannot hide that
    // a source lies inside the store.
    const fs::path canonical_store = fs::canonical(store.attachments, ec);
    if (ec) fail_access();
    for (Staged& file : files) {
        // A refusal in here concerns one file and is recorded for it; those thrown outside such a
        // wrapper fail the batch.
        const std::exception_ptr refused = failure_of([&] {
            const fs::path canonical_source = fs::canonical(file.source, ec);
            if (ec) fail_access();
            // Compares whole path components: if all of the store's are matched, the source lies
            // inside it. With a store at /a/store, the source /a/store-old/x differs at
            // "store-old" and is accepted, where a comparison of plain text would have matched.
            const auto [store_end, source_at] = std::mismatch(canonical_store.begin(), canonical_store.end(),
                                                              canonical_source.begin(), canonical_source.end());
            if (store_end == canonical_store.end()) throw Refusal("materials.store_file_chosen", "请选择工作文件，不能重复导入应用内部存储");
            file.filename = file.source.filename().string();
            if (file.filename.empty() || !is_valid_utf8(file.filename)) throw Refusal("materials.file_name_invalid", "文件名无效");
            file.extension = blob_extension(file.filename);
            file.stage = "import-" + new_uuid_v4() + ".part";
            file.stage_path = resolve_blob_path(store.attachments, file.stage);
        });
        if (refused) failed(file, refused);
    }
    {
        // Committed before the first copy starts. A crash during copying then leaves only names
        // that maintenance can find.
        WriteTransaction transaction = begin_immediate(connection);
        for (const Staged& file : files) {
            if (pending(file)) {
                connection.execute("INSERT INTO material_import_journal(stage,created_at) VALUES(?1,?2)", file.stage,
                                   unix_now());
            }
        }
        commit_transaction(transaction);
    }
    for (Staged& file : files) {
        if (!pending(file)) continue;
        if (const std::exception_ptr refused = failure_of([&] { copy_to_stage(file); })) {
            // The journal entry of a failed copy stays for maintenance.
            ::unlink(file.stage_path.c_str());
            failed(file, refused);
        }
    }
    if (std::none_of(files.begin(), files.end(), pending)) return;
    // The data is flushed before any rename, so a digest name never appears on disk before the
    // bytes it stands for. Flushing after all copies lets their writeback overlap. An error here
    // is not tied to one file and fails the batch.
    for (const Staged& file : files) {
        if (pending(file)) flush_stage_file(file);
    }
    {
        WriteTransaction transaction = begin_immediate(connection);
        // Asked again inside the last transaction, because the expert can be deleted between the
        // two.
        const bool expert = expert_exists(connection, expert_id);
        std::map<std::string, std::string> batch_destinations;  // content seen earlier in this batch
        for (Staged& file : files) {
            if (!pending(file)) continue;
            if (!expert) {
                ::unlink(file.stage_path.c_str());
                failed(file, std::make_exception_ptr(Refusal("materials.expert_gone_choose", "专家已删除，请重新选择")));
                continue;
            }
            file.destination = file.hash + "." + file.extension;
            const auto known =
                query_json_rows(connection, "SELECT relative_path FROM material_blobs WHERE hash=?1", {file.hash});
            // Content that is registered already keeps its stored path, whatever extension the new
            // file has.
            if (!known.empty() && known.front()["relative_path"].is_string()) {
                file.destination = known.front()["relative_path"].get<std::string>();
            }
            // The first file of a digest fixes the name for the batch: if a.txt and b.md hold the
            // same bytes, both get the digest with ".txt", so one blob does not end up under two
            // names.
            file.destination = batch_destinations.try_emplace(file.hash, file.destination).first->second;
            resolve_blob_path(store.attachments, file.destination);
            // The destination is journalled before the rename, because afterwards the stage name
            // no longer leads to the file.
            connection.execute("UPDATE material_import_journal SET destination=?1 WHERE stage=?2", file.destination,
                               file.stage);
        }
        commit_transaction(transaction);
    }
    bool renamed_any = false;
    for (Staged& file : files) {
        if (!pending(file)) continue;
        const fs::path destination_path = resolve_blob_path(store.attachments, file.destination);
        struct stat existing {};
        // A second file with the same content finds the name taken by the first and only drops its
        // stage file.
        if (::lstat(destination_path.c_str(), &existing) != 0) {
            if (::rename(file.stage_path.c_str(), destination_path.c_str()) != 0) fail_access();
            renamed_any = true;
        } else {
            // The content is stored already; its journal entry goes with the registration.
            ::unlink(file.stage_path.c_str());
        }
    }
    // One sync covers all renames of the batch and comes before the registration, so the database
    // does not point at a name that a crash could still undo.
    if (renamed_any) sync_folder(blob_dir(store.attachments));
    WriteTransaction transaction = begin_immediate(connection);
    // Fails the whole batch. Files renamed by now stay in the folder, but their journal entries
    // name them, so maintenance can remove them.
    if (!expert_exists(connection, expert_id)) throw Refusal("materials.expert_gone", "专家已删除");
    const std::int64_t now = unix_now();
    std::vector<std::pair<std::size_t, std::int64_t>> registered;
    for (const Staged& file : files) {
        if (!pending(file)) continue;
        connection.execute(
            "INSERT OR IGNORE INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) "
            "VALUES(?1,?2,?3,?4,?5)",
            file.hash, file.destination, file.size, media_type_for_extension(file.extension), now);
        connection.execute(
            "INSERT OR IGNORE INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(?1,?2,?3,?4)",
            expert_id, file.hash, file.filename, now);
        // An ignored insert creates no new id, so the id is looked up by expert and digest. This
        // works the same for a new material and for one that was there before.
        registered.emplace_back(
            file.index,
            connection.query_int("SELECT id FROM kol_materials WHERE expert_id=?1 AND blob_hash=?2", expert_id, file.hash)
                .value_or(0));
        // Cleared in the same transaction as the registration: a file is at every moment either
        // journalled or registered, never neither.
        connection.execute("DELETE FROM material_import_journal WHERE stage=?1", file.stage);
    }
    commit_transaction(transaction);
    // The ids are handed out only after the commit. If the commit throws, the files still count as
    // pending and receive the batch's error.
    for (const auto& [index, id] : registered) outcomes[index].material_id = id;
}

// Imports the files batch by batch; a refusal of one file never stops the others, a
// failure of a whole batch (the store, the database) fails its files.
std::vector<Outcome> import_files(Connection& connection, const MaterialStore& store, std::int64_t expert_id,
                                  const std::vector<std::string>& paths) {
    std::vector<Outcome> outcomes(paths.size());
    std::size_t next = 0;
    while (next < paths.size()) {
        std::vector<Staged> batch;
        std::int64_t bytes = 0;
        // An empty batch takes a file of any size. With files of 200, 100 and 10 MiB the first two
        // form one batch, as 200 is below 256, and the third starts the next.
        for (; next < paths.size() && batch.size() < batch_files && (batch.empty() || bytes < batch_bytes); ++next) {
            // A refused path gets its error here and joins no batch, while the loop moves on to
            // the next path.
            outcomes[next].error = failure_of([&] {
                bytes += check_source(fs::path(paths[next]));
                batch.push_back(Staged{.index = next, .source = fs::path(paths[next])});
            });
        }
        // The inner loop stops with an empty batch only when the paths have run out, so the outer
        // loop ends as well.
        if (batch.empty()) continue;
        const std::exception_ptr refused = failure_of([&] {
            if (store.check_folders) store.check_folders(connection);
            reject_linked_store_folders(store.attachments);
            under_store_lock([&] {
                import_batch(connection, store, expert_id, batch, outcomes);
                return true;
            });
        });
        for (const Staged& file : batch) {
            // The batch's error goes just to files without a result of their own, so an earlier
            // and more exact refusal is kept.
            if (refused && !outcomes[file.index].material_id && !outcomes[file.index].error) outcomes[file.index].error = refused;
        }
        // Stage files of a batch that failed half-way; their journal entries stay.
        for (const Staged& file : batch) {
            // An empty stage path means that the file was refused before it got one. A stage file
            // that was already renamed is no longer there, and unlink then does nothing.
            if (!file.stage_path.empty() && !outcomes[file.index].material_id) ::unlink(file.stage_path.c_str());
        }
    }
    return outcomes;
}

}  // namespace

Json import_material_file(Connection& connection, const MaterialStore& store, std::int64_t expert_id,
                          const std::string& source) {
    // One path gives exactly one outcome, so front() exists, and without an error its id is set.
    Outcome outcome = std::move(import_files(connection, store, expert_id, {source}).front());
    if (outcome.error) std::rethrow_exception(outcome.error);
    return get_material(connection, *outcome.material_id);
}

Json run_import_kol_materials(const MaterialStore& store, const fs::path& database, std::int64_t expert_id,
                              const std::vector<std::string>& paths) {
    // Opens a connection of its own from the database path, so the caller does not have to share
    // one.
    Connection connection = open_database(database);
    Json saved = Json::array();
    Json failed = Json::array();
    // Outcomes have the order and length of the paths, so both are read with one index, and the
    // saved and failed lists keep the caller's order.
    const std::vector<Outcome> outcomes = import_files(connection, store, expert_id, paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string name = fs::path(paths[i]).filename().string();
        // A path that ends in a slash has no file name and gets a general word. Invalid UTF-8 is
        // repaired, since the name goes into JSON even when it was the reason for the refusal.
        Json entry{{"filename", name.empty() ? std::string("文件") : to_valid_utf8(name)}};
        try {
            if (outcomes[i].error) std::rethrow_exception(outcomes[i].error);
            saved.push_back(get_material(connection, *outcomes[i].material_id));
            continue;
        } catch (const Refusal& e) {
            entry["error"] = e.message();
            entry["failure"] = failure_json(e);
        } catch (const DbError& e) {
            entry["error"] = e.what();
        }
        failed.push_back(std::move(entry));
    }
    return Json{{"saved", std::move(saved)}, {"failed", std::move(failed)}};
}

std::int64_t run_material_maintenance(Connection& connection, const MaterialStore& store) {
    if (store.check_folders) store.check_folders(connection);
    // An import holds this lock from its first journal entry to its last, so the entries seen here
    // belong to imports that have ended or were cut off.
    return under_store_lock([&]() -> std::int64_t {
        WriteTransaction transaction = begin_immediate(connection);
        std::int64_t pending = 0;
        for (const Json& row : query_json_rows(connection, "SELECT stage,destination FROM material_import_journal")) {
            const std::string stage = row["stage"].is_string() ? row["stage"].get<std::string>() : std::string();
            std::vector<fs::path> doomed{resolve_blob_path(store.attachments, stage)};
            const Json& destination = row["destination"];
            // A journalled destination is removed only if no blob row uses that path; the same
            // content may have been registered by another import, and its file must stay.
            if (destination.is_string() &&
                connection.query_int("SELECT EXISTS(SELECT 1 FROM material_blobs WHERE relative_path=?1)",
                                     destination.get<std::string>())
                        .value_or(0) == 0) {
                doomed.push_back(resolve_blob_path(store.attachments, destination.get<std::string>()));
            }
            bool all_gone = true;
            // The removal stands to the left of &&, so each path is tried even after an earlier
            // one has failed.
            for (const fs::path& path : doomed) all_gone = remove_file(path) && all_gone;
            if (all_gone) {
                connection.execute("DELETE FROM material_import_journal WHERE stage=?1", stage);
            } else {
                // The entry is kept, so the next run tries the same files again.
                ++pending;
            }
        }
        // The second pass handles registered content that no material refers to any longer.
        for (const Json& row : query_json_rows(connection,
                                               "SELECT hash,relative_path FROM material_blobs b WHERE NOT EXISTS(SELECT "
                                               "1 FROM kol_materials m WHERE m.blob_hash=b.hash)")) {
            const std::string name = row["relative_path"].is_string() ? row["relative_path"].get<std::string>() : "";
            const std::string hash = row["hash"].is_string() ? row["hash"].get<std::string>() : "";
            // The file goes before its row, because without the row nothing would lead to the
            // file. If the transaction fails after the removal, the next run finds the file
            // missing, counts that as removed and deletes the row.
            if (!remove_file(resolve_blob_path(store.attachments, name))) {
                connection.execute(
                    "UPDATE material_blobs SET cleanup_error='文件被占用或无法访问，将在下次维护时重试' WHERE hash=?1",
                    hash);
                ++pending;
                continue;
            }
            connection.execute("DELETE FROM material_blobs WHERE hash=?1", hash);
        }
        commit_transaction(transaction);
        return pending;
    });
}

std::int64_t count_pending_cleanup(Connection& connection) {
    // Counts from the database alone, without the lock, so the journal entries of an import in
    // progress are included.
    return connection
        .query_int("SELECT (SELECT COUNT(*) FROM material_import_journal)+(SELECT COUNT(*) FROM material_blobs b "
                   "WHERE NOT EXISTS(SELECT 1 FROM kol_materials m WHERE m.blob_hash=b.hash))")
        .value_or(0);
}

}  // namespace qalo
