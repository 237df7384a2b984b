#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "weixin/protocol.hpp"
#include "weixin/store.hpp"

namespace qalo {
struct AiJob;
}

// The running WeChat channel: the runtime lock over its tasks, the QR-code login in
// progress and the generation that every stop raises; and the operations behind
// the channel's commands.
namespace qalo {
class CredentialStore;
class JobRunner;
class SharedConnection;
}  // namespace qalo

namespace qalo::weixin {

inline constexpr std::string_view credential_service = "QaloDesktop.Weixin";

// What the channel needs of the program; bound once, before the first start.
struct WeixinHost {
    SharedConnection* db = nullptr;
    JobRunner* jobs = nullptr;
    CredentialStore* credentials = nullptr;
    std::function<void()> received;  // "weixin-received" to the front end
    std::function<bool()> quit_requested;
};

struct PendingLogin {
    std::string qrcode;
    std::string base_url;
    std::optional<std::string> verify_code;
    std::chrono::steady_clock::time_point started;
    bool polling = false;
};

class WeixinRuntime {
public:
    WeixinRuntime() = default;
    WeixinRuntime(const WeixinRuntime&) = delete;
    WeixinRuntime& operator=(const WeixinRuntime&) = delete;
    ~WeixinRuntime();  // stops the channel and waits for its tasks to end

    // The first call binds; later calls change nothing.
    void attach(WeixinHost host);
    bool attached();
    // Where requests go; the vendor over libcurl unless a test puts a fake there.
    void use_transport(std::shared_ptr<WeixinTransport> transport);
    // Monotonic time of the login's lifetime; tests move it.
    void use_steady_clock(std::function<std::chrono::steady_clock::time_point()> now);

    // Every operation throws WeixinError with the text to show.
    void start(std::optional<std::uint64_t> expected_generation = std::nullopt);
    void stop();
    // Stops and waits until no task of the channel runs (program exit).
    void shutdown();

    Json status();
    Json set_enabled(bool enabled);
    Json unlink();
    Json begin_login();
    Json poll_login();
    void submit_verify_code(const std::string& code);

    // For tests: the tasks of the running channel (0 or 2) and the generation.
    std::size_t running_tasks();
    std::uint64_t generation();

private:
    struct Task;
    struct ReplyQueue;

    void stop_locked();
    void start_locked(std::unique_lock<std::mutex>& lock);
    void receive_loop(std::stop_token stop, std::shared_ptr<Task> task, WeixinBinding binding, WeixinClient client, std::uint64_t generation,
                      std::shared_ptr<ReplyQueue> queue);
    static void send_loop(std::stop_token stop, std::shared_ptr<Task> task, WeixinClient client, std::string owner_id,
                          std::shared_ptr<ReplyQueue> queue);
    void start_admitted_job(const AiJob& job);
    Json confirm_login(std::unique_lock<std::mutex>& lock, const Json& reply, std::uint64_t generation);
    std::shared_ptr<WeixinTransport> transport();
    std::chrono::steady_clock::time_point steady_now();

    std::mutex mutex_;  // the runtime lock: always before the database's
    WeixinHost host_;
    bool attached_ = false;
    std::shared_ptr<WeixinTransport> transport_;
    std::function<std::chrono::steady_clock::time_point()> steady_now_;
    std::vector<std::shared_ptr<Task>> tasks_;
    std::vector<std::shared_ptr<Task>> stopped_;  // aborted, joined once they end
    std::optional<PendingLogin> pending_login_;
    std::uint64_t generation_ = 0;
};

// Whether the token fits the system credential store (1,280 UTF-16 code units).
bool token_fits_credential_store(std::string_view token);

}  // namespace qalo::weixin
