#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sync/import.hpp"

namespace qalo {

class Connection;

// Peer files this device set aside, remembered with what they and their chunks looked like
// then: an unchanged one is named again without being read or merged again. A file whose
// merge failed is retried as well once any other file has been applied since, since what it
// waited for may have come with that one.
class SetAsideMemory {
public:
    explicit SetAsideMemory(Connection& connection);

    // The remembered entry when the file is as it was; it is kept for the next save.
    const SetAsideFile* unchanged(const std::filesystem::path& path, const std::string& change_id);
    void note(const std::filesystem::path& path, const std::string& change_id, SetAsideFile file, bool after_merge);
    void forget(const std::string& change_id) { kept_.erase(change_id); }
    // Keeps what was noted or found unchanged, and forgets the rest; writes only on a change.
    void save();

private:
    struct Entry {
        SetAsideFile file;
        std::vector<std::string> chunks;
        std::string fingerprint;
        bool after_merge = false;
        std::int64_t applied = 0;  // files applied when it failed
    };
    std::int64_t applied_count();

    Connection& connection_;
    std::string loaded_text_;
    std::map<std::string, Entry> loaded_, kept_;
    std::int64_t applied_ = -1;
};

}  // namespace qalo
