/*
 * Declares the handlers for works, file references, categories and clinical links. Listing returns
 * JsonText, already serialised, which is why the JSON writer header is needed here; the others
 * return a Json value.
 */
#pragma once
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;

}  // namespace qalo

namespace qalo::commands {

JsonText list_works(CommandContext& context, const CommandArgs& args);
Json create_work(CommandContext& context, const CommandArgs& args);
Json update_work(CommandContext& context, const CommandArgs& args);
Json archive_work(CommandContext& context, const CommandArgs& args);
// Needs the confirmation name and the expected revision as well as the id.
Json delete_work(CommandContext& context, const CommandArgs& args);
Json get_work_detail(CommandContext& context, const CommandArgs& args);
Json add_work_file_ref(CommandContext& context, const CommandArgs& args);
Json update_work_file_ref(CommandContext& context, const CommandArgs& args);
Json remove_work_file_ref(CommandContext& context, const CommandArgs& args);
Json set_project_category(CommandContext& context, const CommandArgs& args);
Json get_clinical_link(CommandContext& context, const CommandArgs& args);
// Takes an entity kind and id, an optional clinical work id and the expected revision.
Json set_clinical_link(CommandContext& context, const CommandArgs& args);

}  // namespace qalo::commands
