/*
 * Decides what a folder chosen for sync is by looking from the outside in: the folder, the sync
 * root in it, then the manifest in that root. probe_folder stops at the first answer, either a
 * FolderProbe or a SyncError whose code tells the cases apart. Which fields of the probe hold
 * something depends on its kind, and to_json blanks those that do not belong to it.
 */
#include "sync/probe.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/paths.hpp"
#include "sync/sync_error.hpp"
#include "util/json_reader.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;

// Runs one path check and gives its PathError the caller's code, so the same check reports
// differently for the folder and for the manifest. Other exceptions pass through.
template <typename F>
void refuse_links(std::string_view code, const fs::path& path, F&& check) {
    try {
        check(path);
    } catch (const PathError& error) {
        throw SyncError(code, error.what());
    }
}

}  // namespace

std::string_view folder_kind_text(FolderKind kind) {
    switch (kind) {
        case FolderKind::empty: return "empty";
        case FolderKind::unrelated: return "unrelated";
        case FolderKind::existing: return "existing";
        case FolderKind::incomplete: return "incomplete";
    }
    return "";
}

FolderProbe probe_folder(const fs::path& folder) {
    refuse_links(sync_code::directory_unsafe, folder, reject_reparse_points);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        throw_sync(sync_code::invalid_directory, "请选择已存在且可访问的同步文件夹");
    }
    FolderProbe probe;
    const fs::path root = folder / sync_root_name;
    // The status of the name itself, not of what a link points to: a link called like the sync
    // root counts as present and is refused below as not a directory.
    const fs::file_status root_status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(root_status)) {
        fs::directory_iterator it(folder, ec);
        if (ec) throw SyncError(sync_code::directory_read_failed, os_error_text(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            ++probe.entries;
        }
        // A failed increment also ends the loop, so the end alone does not prove the folder was
        // read through.
        if (ec) throw SyncError(sync_code::directory_read_failed, os_error_text(ec));
        // Hidden files count as well: a folder holding just one of them is unrelated, not empty.
        probe.kind = probe.entries == 0 ? FolderKind::empty : FolderKind::unrelated;
        return probe;
    }
    if (!fs::is_directory(root_status)) {
        throw_sync(sync_code::reserved_name_conflict, "同步目录名称已被其他文件占用");
    }
    probe.sync_root = root;
    const fs::path manifest = root / manifest_name;
    refuse_links(sync_code::manifest_unsafe, manifest, reject_reparse_points);
    const std::uintmax_t size = fs::file_size(manifest, ec);
    if (ec) {
        // A manifest that is there but gives no size is an error. Only a missing one makes the
        // folder incomplete, so an unreadable workspace is not taken for an unfinished one.
        if (fs::exists(fs::symlink_status(manifest, ec))) {
            throw_sync(sync_code::manifest_read_failed, "同步目录标识无法读取");
        }
        probe.kind = FolderKind::incomplete;
        return probe;
    }
    // Checked before reading, so an oversized file does not get into memory; exactly the limit
    // still passes.
    if (size > manifest_size_limit) throw_sync(sync_code::manifest_too_large, "同步目录标识异常，未进行任何覆盖");
    std::ifstream in(manifest, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) throw_sync(sync_code::manifest_read_failed, "同步目录标识无法读取");
    try {
        probe.manifest = parse_workspace_manifest(bytes.str());
    } catch (const std::exception&) {
        throw_sync(sync_code::manifest_invalid, "同步目录标识无法验证，未进行任何覆盖");
    }
    const WorkspaceManifest& m = probe.manifest;
    // ai_primary_device may be empty, but if it is set it must be a valid id like the two required
    // ones.
    if (m.application != "QaloDesktop" || (m.format_version != 1 && m.format_version != 2) ||
        !is_valid_sync_id(m.dataset_id) || !is_valid_sync_id(m.generation) ||
        (!m.ai_primary_device.empty() && !is_valid_sync_id(m.ai_primary_device))) {
        throw_sync(sync_code::manifest_unsupported, "同步目录来自不兼容版本，未进行任何覆盖");
    }
    probe.kind = FolderKind::existing;
    return probe;
}

Json to_json(const FolderProbe& probe) {
    const bool existing = probe.kind == FolderKind::existing;
    return Json{{"kind", folder_kind_text(probe.kind)},
                {"entries", probe.kind == FolderKind::unrelated ? probe.entries : 0},
                {"dataset_id", existing ? probe.manifest.dataset_id : ""},
                {"generation", existing ? probe.manifest.generation : ""}};
}

}  // namespace qalo
