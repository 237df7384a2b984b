#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qalo::testing {

inline constexpr const char* syncthing_program = "/usr/bin/syncthing";

// A syncthing of the test's own: keys, configuration, database and log under `home`; GUI and
// REST API on a free loopback port; discovery, relays, NAT, reports and upgrades off. It
// shares one folder ("qalo") with one peer, reached at tcp://127.0.0.1:<its port>.
class SyncthingInstance {
public:
    explicit SyncthingInstance(std::filesystem::path home);  // generates the keys
    ~SyncthingInstance();
    SyncthingInstance(const SyncthingInstance&) = delete;
    SyncthingInstance& operator=(const SyncthingInstance&) = delete;

    const std::string& device_id() const { return device_id_; }
    // Writes the configuration, sharing `folder` with `peer`, and starts it.
    void start(const std::filesystem::path& folder, const SyncthingInstance& peer);
    void wait_until_serving() const;  // throws, with the log, when its API does not come up

    nlohmann::json get(const std::string& target) const;
    void post(const std::string& target) const;

    bool connected_to(const SyncthingInstance& peer) const;
    // Picks up what was written to the folder meanwhile; returns once the scan is done.
    void scan() const;
    // Idle, needing nothing, holding the peer's latest index, and by it the peer needs nothing.
    bool in_sync_with(const SyncthingInstance& peer) const;
    nlohmann::json folder_errors() const;  // what the folder failed to pull, as the API lists it
    std::string log() const;

private:
    std::string config_for(const std::filesystem::path& folder, const SyncthingInstance& peer) const;

    std::filesystem::path home_;
    std::string device_id_;
    std::string api_key_;
    std::uint16_t gui_port_ = 0;
    std::uint16_t listen_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace qalo::testing
