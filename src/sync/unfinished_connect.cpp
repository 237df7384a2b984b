/*
 * Recognises what an interrupted connection of this device left in a sync folder, and clears it
 * away. read_local_baseline fetches the identity the database was registered under;
 * find_unfinished_connect holds it against the settings and the probed folder, then walks the
 * tree, where an unexpected entry or a failed listing counts against the folder. remove_half_made
 * checks nothing itself and deletes whatever the root holds, so call it only on a folder just
 * found to be half_made.
 */
#include "sync/unfinished_connect.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "db/connection.hpp"
#include "sync/sync_error.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

bool is_manifest_temp(const std::string& name) { return name.starts_with(".sync-") && name.ends_with(".tmp"); }

// Every entry of the folder passes `own`; false when it cannot be read.
template <typename Own>
bool only_entries(const fs::path& folder, Own&& own) {
    std::error_code ec;
    // If the folder cannot be opened, the iterator equals `end` and the loop is skipped, leaving
    // the error in `ec`.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!own(it->path().filename().string(), *it)) return false;
    }
    // A listing that breaks off ends the loop like a complete one, so without this test a
    // half-read folder would pass. An empty folder does pass.
    return !ec;
}

// A generation folder whose devices are this device alone (or none yet).
bool own_generation(const fs::path& generation, const std::string& device_id) {
    return only_entries(generation, [&](const std::string& name, const fs::directory_entry& entry) {
        // Accepted by name without looking inside; the entries of "devices" alone decide whose
        // generation it is.
        if (name == "blobs") return true;
        if (name != "devices") return false;
        // An empty "devices" folder passes. A plain file of that name does not, because listing it
        // fails.
        return only_entries(entry.path(), [&](const std::string& device, const fs::directory_entry&) {
            return device == device_id;
        });
    });
}

// The generation a manifest's temporary file names; empty when it does not read.
std::string temp_manifest_generation(const fs::path& path) {
    std::error_code ec;
    // The size is tested before the whole file is read into memory. On failure file_size returns
    // the largest possible value, so an unreadable file is turned away as well.
    if (fs::file_size(path, ec) > manifest_size_limit || ec) return {};
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    try {
        return parse_workspace_manifest(bytes).generation;
    } catch (const std::exception&) {
        // An empty result can never match, since find_unfinished_connect returns early when the
        // baseline's generation is empty.
        return {};
    }
}

}  // namespace

LocalBaseline read_local_baseline(Connection& connection) {
    return sync_db(sync_code::db_read, [&] {
        LocalBaseline baseline;
        Statement row = connection.query("SELECT device_id,dataset_id,generation FROM sync_local_state WHERE id=1");
        // Without a row the three fields stay empty, which find_unfinished_connect answers with
        // none.
        if (row.step()) baseline = {row.get_text(0), row.get_text(1), row.get_text(2)};
        return baseline;
    });
}

UnfinishedConnect find_unfinished_connect(const FolderProbe& probe, const LocalBaseline& baseline,
                                          const std::string& device_id, const std::string& settings_generation) {
    // A crash between registering and saving the settings shows as two different generations: "g2"
    // in the database and "g1" or nothing in the settings goes on, "g2" in both is a finished
    // connection.
    if (baseline.device_id != device_id || baseline.generation.empty() || baseline.generation == settings_generation) {
        return UnfinishedConnect::none;
    }
    const fs::path generations = probe.sync_root / "generations";
    if (probe.kind == FolderKind::existing) {
        const WorkspaceManifest& manifest = probe.manifest;
        // All three must agree: the same dataset and generation, with this device as the primary
        // one.
        const bool ours = manifest.dataset_id == baseline.dataset_id && manifest.generation == baseline.generation &&
                          manifest.ai_primary_device == device_id;
        std::error_code ec;
        const fs::path generation = generations / manifest.generation;
        // A manifest whose generation folder does not exist yet still counts as published; if the
        // folder is there, it must hold no other device.
        return ours && (!fs::exists(generation, ec) || own_generation(generation, device_id)) ? UnfinishedConnect::published
                                                                                           : UnfinishedConnect::none;
    }
    if (probe.kind != FolderKind::incomplete) return UnfinishedConnect::none;
    // Kept apart from `own_root` because an empty root passes the walk without showing any link to
    // the baseline. A temporary manifest or a generation folder naming the baseline's generation
    // supplies that link.
    bool registered_there = false;
    const bool own_root = only_entries(probe.sync_root, [&](const std::string& name, const fs::directory_entry& entry) {
        if (is_manifest_temp(name)) {
            // A manifest cut short before it took its name.
            registered_there = registered_there || temp_manifest_generation(entry.path()) == baseline.generation;
            return true;
        }
        if (name != "generations") return false;
        return only_entries(entry.path(), [&](const std::string& generation, const fs::directory_entry& folder) {
            registered_there = registered_there || generation == baseline.generation;
            // A generation under another name is tolerated if it is this device's alone, but does
            // not set the flag.
            return own_generation(folder.path(), device_id);
        });
    });
    return own_root && registered_there ? UnfinishedConnect::half_made : UnfinishedConnect::none;
}

void remove_half_made(const fs::path& sync_root) {
    std::error_code ec;
    for (fs::directory_iterator it(sync_root, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate code keeps a failed removal apart from a failed listing, which the loop
        // condition and the check after it read from `ec`.
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        // Stops at the first failure with the earlier entries already gone; a further call carries
        // on with what is left.
        if (removed) throw SyncError(sync_code::directory_write, os_error_text(removed));
    }
    if (ec) throw SyncError(sync_code::directory_read, os_error_text(ec));
}

}  // namespace qalo
