#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One plain HTTP exchange over libcurl, for clients other than the model calls: no
// redirects followed, certificate checks on, proxies from the environment, a cap on
// the answer body, and a cancel that ends a waiting request at once.
namespace qalo {

struct HttpExchangeRequest {
    std::string method = "POST";  // "GET" sends no body
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{40'000};
    std::size_t body_cap = 1'048'576;
};

struct HttpExchangeResult {
    enum class Failure { None, Network, Oversize, Cancelled };
    Failure failure = Failure::None;
    long status = 0;   // set when the status line arrived
    std::string body;  // read only for 2xx answers
};

// Shared by the one exchange it is given to and whoever may cancel it; once
// cancelled it stays cancelled and any later exchange ends at once.
class HttpCancel {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    friend HttpExchangeResult perform_http_exchange(const HttpExchangeRequest&, HttpCancel*);
    std::mutex mutex_;
    void* multi_ = nullptr;  // the exchange waiting now, woken by cancel()
    std::atomic<bool> cancelled_{false};
};

HttpExchangeResult perform_http_exchange(const HttpExchangeRequest& request, HttpCancel* cancel = nullptr);

// The proxy of the environment for a request (https_proxy, http_proxy, all_proxy,
// no_proxy, lower case first); loopback requests never go through a proxy.
void use_environment_proxy(void* curl, bool https, bool local);

}  // namespace qalo
