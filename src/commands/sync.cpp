/*
 * Handlers for folder synchronisation and its conflicts. Status, connecting, running, scheduling
 * and the AI-primary switch go through the SyncService kept in application state for the current
 * data directory. Probing works on a folder without that service, and the conflict handlers open a
 * database connection of their own for each call. Work runs inside sync_errors, which turns backup
 * and path failures into command errors.
 */
#include "commands/sync.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "backup/archive.hpp"
#include "backup/destination.hpp"
#include "db/connection.hpp"
#include "ipc/args.hpp"
#include "storage/paths.hpp"
#include "sync/conflicts.hpp"
#include "sync/probe.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"
#include "util/command_error.hpp"

namespace qalo::commands {
namespace {

// A sync failure reaches the front end with its code; a backup's or a path's as its text.
template <typename F>
Json sync_errors(F&& work) {
    // Exceptions of other types pass through unchanged, which is how a sync failure keeps its
    // code. The work must return something convertible to Json.
    try {
        return work();
    } catch (const backup::BackupError& error) {
        throw CommandError(error.what());
    } catch (const PathError& error) {
        throw CommandError(error.what());
    }
}

// The data directory is validated on each call, which can throw a PathError, so call this inside
// sync_errors.
SyncService& service(CommandContext& ctx) { return ctx.state.sync.for_data_dir(validated_data_dir()); }

// Its own connection, never the shared one; the database layer's text when it fails.
Connection open_own_connection() {
    // Handlers are tried in order, so DbError comes first and is passed on whole instead of being
    // reduced to its what() text. Path validation is inside the try as well and ends up in the
    // general handler.
    try {
        return open_database(validated_data_dir() / "qalo-desktop.db");
    } catch (const DbError& error) {
        throw CommandError(error);
    } catch (const std::exception& error) {
        throw CommandError(error.what());
    }
}

}  // namespace

Json sync_status(CommandContext& ctx, const CommandArgs&) {
    return sync_errors([&] { return to_json(service(ctx).status()); });
}

Json probe_sync_folder(CommandContext&, const CommandArgs& args) {
    const std::string directory = args.path("directory");
    return sync_errors([&] {
        // The destination check runs before the probe, so a folder it rejects is never probed.
        backup::check_destination_folder(validated_data_dir(), directory, backup::FolderUse::sync);
        return to_json(probe_folder(directory));
    });
}

Json connect_sync_folder(CommandContext& ctx, const CommandArgs& args) {
    const std::string directory = args.path("directory");
    const std::optional<ConnectMode> mode = connect_mode_from(args.text("mode"));
    // An unknown mode must end here: the dereference below relies on fail not returning.
    if (!mode) args.fail("mode", "expected one of initialize_from_local, use_folder, replace_with_local, join_existing");
    return sync_errors([&] { return to_json(service(ctx).connect_folder(directory, *mode)); });
}

Json run_sync_now(CommandContext& ctx, const CommandArgs&) {
    return sync_errors([&] { return to_json(service(ctx).run_sync()); });
}

Json save_sync_schedule(CommandContext& ctx, const CommandArgs& args) {
    const bool enabled = args.boolean("enabled");
    const std::uint32_t interval = args.uint32("intervalMinutes");
    return sync_errors([&] { return to_json(service(ctx).save_schedule(enabled, interval)); });
}

Json make_sync_ai_primary(CommandContext& ctx, const CommandArgs&) {
    return sync_errors([&] { return to_json(service(ctx).make_ai_primary()); });
}

Json list_sync_conflicts(CommandContext&, const CommandArgs&) {
    // Opened outside sync_errors because opening already translates its own failures. The
    // connection closes when the handler's scope ends.
    Connection connection = open_own_connection();
    return sync_errors([&] { return json_array_of(query_open_conflicts(connection)); });
}

Json resolve_sync_conflict(CommandContext&, const CommandArgs& args) {
    const std::string id = args.text("id");
    const std::string choice = args.text("choice");
    Connection connection = open_own_connection();
    return sync_errors([&] {
        // The connection is local to this call, so it outlives the resolution that borrows it.
        resolve_conflict(connection, system_sync_environment(), id, choice);
        return Json(nullptr);
    });
}

}  // namespace qalo::commands
