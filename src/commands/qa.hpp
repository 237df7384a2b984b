/*
 * Declares the question-and-answer handlers that commands/qa.cpp defines. Five take CommandArgs
 * from a command, while the last takes a JobRequest, so it cannot stand in for a command handler
 * of the others' signature.
 */
#pragma once
#include "util/json.hpp"

namespace qalo {

class CommandArgs;
struct CommandContext;
struct JobRequest;

}  // namespace qalo

namespace qalo::commands {

Json create_qa_session(CommandContext& context, const CommandArgs& args);
Json list_qa_sessions(CommandContext& context, const CommandArgs& args);
Json queue_qa_question(CommandContext& context, const CommandArgs& args);
Json list_qa_turns(CommandContext& context, const CommandArgs& args);
Json delete_qa_session(CommandContext& context, const CommandArgs& args);
Json ask_workbench_job(CommandContext& context, const JobRequest& request);

}  // namespace qalo::commands
