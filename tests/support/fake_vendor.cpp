/*
 * Runs an HTTP server on a thread of its own, bound to a free loopback port, and answers from
 * state the test fills in. Handlers run on the server's threads while the test calls in from its
 * own, so the script, the pages and the recording are touched only under one mutex. A request is
 * recorded before its reply is chosen.
 */
#include "support/fake_vendor.hpp"

#include <httplib.h>

namespace qalo::test {

struct FakeVendor::Impl {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::deque<FakeReply> replies;
    std::vector<RecordedRequest> recorded;
    std::map<std::string, FakeReply> pages;
};

namespace {

std::map<std::string, std::string> lower_headers(const httplib::Request& req) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent more than once keeps the value met last.
        out[name] = v;
    }
    return out;
}

}  // namespace

FakeVendor::FakeVendor() : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    im.server.Post(".*", [&im](const httplib::Request& req, httplib::Response& res) {
        FakeReply reply;
        {
            // The lock ends before any delay, so a slow reply doesn't hold up requests(). With A
            // and B scripted, three POSTs get A, B and B; with nothing scripted, the default 200
            // and an empty body go out.
            std::lock_guard lock(im.mutex);
            im.recorded.push_back({"POST", req.path, lower_headers(req), req.body});
            if (!im.replies.empty()) {
                reply = im.replies.front();
                if (im.replies.size() > 1) im.replies.pop_front();
            }
        }
        // This check follows the pop, so a refused request still uses up a scripted reply.
        if (req.body.find("\"stream\"") != std::string::npos) {
            res.status = 400;
            res.set_content(R"({"error":"stream refused"})", "application/json");
            return;
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.truncate) {
            const std::string body = reply.body;
            res.set_content_provider(body.size(), "application/json",
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The half already sent moves offset past zero, so the
                                         // second call fails and the connection ends early: a
                                         // 10-byte body is declared as 10 and stops after 5.
                                         if (offset > 0) return false;
                                         sink.write(body.data(), body.size() / 2);
                                         return true;
                                     });
            return;
        }
        res.set_content(reply.body, "application/json");
    });
    im.server.Get(".*", [&im](const httplib::Request& req, httplib::Response& res) {
        FakeReply reply{404, R"({"error":"no such page"})"};
        {
            std::lock_guard lock(im.mutex);
            im.recorded.push_back({"GET", req.target, lower_headers(req), {}});
            if (const auto it = im.pages.find(req.target); it != im.pages.end()) reply = it->second;
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, "application/json");
    });
    im.port = im.server.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread; the port is already known from
    // the bind.
    im.thread = std::thread([&im] { im.server.listen_after_bind(); });
    while (!im.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeVendor::~FakeVendor() {
    // The join comes before impl_ is freed because the handlers hold a reference to it.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeVendor::script(std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.assign(replies.begin(), replies.end());
}

void FakeVendor::serve_get(const std::string& target, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages[target] = std::move(reply);
}

std::string FakeVendor::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RecordedRequest> FakeVendor::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

}  // namespace qalo::test
