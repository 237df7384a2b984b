/*
 * Replaces a file by way of a neighbour in the same folder, because a rename is atomic only within
 * one file system. The order matters: the bytes are made durable before the rename, or a power cut
 * could leave the new name on incomplete content.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "util/ids.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace qalo {

void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // best effort: the rename itself has happened
    ::fsync(fd);
    ::close(fd);
}

std::filesystem::path partial_path_for(const std::filesystem::path& target) {
    const std::string name = to_valid_utf8(target.filename().string());
    // The fresh uuid keeps two writers of the same target from sharing a temporary file.
    return target.parent_path() / ("." + name + ".partial-" + new_uuid_v4());
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const std::function<void()>& before_rename) {
    TempFile file(partial_path_for(target), target, TempFile::Create::exclusive);
    file.write(bytes);
    file.make_durable();
    if (before_rename) before_rename();
    file.take_name();
    // A bare name such as "a.json" has an empty parent path, which cannot be opened, so "." stands
    // in.
    sync_directory(target.parent_path().empty() ? "." : target.parent_path());
}

}  // namespace qalo
