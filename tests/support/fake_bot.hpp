#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "weixin/protocol.hpp"

// A WeChat bot service on 127.0.0.1 for tests. Its transport sends every request for
// the vendor's https origin (or any host under it) to the fake instead, over plain
// http, and records the host it was meant for. The long poll answers queued
// batches in order; without one it holds the request for `hold` and answers none.
namespace qalo::test {

struct BotRequest {
    std::string host;    // the host the client addressed
    std::string method;
    std::string path;    // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct BotReply {
    int status = 200;
    std::string body = "{}";
};

class FakeBotService {
public:
    FakeBotService();
    ~FakeBotService();
    FakeBotService(const FakeBotService&) = delete;
    FakeBotService& operator=(const FakeBotService&) = delete;

    // Replaces the answer of a path ("/ilink/bot/sendmessage").
    void on(const std::string& path, std::function<BotReply(const BotRequest&)> handler);
    // The answers of get_qrcode_status in order; the last one repeats.
    void script_status(std::vector<BotReply> replies);
    // One long-poll answer, given to the next poll (or the one waiting now).
    void queue_updates(BotReply reply);
    void set_hold(std::chrono::milliseconds hold);

    std::vector<BotRequest> requests(const std::string& path) const;
    std::shared_ptr<weixin::WeixinTransport> transport();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qalo::test
