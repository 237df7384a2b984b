#pragma once
#include <filesystem>
#include <string>

#include "sync/probe.hpp"

namespace qalo {

class Connection;

// The identity this device's database was last registered under.
struct LocalBaseline {
    std::string device_id, dataset_id, generation;
};
LocalBaseline read_local_baseline(Connection& connection);

// What a connection of this device that a crash cut short left in the chosen folder.
enum class UnfinishedConnect {
    none,
    published,  // its manifest is in place: the connection is taken over under that identity
    half_made,  // only its own files, no manifest: they are removed and the folder made afresh
};

// Only a folder holding nothing but this device's files, under the identity its database was
// registered with and its settings never took, counts: a folder a cloud drive is still
// bringing in holds other devices' files, or one the settings already name.
UnfinishedConnect find_unfinished_connect(const FolderProbe& probe, const LocalBaseline& baseline,
                                          const std::string& device_id, const std::string& settings_generation);

// Removes the half-made tree, leaving an empty sync root.
void remove_half_made(const std::filesystem::path& sync_root);

}  // namespace qalo
