/*
 * Serves the backup, restore and storage commands. Backup and restore work on the data directory,
 * which is looked up again in each call; no state is kept here between calls, so a restore is
 * carried from preview to restart by its token and by files. The storage commands work on the
 * database instead, where a cleanup is first planned and then executed by plan id. Failures reach
 * the caller through backup_errors for the first group and as_command_errors for the long storage
 * runs.
 */
#include "commands/backup.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "backup/destination.hpp"
#include "backup/restore.hpp"
#include "backup/service.hpp"
#include "backup/settings.hpp"
#include "backup/storage_cleanup.hpp"
#include "backup/storage_usage.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/shared_connection.hpp"
#include "ipc/args.hpp"
#include "storage/paths.hpp"
#include "util/clock.hpp"
#include "util/command_error.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo::commands {
namespace {

namespace fs = std::filesystem;

// A backup failure keeps its code on its way to the caller; a path refusal becomes its text.
template <typename F>
auto backup_errors(F&& work) -> decltype(work()) {
    try {
        // The data directory is looked up inside the wrapped work, so a PathError from that step
        // is converted too.
        return work();
    } catch (const PathError& error) {
        throw CommandError(error.what());
    }
}

// A path may hold bytes that are not valid UTF-8, and the JSON library throws on those when it
// writes the reply.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.string()); }

std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Throwing keeps a missing file apart from an empty one; the status command treats both as no
    // recorded failure.
    if (!in) throw std::runtime_error("absent");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The manifest arrives as JSON text and is parsed again, so the reply holds an object and not a
// quoted string.
Json manifest_reply(const backup::Manifest& manifest) { return parse_outside_json(backup::manifest_json(manifest)); }

}  // namespace

Json backup_status(CommandContext&, const CommandArgs&) {
    return backup_errors([] {
        const fs::path data_dir = validated_data_dir();
        backup::State state = backup::read_backup_state(data_dir);
        // With an error code, a failed existence check yields false instead of throwing, so the
        // status is still answered.
        std::error_code ec;
        if (fs::exists(data_dir / "restore-cleanup-warning.json", ec)) {
            // Changes only the copy used for this reply; nothing is written back to the stored
            // state.
            state.warning = "恢复已完成，临时副本尚未清理完，后台将重试；恢复前副本保持保留。";
        }
        Json reply{{"data_directory", path_text(data_dir)}, {"cache_directory", path_text(local_data_root())}};
        reply["config"] = backup::config_json(backup::read_backup_config(data_dir));
        reply["state"] = backup::state_json(state);
        reply["running"] = backup::backup_busy().running();
        reply["restore_pending"] = fs::exists(backup::restore_pending_path(data_dir), ec);
        reply["has_rollback"] = fs::exists(data_dir / "last-restore.json", ec);
        // A restore that start-up refused: the current data is in use, and the user may withdraw it.
        // A start that stopped before the database (`restore_blocked`) offers no cancel.
        reply["restore_error"] = "";
        // Set before the file is read, so both fields are present even if there is no failure file
        // or it cannot be parsed.
        reply["restore_blocked"] = false;
        try {
            const Json failure = parse_outside_json(read_small_file(backup::restore_failure_path(data_dir)));
            if (failure.is_object() && failure.contains("error") && failure["error"].is_string()) {
                reply["restore_error"] = failure["error"];
                // Throws if "blocked" is present but not a boolean. The error text is already set
                // by then, so the reply keeps it with restore_blocked false.
                reply["restore_blocked"] = failure.value("blocked", false);
            }
        } catch (const std::exception&) {
        }
        return reply;
    });
}

Json save_backup_settings(CommandContext&, const CommandArgs& args) {
    const std::string directory = args.path("directory");
    const bool enabled = args.boolean("enabled");
    const std::uint32_t interval = args.uint32("intervalMinutes");
    const std::uint64_t keep = args.uint64("keepCount");
    return backup_errors([&] {
        // The reply is built from the configuration the save returns, not from the arguments.
        return backup::config_json(
            backup::save_backup_config(validated_data_dir(), directory, enabled, interval, keep));
    });
}

Json create_backup(CommandContext&, const CommandArgs&) {
    return backup_errors([] {
        SystemClock clock;
        // The backup runs within this call, and the reply is the path it produced.
        return Json(path_text(backup::run_backup(validated_data_dir(), clock)));
    });
}

Json prepare_private_cloud_folder(CommandContext&, const CommandArgs& args) {
    const std::string directory = args.path("directory");
    return backup_errors([&] {
        return Json(path_text(backup::prepare_private_cloud_folder(validated_data_dir(), directory)));
    });
}

Json preview_backup_restore(CommandContext&, const CommandArgs& args) {
    const std::string path = args.path("path");
    return backup_errors([&] {
        const fs::path data_dir = validated_data_dir();
        // Must run first: the token it returns names the work directory that the manifest is read
        // from. The caller needs the same token to confirm or discard.
        const std::string token = backup::prepare_restore_preview(data_dir, path);
        // Read from the file in the work directory, not from the path the user gave, so the
        // preview describes the copy held under the token.
        const backup::Manifest manifest =
            backup::read_backup_manifest(backup::restore_work_dir(data_dir, token) / "source.qalobackup");
        return Json{{"token", token}, {"manifest", manifest_reply(manifest)}};
    });
}

Json confirm_backup_restore(CommandContext&, const CommandArgs& args) {
    const std::string token = args.text("token");
    const std::string phrase = args.text("confirmationName");
    return backup_errors([&] {
        // The phrase is handed on as typed; this handler compares nothing itself.
        backup::confirm_restore(validated_data_dir(), token, phrase);
        return Json(nullptr);
    });
}

Json discard_backup_preview(CommandContext&, const CommandArgs& args) {
    const std::string token = args.text("token");
    return backup_errors([&] {
        // Ends a preview by its token, whereas cancelling a pending restore needs no token, only
        // the data directory.
        backup::discard_restore_preview(validated_data_dir(), token);
        return Json(nullptr);
    });
}

Json cancel_pending_restore(CommandContext&, const CommandArgs&) {
    return backup_errors([] {
        backup::cancel_pending_restore(validated_data_dir());
        return Json(nullptr);
    });
}

Json get_storage_usage(CommandContext& context, const CommandArgs&) {
    return backup::to_json(
        run_db(context.state.db, [](Connection& c) { return backup::read_storage_usage(c); }));
}

Json preview_storage_cleanup(CommandContext& context, const CommandArgs& args) {
    std::vector<std::string> categories;
    // Starts as null so that an omitted argument and an explicit null take the same path.
    Json given = nullptr;
    try {
        given = args.value("categories");
    } catch (const CommandError&) {
        // absent: the default categories
    }
    // An empty array leaves the list as empty as null does, so both ask for the same plan. One
    // item that is not a text, as in ["a", 3], fails the whole command before any plan is built.
    if (!given.is_null()) {
        if (!given.is_array()) args.fail("categories", "expected an array of texts or null");
        for (const Json& item : given) {
            if (!item.is_string()) args.fail("categories", "expected an array of texts or null");
            categories.push_back(item.get<std::string>());
        }
    }
    SystemClock clock;
    return backup::to_json(
        run_db(context.state.db, [&](Connection& c) { return backup::build_cleanup_plan(c, categories, clock); }));
}

Json execute_storage_cleanup(CommandContext& context, const CommandArgs& args) {
    // Only the plan id is accepted, so the categories cannot be changed between preview and
    // execution.
    const std::string plan_id = args.text("planId");
    SystemClock clock;
    // The shared connection is taken per batch, never for the whole run.
    const DbSession session = shared_connection_session(context.state.db);
    return backup::to_json(as_command_errors([&] { return backup::execute_cleanup_plan(session, plan_id, clock); }));
}

Json compact_storage_history(CommandContext& context, const CommandArgs&) {
    SystemClock clock;
    // Uses a session, as the cleanup does, instead of one run_db call around the whole work.
    const DbSession session = shared_connection_session(context.state.db);
    as_command_errors([&] {
        backup::compact_storage_history(session, clock);
        return 0;
    });
    return nullptr;
}

Json restart_after_restore(CommandContext& context, const CommandArgs&) {
    backup_errors([] {
        // Comes before the quit: if it throws, neither quit call is reached and the application
        // keeps running.
        backup::relaunch_for_restore(validated_data_dir());
        return 0;
    });
    context.state.request_quit();
    context.app.quit(0);
    return nullptr;
}

}  // namespace qalo::commands
