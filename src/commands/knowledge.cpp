/*
 * Lists, counts up and edits the classification memory. The two reading commands return the Json
 * their query produced as it is, while the edit reads its arguments before entering run_db and
 * answers null on success.
 */
#include "commands/knowledge.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "knowledge/classification_memory.hpp"

namespace qalo::commands {

Json list_classification_memories(CommandContext& context, const CommandArgs&) {
    return run_db(context.state.db, [](Connection& c) { return query_classification_memory_items(c); });
}

Json get_classification_memory_stats(CommandContext& context, const CommandArgs&) {
    return run_db(context.state.db, [](Connection& c) { return classification_memory_stats(c); });
}

Json edit_classification_memory(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    const std::int64_t expected = args.int64("expectedUpdatedAt");
    // preferredKind and workId may be left out; they then reach update_classification_memory as
    // nullopt, which keeps "not given" distinct from an empty text or a zero.
    const auto kind = args.opt_text("preferredKind");
    const auto work_id = args.opt_int64("workId");
    run_db(context.state.db, [&](Connection& c) { update_classification_memory(c, id, expected, kind, work_id); });
    return nullptr;
}

}  // namespace qalo::commands
