#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "materials/material_notes.hpp"
#include "util/json.hpp"

namespace qalo {

class Connection;
class CredentialStore;

// The system text of every reading call.
std::string_view material_reading_instructions();

// {"files_in_attachment_order": [{description, file_hash, filename, id}]} of the batch rows.
Json build_reading_manifest(const std::vector<Json>& rows);

// Checks a model answer against its batch and stores each file's reading after the
// material's extracted segments; files without segments are marked unsupported.
// Refusals are of type Refusal.
void store_model_reading(Connection& connection, const std::vector<Json>& rows, std::string_view reader_key,
                         std::string_view answer);

// The outcome of a reading that could not be stored: 'partial' when segments exist,
// else 'unsupported' or 'failed', with the note why; nothing when the revision moved on.
void mark_material_read_failure(Connection& connection, std::int64_t material_id, std::int64_t revision,
                                const MaterialNote& note, bool unsupported);

// The text with the key and any Authorization or bearer value blanked.
std::string without_secrets(std::string_view text, std::string_view key);

struct ReadingEnvironment {
    std::filesystem::path database;
    std::filesystem::path attachments;
    CredentialStore* credentials = nullptr;
};

// The reading job: local reading first, the routed model for the rest in batches of
// at most 4 files and 20 MiB. Answers the job's result; throws CommandError with the
// job's error, after marking every material it left 'reading'.
Json run_read_kol_materials_job(const ReadingEnvironment& environment, std::int64_t expert_id,
                                const std::vector<std::int64_t>& ids, bool force);

}  // namespace qalo
