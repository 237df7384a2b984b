#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "db/connection.hpp"
#include "materials/blob_store.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"

namespace qalo::testing {

// A migrated database, an empty store and a folder of the user's files.
struct MaterialFixture {
    TestEnvironment env;
    Connection db = open_database(database_path());
    MaterialStore store{attachments_dir(), {}};
    std::filesystem::path files = env.dir.path() / "files";
    std::int64_t expert = add_expert("王");

    MaterialFixture() { std::filesystem::create_directories(files); }

    std::int64_t add_expert(const std::string& name) {
        db.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES (?1, '协和', 1, 1)", name);
        return db.last_insert_rowid();
    }

    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = files / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    Json import(const std::string& path, std::int64_t expert_id = 0) {
        return import_material_file(db, store, expert_id != 0 ? expert_id : expert, path);
    }

    std::string import_error(const std::string& path) {
        try {
            import(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "imported";
    }

    std::int64_t count(const std::string& sql) { return db.query_int(sql).value_or(-1); }

    // Names in the blob folder, sorted.
    std::vector<std::string> blob_files() const {
        std::vector<std::string> names;
        const auto folder = store.attachments / "blobs";
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace qalo::testing
