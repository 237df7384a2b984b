/*
 * Confirms AI proposals one at a time or as a group, lists the receipts and undoes a confirmation
 * by its receipt. Arguments are first turned into ConfirmationItem values, and the database work
 * then runs through on_db on the shared connection. The single form reads its fields straight from
 * the arguments, while the group form parses each array element with selected_proposal.
 */
#include "commands/confirmation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "confirmation/confirmation.hpp"
#include "confirmation/receipts.hpp"
#include "ipc/args.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"

namespace qalo::commands {
namespace {

// Returns whatever the closure returns, including nothing, which is how undo_ai_confirmation uses
// it.
template <typename F>
auto on_db(CommandContext& context, F&& closure) {
    return run_db(context.state.db, std::forward<F>(closure));
}

// One element of "items"; a wrong member rejects the whole call before any database work.
ConfirmationItem selected_proposal(const CommandArgs& args, const Json& value, std::size_t index) {
    // Names the element in every error text, counting from zero: a bad number in the third element
    // is reported as items[2].expectedUpdatedAt.
    const std::string where = fmt::format("items[{}]", index);
    if (!value.is_object()) args.fail("items", fmt::format("{}: {}", where, json_type_mismatch(value, "a map")));
    // Required member: absence and a wrong type get different messages. The lines after each check
    // rely on args.fail not returning, since they use the iterator or the number at once.
    auto integer = [&](const char* key) {
        const auto found = value.find(key);
        if (found == value.end()) args.fail("items", fmt::format("{}: missing field `{}`", where, key));
        const auto number = json_int64(*found);
        if (!number) args.fail("items", fmt::format("{}.{}: {}", where, key, json_type_mismatch(*found, "i64")));
        return *number;
    };
    // Optional member: absent and null both give nullopt, but a value of another type, such as 5,
    // is still refused.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = value.find(key);
        if (found == value.end() || found->is_null()) return std::nullopt;
        if (!found->is_string()) {
            args.fail("items", fmt::format("{}.{}: {}", where, key, json_type_mismatch(*found, "a string")));
        }
        return found->get<std::string>();
    };
    // edited_payload is left unset, because the group form does not read one; edits go through
    // confirm_ai_proposal.
    ConfirmationItem item;
    item.id = integer("id");
    item.expected_updated_at = integer("expectedUpdatedAt");
    item.correction_note = text("correctionNote");
    item.current_record_token = text("currentRecordToken");
    return item;
}

}  // namespace

Json confirm_ai_proposal(CommandContext& context, const CommandArgs& args) {
    ConfirmationItem item;
    item.id = args.int64("id");
    item.expected_updated_at = args.int64("expectedUpdatedAt");
    item.edited_payload = args.opt_value("editedPayload");
    item.correction_note = args.opt_text("correctionNote");
    item.current_record_token = args.opt_text("currentRecordToken");
    // The closure moves item out of this function's frame, so it is good for one run only.
    return to_json(on_db(context, [&](Connection& c) { return confirm_single_proposal(c, std::move(item)); }));
}

Json confirm_ai_proposal_group(CommandContext& context, const CommandArgs& args) {
    const Json list = args.value("items");
    if (!list.is_array()) args.fail("items", json_type_mismatch(list, "a sequence"));
    std::vector<ConfirmationItem> items;
    // The whole list is parsed before on_db is called, so a bad last element stops the call with
    // no proposal confirmed. An empty array passes through as an empty list.
    for (std::size_t i = 0; i < list.size(); ++i) items.push_back(selected_proposal(args, list[i], i));
    return to_json(on_db(context, [&](Connection& c) { return confirm_proposals_with_receipt(c, items); }));
}

Json list_confirmation_receipts(CommandContext& context, const CommandArgs&) {
    return json_array_of(on_db(context, [&](Connection& c) { return query_proposal_receipts(c); }));
}

// The receipt is identified by text, unlike proposals, which have integer ids.
Json undo_ai_confirmation(CommandContext& context, const CommandArgs& args) {
    const std::string receipt_id = args.text("receiptId");
    on_db(context, [&](Connection& c) { undo_proposal_receipt(c, receipt_id); });
    return nullptr;
}

}  // namespace qalo::commands
