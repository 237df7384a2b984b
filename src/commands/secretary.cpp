/*
 * Handlers for secretary rounds and the queue of AI proposals. Each reads its arguments, enters
 * the database through on_db and converts the result to JSON, or returns null when there is
 * nothing to report. Handlers that change a proposal first build a ProposalRef, whose id and
 * expected update time travel together into the store call, so a caller must send back the time it
 * last saw. Calls that depend on the current time receive the one shared clock instead of reading
 * the time themselves.
 */
#include "commands/secretary.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "ipc/args.hpp"
#include "secretary/proposal_queue.hpp"
#include "secretary/proposals.hpp"
#include "secretary/rounds.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace qalo::commands {
namespace {

// The static is built on the first call, and C++ makes that initialisation thread-safe. Callers
// get a reference to the same object for the life of the program.
Clock& clock() {
    static SystemClock system_clock;
    return system_clock;
}

// Starting from an explicit array matters for empty input: it yields [] where a
// default-constructed Json would be null.
template <typename T>
Json json_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(to_json(item));
    return out;
}

// The plain auto return type gives results by value, so nothing handed back is a reference into
// the closure. It also allows closures that return nothing.
template <typename F>
auto on_db(CommandContext& context, F&& closure) {
    return run_db(context.state.db, std::forward<F>(closure));
}

// The identity and token of the proposal a command changes.
struct ProposalRef {
    std::int64_t id;
    std::int64_t expected_updated_at;
    // Both values are read during construction, id first because members are initialised in
    // declaration order. Handlers build this before reading their other arguments, so a problem
    // with either value is reported first.
    explicit ProposalRef(const CommandArgs& args) : id(args.int64("id")), expected_updated_at(args.int64("expectedUpdatedAt")) {}
};

}  // namespace

Json secretary_round_status(CommandContext& context, const CommandArgs& args) {
    // Both filters are optional and are passed on as they are, so an absent id reaches the query
    // as an empty optional and not as 0.
    const auto work_id = args.opt_int64("workId");
    const auto proposal_id = args.opt_int64("proposalId");
    return json_list(
        on_db(context, [&](Connection& c) { return read_secretary_round_status(c, work_id, proposal_id, clock()); }));
}

Json complete_secretary_round(CommandContext& context, const CommandArgs& args) {
    const std::string scope = args.text("scope");
    const std::int64_t expected_epoch = args.int64("expectedEpoch");
    on_db(context, [&](Connection& c) { complete_round(c, scope, expected_epoch, clock()); });
    // The round call yields no data, so null tells the caller only that it finished without
    // throwing.
    return nullptr;
}

Json list_ai_proposals(CommandContext& context, const CommandArgs& args) {
    const auto status = args.opt_text("status");
    const auto limit = args.opt_uint64("limit");
    // An absent limit becomes 50, while a supplied one, including 0, is passed on unchanged. The
    // two listings below work the same way with defaults of 200 and 20.
    return json_list(on_db(context, [&](Connection& c) { return query_ai_proposals(c, status, limit.value_or(50)); }));
}

Json list_recent_ai_proposals(CommandContext& context, const CommandArgs& args) {
    const std::int64_t cutoff = args.int64("cutoffCreatedAt");
    const auto status = args.opt_text("status");
    const auto limit = args.opt_uint64("limit");
    return json_list(on_db(
        context, [&](Connection& c) { return query_recent_ai_proposals(c, cutoff, status, limit.value_or(200)); }));
}

Json list_latest_analysis_proposals(CommandContext& context, const CommandArgs& args) {
    const auto limit = args.opt_uint64("limit");
    return json_list(on_db(context, [&](Connection& c) { return query_latest_analysis_proposals(c, limit.value_or(20)); }));
}

Json get_proposal_current_record(CommandContext& context, const CommandArgs& args) {
    const std::int64_t id = args.int64("id");
    // The call with a Connection selects the store function of the same name, not this handler,
    // because the argument types differ. Its result is returned without to_json.
    return on_db(context, [&](Connection& c) { return get_proposal_current_record(c, id); });
}

Json update_ai_proposal_draft(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    const std::string title = args.text("title");
    // The payload is turned into canonical text before the database is entered, so a conversion
    // failure leaves the draft untouched.
    const std::string payload = canonical_json_text(args.value("payload"));
    return to_json(on_db(context, [&](Connection& c) {
        return save_ai_proposal_draft(c, ref.id, ref.expected_updated_at, title, payload, clock());
    }));
}

Json update_ai_proposal_classification(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    const std::string kind = args.text("kind");
    // An absent workId stays an empty optional, so the store can tell it from a real id. Kind,
    // work, title and payload go into one call and are not applied by separate updates.
    const auto work_id = args.opt_int64("workId");
    const std::string title = args.text("title");
    const std::string payload = canonical_json_text(args.value("payload"));
    return to_json(on_db(context, [&](Connection& c) {
        return reclassify_ai_proposal(c, ref.id, ref.expected_updated_at, kind, work_id, title, payload, clock());
    }));
}

Json defer_ai_proposal(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    const auto note = args.opt_text("correctionNote");
    // Deferring and restoring return the resulting value to the caller as JSON, whereas rejecting
    // and deleting return null.
    return to_json(
        on_db(context, [&](Connection& c) { return defer_proposal(c, ref.id, ref.expected_updated_at, note, clock()); }));
}

Json restore_deferred_proposal(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    return to_json(
        on_db(context, [&](Connection& c) { return clear_proposal_deferral(c, ref.id, ref.expected_updated_at, clock()); }));
}

Json reject_ai_proposal(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    // The reason and the correction note are separate optional texts; either may be absent without
    // affecting the other.
    const auto reason = args.opt_text("reason");
    const auto note = args.opt_text("correctionNote");
    on_db(context, [&](Connection& c) { reject_proposal(c, ref.id, ref.expected_updated_at, reason, note, clock()); });
    return nullptr;
}

Json delete_ai_proposal(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    on_db(context, [&](Connection& c) { delete_proposal_checked(c, ref.id, ref.expected_updated_at, clock()); });
    return nullptr;
}

Json resolve_ai_proposal(CommandContext& context, const CommandArgs& args) {
    const ProposalRef ref(args);
    return to_json(
        on_db(context, [&](Connection& c) { return resolve_proposal_target(c, ref.id, ref.expected_updated_at, clock()); }));
}

}  // namespace qalo::commands
