#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace qalo {

class CredentialStore;
class SharedConnection;

// Answers one queued turn: claims it, collects its evidence on a connection of its
// own, asks the routed model with no lock held, checks the answer against the pack
// (keeping a fallback), and stores it. The turn object is the result; every failure
// after the claim is stored on the turn and thrown as a CommandError with its text.
Json run_ask_workbench(SharedConnection& db, CredentialStore& store, std::int64_t turn_id,
                       const std::optional<std::string>& locale);

}  // namespace qalo
