#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "ai/provider.hpp"

// Checking that a configured model answers: the smallest request over the model's own
// protocol. Only a test whose connection and model stayed as they were marks the model
// available. No lock is held during the request.
namespace qalo {

class Connection;
class CredentialStore;
class SharedConnection;

struct ProviderTestOptions {
    std::chrono::milliseconds total_timeout{20'000};
    std::chrono::milliseconds connect_timeout{12'000};
};

// Marks the model available when both rows still equal the snapshots. Throws DbError.
void confirm_model_available(Connection& c, const ProviderConnection& connection, const ProviderModel& model);

// "连接成功（model={}，协议={}）" or throws CommandError with the text to show.
std::string test_provider_model(SharedConnection& db, CredentialStore& store, std::int64_t provider_model_id,
                                const ProviderTestOptions& options = {});
// The older single-model row through the full model call; records nothing.
std::string test_provider_connection(SharedConnection& db, CredentialStore& store, std::int64_t id);

}  // namespace qalo
