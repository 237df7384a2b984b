/*
 * Runs a global search for a trimmed query, answering blank input with empty results without
 * opening the database.
 */
#include "commands/search.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "search/global_search.hpp"
#include "util/command_error.hpp"
#include "util/utf8.hpp"

namespace qalo::commands {

Json search(CommandContext& context, const CommandArgs& args) {
    const std::string query_arg = args.text("query");
    // The view points into query_arg, which must stay alive until the search returns.
    const std::string_view query = trim_white_space(query_arg);
    if (query.empty()) return to_json(SearchResults{});
    // Length is counted after trimming; exactly the maximum still passes.
    if (char_count(query) > search_query_max_chars) throw CommandError(std::string(search_query_too_long));
    return to_json(run_db(context.state.db, [&](Connection& c) { return global_search(c, query); }));
}

}  // namespace qalo::commands
