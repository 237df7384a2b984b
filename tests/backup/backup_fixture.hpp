#pragma once
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "backup/archive.hpp"
#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"

namespace qalo::testing {

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The BackupError text of the action, empty when it succeeds.
inline std::string backup_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const backup::BackupError& error) {
        return error.what();
    }
    return "";
}

inline void write_whole(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A data directory with a migrated database, one expert and material blobs.
struct BackupWorkbench {
    TempDir root;
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path dest = root.path() / "dest";

    BackupWorkbench() {
        std::filesystem::create_directories(data / "attachments" / "blobs");
        std::filesystem::create_directories(dest);
        Connection db = open();
        db.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('甲','院',1,1)");
    }

    Connection open() const { return open_database(data / "qalo-desktop.db"); }

    // Writes the blob file and its row; `referenced` adds a material that uses it.
    std::string add_blob(const std::string& bytes, bool referenced = true, const std::string& extension = "pdf") {
        const std::string hash = sha256_hex(bytes);
        const std::string relative = hash + "." + extension;
        write_whole(data / "attachments" / "blobs" / relative, bytes);
        Connection db = open();
        db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,?3,'x',1)",
                   hash, relative, static_cast<std::int64_t>(bytes.size()));
        if (referenced) add_material(hash, relative);
        return relative;
    }

    // A material whose blob row names its file `stored_name` ("<hash>" stands for the
    // digest), a name that breaks the blob-name rule; the file itself lies where a
    // well-named blob would. Returns the hash.
    std::string add_misnamed_material(const std::string& bytes, std::string stored_name, const std::string& filename) {
        const std::string hash = sha256_hex(bytes);
        if (const auto at = stored_name.find("<hash>"); at != std::string::npos) stored_name.replace(at, 6, hash);
        write_whole(data / "attachments" / "blobs" / (hash + ".pdf"), bytes);
        Connection db = open();
        db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,?3,'x',1)",
                   hash, stored_name, static_cast<std::int64_t>(bytes.size()));
        add_material(hash, filename);
        return hash;
    }

    void add_material(const std::string& hash, const std::string& name) {
        Connection db = open();
        db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(1,?1,?2,1)", hash, name);
    }
};

}  // namespace qalo::testing
