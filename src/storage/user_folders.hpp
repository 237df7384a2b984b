#pragma once
#include <filesystem>

namespace qalo {

// True for a folder the program may write into on the user's behalf: one this user can
// write into, outside the system's own trees (/, /etc, /usr, /var, /opt, /run and the like;
// /var/tmp and the removable-media mounts under /run/media are the user's). `folder` is canonical.
bool may_write_into_folder(const std::filesystem::path& folder);

}  // namespace qalo
