#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>


// Where the program keeps its files, and the guards every writer of application
// files goes through. Every call reads the environment and the file system afresh.
namespace qalo {

// Thrown by the guards; what() is the text shown to the user.
class PathError : public std::runtime_error {
public:
    explicit PathError(const std::string& text) : std::runtime_error(text) {}
};


// The base of the data directory: APPDATA when set (it must then be absolute),
// otherwise XDG_DATA_HOME or ~/.local/share.
std::optional<std::string> app_data_base();

// `<base>/QaloDesktop`, or PathError with the data-directory text.
std::filesystem::path data_dir_from(const std::optional<std::string>& base);

// The data directory, after set-up validated it.
std::filesystem::path validated_data_dir();

// `<data dir>/qalo-desktop.db`.
std::filesystem::path database_path();

std::filesystem::path attachments_dir();
std::filesystem::path local_data_root();
std::filesystem::path cache_root();

std::string validate_cache_relative_path(std::string_view text);
std::filesystem::path resolve_cache_path(std::string_view relative);
// The cache root, checked once for many look-ups in a row (one pass over a folder):
// no symbolic link on its way, resolved. Each look-up then checks only the part below
// the root, and answers as resolve_cache_path would.
class CheckedCacheRoot {
public:
    CheckedCacheRoot();
    // True when `relative` is a valid cache path naming an existing entry below the
    // root, no component of it a symbolic link.
    bool holds(std::string_view relative) const;
    // That entry's resolved path, when it holds it.
    std::optional<std::filesystem::path> resolve(std::string_view relative) const;

private:
    std::optional<std::filesystem::path> root_;  // canonical; none when missing or refused
};

std::filesystem::path prepare_write_path(const std::filesystem::path& root, std::string_view relative);
std::filesystem::path cache_write_path(std::string_view relative);
std::filesystem::path write_cache_file(std::string_view relative, std::string_view bytes);

// Refuses a path any existing prefix of which is a symbolic link.
void reject_reparse_points(const std::filesystem::path& path);

std::filesystem::path normalize_existing_path(const std::filesystem::path& path);
std::string comparable_path(const std::filesystem::path& path);

// True when `outer` equals `inner` or holds it by whole components ("/a" holds
// "/a/b", not "/ab").
bool is_component_prefix(std::string_view outer, std::string_view inner);

// Refuses a folder that overlaps the local root or the data directory.
void validate_user_folder(const std::filesystem::path& folder);

}  // namespace qalo
