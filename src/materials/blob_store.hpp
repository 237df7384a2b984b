#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qalo {

class Connection;

// Where the store lives and the check of the workspace folders that opens every
// import and maintenance run (empty: nothing to check).
struct MaterialStore {
    std::filesystem::path attachments;
    std::function<void(Connection&)> check_folders;
};

// Copies one regular file into the content-addressed store under the import journal
// and links it to the expert; answers the material row (the existing one when the
// expert already has that content). Throws DbError.
Json import_material_file(Connection& connection, const MaterialStore& store, std::int64_t expert_id,
                          const std::string& source);

// {"saved": rows, "failed": [{filename, error}]} over a connection of its own; one
// file's failure never stops the others. Throws DbError when the database cannot be opened.
Json run_import_kol_materials(const MaterialStore& store, const std::filesystem::path& database,
                              std::int64_t expert_id, const std::vector<std::string>& paths);

// Finishes or rolls back interrupted imports and deletes blobs no material uses;
// answers the number of entries still waiting for clean-up. Throws DbError.
std::int64_t run_material_maintenance(Connection& connection, const MaterialStore& store);

// What maintenance would still have to do: journal entries and unreferenced blobs.
std::int64_t count_pending_cleanup(Connection& connection);

}  // namespace qalo
