/*
 * Serves canned bot replies over loopback HTTP and keeps each request for later inspection. The
 * transport rewrites a request's URL to the local port and passes the intended host along in a
 * header; the server thread records the request, then asks `answer` for the reply. Tests script
 * replies from their own thread, so the scripts and the record share one mutex, and a condition
 * variable wakes a waiting long poll.
 */
#include "support/fake_bot.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace qalo::test {

struct FakeBotService::Impl {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Guards the fields below it; the server, port and thread are set up in the constructor.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::chrono::milliseconds hold{100};
    std::vector<BotRequest> recorded;
    std::map<std::string, std::function<BotReply(const BotRequest&)>> handlers;
    std::deque<BotReply> statuses;
    std::deque<BotReply> updates;

    // A handler set for the path wins over the built-in answers, including the long poll.
    BotReply answer(const BotRequest& request) {
        std::unique_lock lock(mutex);
        if (const auto it = handlers.find(request.path); it != handlers.end()) {
            // The handler is copied and run without the lock, so it may call back into the service
            // without deadlock, and replacing it meanwhile does not destroy the one running.
            auto handler = it->second;
            lock.unlock();
            return handler(request);
        }
        if (request.path == "/ilink/bot/get_qrcode_status") {
            if (statuses.empty()) return {200, R"({"status":"wait"})"};
            BotReply reply = statuses.front();
            // The last reply stays in the queue: with two scripted, the first poll gets the first
            // and every later poll the second.
            if (statuses.size() > 1) statuses.pop_front();
            return reply;
        }
        if (request.path == "/ilink/bot/getupdates") {
            // The wait releases the mutex, so replies can be queued meanwhile. It ends on a batch,
            // on shutdown or after `hold`.
            wake.wait_for(lock, hold, [&] { return stopping || !updates.empty(); });
            if (updates.empty()) return {200, R"({"ret":0,"msgs":[]})"};
            BotReply reply = updates.front();
            updates.pop_front();
            return reply;
        }
        if (request.path == "/ilink/bot/get_bot_qrcode") {
            return {200, R"({"qrcode":"ticket-secret-1","qrcode_img_content":"https://liteapp.weixin.qq.com/q/7Gh2"})"};
        }
        // Other paths succeed by default, so a test sets handlers only for the answers it cares
        // about.
        return {200, R"({"ret":0})"};
    }
};

namespace {

class LoopbackTransport final : public weixin::WeixinTransport {
public:
    explicit LoopbackTransport(int port) : port_(port) {}
    HttpExchangeResult exchange(const HttpExchangeRequest& request, HttpCancel* cancel) override {
        HttpExchangeRequest local = request;
        const std::string prefix = "https://";
        // The URL must start with the https scheme and have a slash after the host. For a host of
        // 6 characters the slash is at index 14, and 14 - 8 gives the length back.
        const std::size_t host_end = request.url.find('/', prefix.size());
        const std::string host = request.url.substr(prefix.size(), host_end - prefix.size());
        local.url = "http://127.0.0.1:" + std::to_string(port_) + request.url.substr(host_end);
        local.headers.emplace_back("X-Test-Host", host);
        return perform_http_exchange(local, cancel);
    }

private:
    int port_;
};

BotRequest record(const httplib::Request& req, const std::string& method) {
    BotRequest out;
    out.method = method;
    out.path = req.path;
    // A parameter given twice keeps the value met last.
    for (const auto& [k, v] : req.params) out.query[k] = v;
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        // `std::tolower` is undefined for negative values, hence the cast to `unsigned char`
        // first.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The added header is moved to `host`, so it does not appear among the client's own.
        if (name == "x-test-host") {
            out.host = v;
        } else {
            out.headers[name] = v;
        }
    }
    out.body = req.body;
    return out;
}

}  // namespace

FakeBotService::FakeBotService() : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    const auto serve = [&im](const std::string& method) {
        return [&im, method](const httplib::Request& req, httplib::Response& res) {
            const BotRequest request = record(req, method);
            {
                std::lock_guard lock(im.mutex);
                // Recorded before the answer is worked out, so a poll still being held already
                // shows up in `requests`.
                im.recorded.push_back(request);
            }
            const BotReply reply = im.answer(request);
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
        };
    };
    im.server.Post(".*", serve("POST"));
    im.server.Get(".*", serve("GET"));
    // Binding before the thread starts makes the port known to `transport`. The constructor then
    // waits until the server runs, so requests can follow at once.
    im.port = im.server.bind_to_any_port("127.0.0.1");
    im.thread = std::thread([&im] { im.server.listen_after_bind(); });
    while (!im.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBotService::~FakeBotService() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a poll about to sleep cannot miss it. Waking the polls
        // before stopping the server spares the join from waiting out `hold`.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeBotService::on(const std::string& path, std::function<BotReply(const BotRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

void FakeBotService::script_status(std::vector<BotReply> replies) {
    std::lock_guard lock(impl_->mutex);
    // Replaces what is left of an earlier script.
    impl_->statuses.assign(replies.begin(), replies.end());
}

void FakeBotService::queue_updates(BotReply reply) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->updates.push_back(std::move(reply));
    }
    impl_->wake.notify_all();
}

void FakeBotService::set_hold(std::chrono::milliseconds hold) {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = hold;
}

std::vector<BotRequest> FakeBotService::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<BotRequest> out;
    for (const auto& r : impl_->recorded) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::shared_ptr<weixin::WeixinTransport> FakeBotService::transport() {
    // The transport keeps only the port, so its requests reach the fake only while the service
    // exists.
    return std::make_shared<LoopbackTransport>(impl_->port);
}

}  // namespace qalo::test
