#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;
struct JobRequest;
struct MaterialStore;

}  // namespace qalo

namespace qalo::commands {

// The program's blob store with the workspace-folder check.
MaterialStore program_material_store();

// Maintenance after a committed removal: its count, or (when it fails, which is
// logged and retried by the next run) what is still waiting.
std::int64_t maintenance_after_removal();

// The start-up maintenance on a thread of its own; its outcome is only logged.
void start_material_maintenance();

Json list_kol_materials(CommandContext& context, const CommandArgs& args);
Json update_kol_material(CommandContext& context, const CommandArgs& args);
Json reveal_kol_material(CommandContext& context, const CommandArgs& args);
Json remove_kol_material(CommandContext& context, const CommandArgs& args);
Json get_kol_material_preview(CommandContext& context, const CommandArgs& args);

Json import_kol_materials_job(CommandContext& context, const JobRequest& request);
Json read_kol_materials_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
