// Calls, replies and events over the /ipc WebSocket.
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_fixture.hpp"
#include "support/ipc_client.hpp"

namespace qalo {
namespace {

using nlohmann::json;
using testing::IpcClient;
using testing::Served;
using testing::eventually;

// ---- calls and events ----

class IpcServerCalls : public ::testing::Test {
protected:
    Served served;
    std::unique_ptr<IpcClient> client = IpcClient::connected(served.server.new_launch_url());
};

TEST_F(IpcServerCalls, AnswersResultsAndFailuresWithTheCallsId) {
    EXPECT_EQ(client->call("echo", {{"a", 1}}), json({{"id", 1}, {"ok", {{"cmd", "echo"}, {"args", {{"a", 1}}}}}}));
    EXPECT_EQ(client->call("fail", json::object()), json({{"id", 2}, {"error", "boom"}}));
    EXPECT_EQ(client->call("throw", json::object()), json({{"id", 3}, {"error", "kaput"}}));

    client->send_text(R"({"id":"s-1","cmd":"echo"})");
    EXPECT_EQ(client->await_reply("s-1")["ok"]["args"], json::object());

    // A second answer to one call never reaches the window.
    EXPECT_EQ(client->call("twice", json::object()), json({{"id", 4}, {"ok", 1}}));
    EXPECT_EQ(client->call("echo", json::object())["id"], 5);
    EXPECT_FALSE(client->next_message(std::chrono::milliseconds(0)));
}

TEST_F(IpcServerCalls, MatchesAnswersGivenInTheOppositeOrder) {
    const json first = client->send_call("hold", {{"n", 1}});
    const json second = client->send_call("hold", {{"n", 2}});
    const auto replies = served.log.wait_held(2);
    ASSERT_EQ(replies.size(), 2u);
    std::thread([&] { replies[1](IpcReply::result("second")); }).join();
    replies[0](IpcReply::result("first"));

    EXPECT_EQ(client->next_message(), json({{"id", second}, {"ok", "second"}}));
    EXPECT_EQ(client->next_message(), json({{"id", first}, {"ok", "first"}}));
}

TEST_F(IpcServerCalls, AnswersMalformedFramesAndKeepsTheSocket) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::pair<std::string, json>> frames = {
        {"not json", nullptr},
        {R"({"id":1,"cmd":"echo")", nullptr},
        {R"([1,"echo"])", nullptr},
        {R"({"cmd":"echo"})", nullptr},
        {R"({"id":{"n":1},"cmd":"echo"})", nullptr},
        {R"({"id":11})", 11},
        {R"({"id":"x","cmd":5})", "x"},
        {R"({"id":12,"cmd":"echo","args":)" + deep + "}", nullptr},
    };
    for (const auto& [frame, id] : frames) {
        SCOPED_TRACE(frame);
        client->send_text(frame);
        const auto reply = client->next_message();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["id"], id);
        EXPECT_TRUE((*reply)["error"].is_string());
        EXPECT_FALSE(reply->contains("ok"));
    }
    EXPECT_TRUE(client->is_open());
    EXPECT_EQ(served.log.calls(), 0u);
    EXPECT_EQ(client->call("echo", {{"still", true}})["ok"]["args"], json({{"still", true}}));
}

TEST_F(IpcServerCalls, BinaryFrameIsABytesCall) {
    std::string frame = "{\"id\":7,\"cmd\":\"echo\"}\n";
    frame += std::string("\0\x01\xff" "payload", 10);
    client->send_binary(frame);
    EXPECT_EQ(client->await_reply(7), json({{"id", 7}, {"ok", {{"cmd", "echo"}, {"args", nullptr}}}}));
    EXPECT_EQ(served.log.last(), std::make_pair(std::string("echo"), true));
}

TEST_F(IpcServerCalls, MessagesUpToTheLimitAreReadLargerOnesCloseTheSocket) {
    const std::size_t limit = 16u * 1024u * 1024u;
    const std::string head = R"({"id":1,"cmd":"fail","args":")";
    std::string frame = head + std::string(limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(frame.size(), limit);
    // Generous waits: moving 16 MiB through a sanitiser build is slow.
    const auto patience = std::chrono::minutes(2);
    client->send_text(frame);
    EXPECT_EQ(client->await_reply(1, patience)["error"], "boom");

    frame.insert(head.size(), "x");
    client->send_text(std::move(frame));
    EXPECT_EQ(client->wait_closed(patience), 1009);  // message too big
}

TEST_F(IpcServerCalls, EventsReachEveryWindow) {
    auto second = IpcClient::connected(served.server.new_launch_url());
    EXPECT_EQ(served.server.connection_count(), 2u);
    served.server.emit("quick-capture", {{"text", "note"}});
    const json expected = {{"event", "quick-capture"}, {"payload", {{"text", "note"}}}};
    EXPECT_EQ(client->next_event(), expected);
    EXPECT_EQ(second->next_event(), expected);
}

TEST_F(IpcServerCalls, ReplyAfterTheWindowLeftIsDropped) {
    client->send_call("hold", json::object());
    const auto replies = served.log.wait_held(1);
    ASSERT_EQ(replies.size(), 1u);
    client->close();
    ASSERT_TRUE(eventually([&] { return served.server.connection_count() == 0; }));

    std::thread([&] { replies[0](IpcReply::result("late")); }).join();
    served.server.emit("ai-job-finished", json::object());

    auto next = IpcClient::connected(served.server.new_launch_url());
    EXPECT_EQ(next->call("echo", json::object())["ok"]["cmd"], "echo");
    EXPECT_FALSE(next->next_message(std::chrono::milliseconds(0)));
}

TEST_F(IpcServerCalls, StopClosesSocketsAndLaterUseIsHarmless) {
    client->send_call("hold", json::object());
    const auto replies = served.log.wait_held(1);
    ASSERT_EQ(replies.size(), 1u);

    served.server.stop();
    EXPECT_EQ(client->wait_closed(), 1001);  // going away
    EXPECT_EQ(served.server.connection_count(), 0u);
    served.server.stop();
    replies[0](IpcReply::result("late"));
    served.server.emit("quick-capture", json::object());
    EXPECT_EQ(testing::http_request(served.server.port(), "/").status, 0u);
}

}  // namespace
}  // namespace qalo
