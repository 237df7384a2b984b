/*
 * Gives sync service tests real installations on disk: each has its own data directory, database
 * and service, and two of them can share one temporary folder. Rows are written straight to the
 * database through short-lived connections, and blob files straight to the attachments directory,
 * without going through the service. State and configuration are read back from disk on every
 * call, so checks see what was last saved. Both installations take the same manual clock.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "db/connection.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"
#include "util/hash.hpp"

namespace qalo::testing {

// A file that is missing or cannot be opened reads as an empty string, just like an empty one.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces existing content; the temporary stream closes at the end of its statement, so the bytes
// can be read back on return.
inline void spit(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The SyncError message of the action, empty when it succeeds.
inline std::string sync_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const SyncError& error) {
        // Other exception types pass through and fail the test.
        return error.message();
    }
    return "";
}

// One installation: a data directory with a migrated database and its sync service.
struct Home {
    Home(const std::filesystem::path& dir, Clock& clock, const SyncEnvironment& env = system_sync_environment())
        : data(dir) {
        // Creates the data directory too, before the database file is placed in it.
        std::filesystem::create_directories(data / "attachments" / "blobs");
        open_database(data / "qalo-desktop.db");
        service = std::make_unique<SyncService>(data, clock, env);
    }
    Connection db() const { return open_database(data / "qalo-desktop.db"); }
    // -1 means the query gave no value, which keeps it apart from a real count of 0.
    std::int64_t count(const std::string& sql) const { return db().query_int(sql).value_or(-1); }

    std::int64_t add_task(const std::string& title) {
        // One connection is held for both steps, since SQLite keeps the last insert rowid per
        // connection.
        Connection c = db();
        c.execute("INSERT INTO tasks(title,status,created_at,updated_at) VALUES(?1,'next',1,1)", title);
        return c.last_insert_rowid();
    }
    // A blob file with its row and a material that references it, or none.
    std::string add_blob(const std::string& bytes, bool referenced = true) {
        const std::string hash = sha256_hex(bytes);
        const std::string name = hash + ".pdf";
        spit(data / "attachments" / "blobs" / name, bytes);
        Connection c = db();
        c.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,?3,'x',1)",
                  hash, name, static_cast<std::int64_t>(bytes.size()));
        if (referenced) {
            // The first referenced blob creates an expert; later ones reuse the lowest id.
            if (c.query_int("SELECT count(*) FROM kol_experts").value_or(0) == 0) {
                c.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('甲','院',1,1)");
            }
            c.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES("
                      "(SELECT min(id) FROM kol_experts),?1,?2,1)",
                      hash, name);
        }
        return name;
    }
    SyncState state() const { return read_sync_state(data); }
    SyncConfig config() const { return read_sync_config(data); }

    std::filesystem::path data;
    std::unique_ptr<SyncService> service;
};

// Two installations and the one folder they share.
struct SharedFolder {
    // Declaration order matters: the homes use the directory and clock while being built, and are
    // destroyed before them.
    TempDir dir;
    ManualClock clock{1'700'000'000};
    std::filesystem::path folder = dir.path() / "cloud";
    Home a{dir.path() / "a", clock};
    Home b{dir.path() / "b", clock};

    SharedFolder() { std::filesystem::create_directories(folder); }
    std::filesystem::path sync_root() const { return folder / "QaloDesktop.sync"; }
    std::filesystem::path generation(const Home& home) const {
        return sync_root() / "generations" / home.config().generation;
    }
};

}  // namespace qalo::testing
