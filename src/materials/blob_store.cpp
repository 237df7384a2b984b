#include "materials/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "materials/material_rows.hpp"
#include "materials/store_lock.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

constexpr const char* access_failed = "资料文件访问失败，请检查磁盘空间或文件占用";

[[noreturn]] void fail(const char* text) { throw DbError::migration(text); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

struct Digest {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Digest() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail(access_failed);
    }
    void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }
};

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail(access_failed);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) fail(access_failed);
}

bool expert_exists(Connection& connection, std::int64_t expert_id) {
    return connection.query_int("SELECT EXISTS(SELECT 1 FROM kol_experts WHERE id=?1)", expert_id).value_or(0) != 0;
}

// Streams the source into the stage file, hashing in the same pass, and registers
// the blob and the material in two short transactions.
std::int64_t copy_and_register(Connection& connection, const MaterialStore& store, std::int64_t expert_id,
                               const fs::path& source, const std::string& stage, const fs::path& stage_path,
                               const std::string& filename, const std::string& extension) {
    // The last component is not followed: only the regular file itself is read.
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat before {};
    if (!in.valid()) fail(errno == ELOOP ? "请选择普通文件" : access_failed);
    if (::fstat(in.get(), &before) != 0) fail(access_failed);
    if (!S_ISREG(before.st_mode)) fail("请选择普通文件");
    Fd out(::open(stage_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.valid()) fail(access_failed);

    Digest digest;
    std::uint64_t copied = 0;
    std::array<char, 65536> buffer;  // NOLINT: filled by read
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(access_failed);
        if (got == 0) break;
        write_all(out.get(), buffer.data(), static_cast<std::size_t>(got));
        digest.update(buffer.data(), static_cast<std::size_t>(got));
        copied += static_cast<std::uint64_t>(got);
    }
    if (::fsync(out.get()) != 0 || out.close() != 0) fail(access_failed);
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) fail(access_failed);
    if (copied != static_cast<std::uint64_t>(before.st_size) || !same_file_state(before, after)) {
        fail("文件在上传期间发生变化，请稍后重新上传");
    }
    const std::string hash = digest.hex();

    std::string destination = hash + "." + extension;
    {
        WriteTransaction transaction = begin_immediate(connection);
        if (!expert_exists(connection, expert_id)) fail("专家已删除，请重新选择");
        const auto known = query_json_rows(connection, "SELECT relative_path FROM material_blobs WHERE hash=?1", {hash});
        if (!known.empty() && known.front()["relative_path"].is_string()) {
            destination = known.front()["relative_path"].get<std::string>();
        }
        resolve_blob_path(store.attachments, destination);
        connection.execute("UPDATE material_import_journal SET destination=?1 WHERE stage=?2", destination, stage);
        commit_transaction(transaction);
    }
    WriteTransaction transaction = begin_immediate(connection);
    if (!expert_exists(connection, expert_id)) fail("专家已删除");
    const fs::path destination_path = resolve_blob_path(store.attachments, destination);
    struct stat existing {};
    if (::lstat(destination_path.c_str(), &existing) != 0) {
        if (::rename(stage_path.c_str(), destination_path.c_str()) != 0) fail(access_failed);
        sync_folder(destination_path.parent_path());
    }
    const std::int64_t now = unix_now();
    connection.execute(
        "INSERT OR IGNORE INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) "
        "VALUES(?1,?2,?3,?4,?5)",
        hash, destination, static_cast<std::int64_t>(before.st_size), media_type_for_extension(extension), now);
    connection.execute("INSERT OR IGNORE INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(?1,?2,?3,?4)",
                       expert_id, hash, filename, now);
    const std::int64_t material_id =
        connection.query_int("SELECT id FROM kol_materials WHERE expert_id=?1 AND blob_hash=?2", expert_id, hash)
            .value_or(0);
    connection.execute("DELETE FROM material_import_journal WHERE stage=?1", stage);
    commit_transaction(transaction);
    return material_id;
}

// Runs `work` under the store lock. Refusals and database errors release the lock
// normally and are rethrown afterwards; only an unexpected failure breaks it.
template <typename F>
auto under_store_lock(F&& work) -> decltype(work()) {
    std::optional<DbError> failure;
    std::optional<decltype(work())> result;
    {
        auto hold = materials::material_store_lock().acquire();
        if (!hold) fail("资料存储暂不可用");
        try {
            result.emplace(work());
        } catch (const DbError& e) {
            failure = e;
        }
    }
    if (failure) throw *failure;
    return std::move(*result);
}

// Gone when deleted or not there.
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

Json import_material_file(Connection& connection, const MaterialStore& store, std::int64_t expert_id,
                          const std::string& source_text) {
    if (store.check_folders) store.check_folders(connection);
    const fs::path source(source_text);
    if (!source.is_absolute()) fail("请选择普通文件");
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) fail(access_failed);
    if (!S_ISREG(info.st_mode)) fail("请选择普通文件");
    reject_linked_store_folders(store.attachments);

    const std::int64_t material_id = under_store_lock([&]() -> std::int64_t {
        std::error_code ec;
        fs::create_directories(blob_dir(store.attachments), ec);
        if (ec) fail(access_failed);
        const fs::path canonical_source = fs::canonical(source, ec);
        if (ec) fail(access_failed);
        const fs::path canonical_store = fs::canonical(store.attachments, ec);
        if (ec) fail(access_failed);
        const auto [store_end, source_at] =
            std::mismatch(canonical_store.begin(), canonical_store.end(), canonical_source.begin(), canonical_source.end());
        if (store_end == canonical_store.end()) fail("请选择工作文件，不能重复导入应用内部存储");

        const std::string filename = source.filename().string();
        if (filename.empty() || !is_valid_utf8(filename)) fail("文件名无效");
        const std::string extension = blob_extension(filename);
        const std::string stage = "import-" + new_uuid_v4() + ".part";
        const fs::path stage_path = resolve_blob_path(store.attachments, stage);
        connection.execute("INSERT INTO material_import_journal(stage,created_at) VALUES(?1,?2)", stage, unix_now());
        std::optional<DbError> failure;
        std::int64_t id = 0;
        try {
            id = copy_and_register(connection, store, expert_id, source, stage, stage_path, filename, extension);
        } catch (const DbError& e) {
            failure = e;
        }
        // The journal entry of a failed copy stays for maintenance.
        ::unlink(stage_path.c_str());
        if (failure) throw *failure;
        return id;
    });
    return load_material_row(connection, material_id);
}

Json run_import_kol_materials(const MaterialStore& store, const fs::path& database, std::int64_t expert_id,
                              const std::vector<std::string>& paths) {
    Connection connection = open_database(database);
    Json saved = Json::array();
    Json failed = Json::array();
    for (const std::string& path : paths) {
        try {
            saved.push_back(import_material_file(connection, store, expert_id, path));
        } catch (const DbError& e) {
            const std::string name = fs::path(path).filename().string();
            failed.push_back(Json{{"filename", name.empty() ? std::string("文件") : to_valid_utf8(name)}, {"error", e.what()}});
        }
    }
    return Json{{"saved", std::move(saved)}, {"failed", std::move(failed)}};
}

std::int64_t run_material_maintenance(Connection& connection, const MaterialStore& store) {
    if (store.check_folders) store.check_folders(connection);
    return under_store_lock([&]() -> std::int64_t {
        WriteTransaction transaction = begin_immediate(connection);
        std::int64_t pending = 0;
        for (const Json& row : query_json_rows(connection, "SELECT stage,destination FROM material_import_journal")) {
            const std::string stage = row["stage"].is_string() ? row["stage"].get<std::string>() : std::string();
            std::vector<fs::path> doomed{resolve_blob_path(store.attachments, stage)};
            const Json& destination = row["destination"];
            if (destination.is_string() &&
                connection.query_int("SELECT EXISTS(SELECT 1 FROM material_blobs WHERE relative_path=?1)",
                                     destination.get<std::string>())
                        .value_or(0) == 0) {
                doomed.push_back(resolve_blob_path(store.attachments, destination.get<std::string>()));
            }
            bool all_gone = true;
            for (const fs::path& path : doomed) all_gone = remove_file(path) && all_gone;
            if (all_gone) {
                connection.execute("DELETE FROM material_import_journal WHERE stage=?1", stage);
            } else {
                ++pending;
            }
        }
        for (const Json& row : query_json_rows(connection,
                                               "SELECT hash,relative_path FROM material_blobs b WHERE NOT EXISTS(SELECT "
                                               "1 FROM kol_materials m WHERE m.blob_hash=b.hash)")) {
            const std::string name = row["relative_path"].is_string() ? row["relative_path"].get<std::string>() : "";
            const std::string hash = row["hash"].is_string() ? row["hash"].get<std::string>() : "";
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
    return connection
        .query_int("SELECT (SELECT COUNT(*) FROM material_import_journal)+(SELECT COUNT(*) FROM material_blobs b "
                   "WHERE NOT EXISTS(SELECT 1 FROM kol_materials m WHERE m.blob_hash=b.hash))")
        .value_or(0);
}

}  // namespace qalo
