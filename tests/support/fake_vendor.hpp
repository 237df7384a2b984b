#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A model vendor on 127.0.0.1 for tests: answers POSTs under any path from a script
// of replies (the last one repeats), GETs of model directory pages by their target
// (path and query; unknown targets get 404), and records what each attempt sent.
namespace qalo::test {

struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool truncate = false;  // declares the full length, sends half, closes
};

struct RecordedRequest {
    std::string method;
    std::string path;  // for GET the whole target, query included
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class FakeVendor {
public:
    FakeVendor();
    ~FakeVendor();
    FakeVendor(const FakeVendor&) = delete;
    FakeVendor& operator=(const FakeVendor&) = delete;

    void script(std::vector<FakeReply> replies);
    void serve_get(const std::string& target, FakeReply reply);
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::vector<RecordedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qalo::test
