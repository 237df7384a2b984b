// Calls, replies and events over the /ipc WebSocket.
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_fixture.hpp"
#include "support/command_fixture.hpp"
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
    // Declared after the server because connecting needs a running one; it is also destroyed
    // first. The client numbers its own calls from 1, and the tests below count on that.
    std::unique_ptr<IpcClient> client = IpcClient::connected(served.server.new_launch_url());
};

TEST_F(IpcServerCalls, AnswersResultsAndFailuresWithTheCallsId) {
    EXPECT_EQ(client->call("echo", {{"a", 1}}), json({{"id", 1}, {"ok", {{"cmd", "echo"}, {"args", {{"a", 1}}}}}}));
    EXPECT_EQ(client->call("fail", json::object()), json({{"id", 2}, {"error", "boom"}}));
    EXPECT_EQ(client->call("throw", json::object()), json({{"id", 3}, {"error", "kaput"}}));
    // A coded failure keeps its text as the error, for readers that know no codes.
    EXPECT_EQ(client->call("refuse", json::object()),
              json({{"id", 4},
                    {"error", "标题 不能为空"},
                    {"failure", {{"code", "works.title_required"}, {"params", {{"field", "标题"}}}, {"text", "标题 不能为空"}}}}));

    // Sent as raw text, so it uses up none of the client's numbers: the four calls above took 1 to
    // 4 and the next one is 5. It also has no args, which the handler sees as an empty object.
    client->send_text(R"({"id":"s-1","cmd":"echo"})");
    EXPECT_EQ(client->await_reply("s-1")["ok"]["args"], json::object());

    // A second answer to one call never reaches the window.
    EXPECT_EQ(client->call("twice", json::object()), json({{"id", 5}, {"ok", 1}}));
    // Serves as a marker. A second answer to call 5 was given before this call was even sent, so
    // once reply 6 is in, a zero wait is enough to find a stray frame.
    EXPECT_EQ(client->call("echo", json::object())["id"], 6);
    EXPECT_FALSE(client->next_message(std::chrono::milliseconds(0)));
}

// A result written as text goes out as it is, in one frame under the call's id, small
// or past the size that puts it on pages of its own.
TEST_F(IpcServerCalls, AnswersWrittenAsTextAreSentAsTheyAre) {
    EXPECT_EQ(client->call("text", {{"json", R"([1,"二",{"a":null}])"}}),
              json({{"id", 1}, {"ok", {1, "二", {{"a", nullptr}}}}}));
    // The quotes make it a JSON text of 3 MiB plus two bytes; once parsed they are gone, so the
    // size checked below is exactly 3,145,728.
    const std::string long_text = "\"" + std::string(3 * 1024 * 1024, 'x') + "\"";
    EXPECT_EQ(client->call("text", {{"json", long_text}})["ok"].get<std::string>().size(), 3u * 1024 * 1024);
    // A small call right after the long answer shows that the connection is still in step.
    EXPECT_EQ(client->call("echo", json::object())["id"], 3);
}

TEST_F(IpcServerCalls, MatchesAnswersGivenInTheOppositeOrder) {
    const json first = client->send_call("hold", {{"n", 1}});
    const json second = client->send_call("hold", {{"n", 2}});
    // Waits until both calls are held, in the order they were sent, so replies[1] belongs to the
    // second one.
    const auto replies = served.log.wait_held(2);
    ASSERT_EQ(replies.size(), 2u);
    // Answers from a thread that is not the test's. The join completes this answer before the
    // first call gets its own, which fixes the order expected below.
    std::thread([&] { replies[1](IpcReply::result("second")); }).join();
    replies[0](IpcReply::result("first"));

    EXPECT_EQ(client->next_message(), json({{"id", second}, {"ok", "second"}}));
    EXPECT_EQ(client->next_message(), json({{"id", first}, {"ok", "first"}}));
}

// ---- frames that are not plain calls ----

// A server in front of the real dispatcher, answering unknown commands as the shell
// does; "echo" answers its own arguments.
struct DispatchedServer {
    // Comes before the server because the handler dispatches into it, so it has to be built
    // earlier and destroyed later.
    testing::CommandFixture fixture;
    IpcServer server{options()};
    DispatchedServer() { server.start(); }

    IpcServer::Options options() {
        IpcServer::Options o;
        o.on_call = [this](IpcCall call) {
            if (call.cmd == "echo") return call.reply(IpcReply::result(*call.args));
            // A false from dispatch means no command had that name. The reply is then still owed
            // and is given here, so the call does not stay open.
            if (!fixture.dispatcher.dispatch(call)) call.reply(IpcReply::failure("Command " + call.cmd + " not found"));
        };
        return o;
    }
};

// Balanced empty arrays: nested(2) is "[[]]". The depth counts arrays only, not the call object
// they are put into.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct FrameCase {
    const char* name;
    std::string frame;
    json answer;  // the whole reply frame
};

// The rows share one connection and one fixture, so a bad frame that damaged the session would
// show in the rows after it. A frame whose id cannot be read is still answered, under a null id.
TEST(IpcWireFrames, EveryFrameGetsOneAnswerUnderTheIdItCarries) {
    DispatchedServer served;
    auto client = IpcClient::connected(served.server.new_launch_url());
    const std::string deep_args_error =
        "invalid args for command `echo`: arrays and objects nested deeper than 128 levels";
    // At the limit, nested(127) inside the call object makes 128 levels and passes; nested(128)
    // makes 129 and is refused. The deep row that is not JSON cuts 20,000 brackets to 15,000,
    // leaving 5,000 arrays open. In the broken rows the id is reported only if it came before the
    // break. The create_inbox_item row expects record id 1 because no other row creates an item.
    const std::vector<FrameCase> cases = {
        // Lone surrogate escapes, as JSON.stringify writes a broken character of user text,
        // become U+FFFD; pairs and escaped backslashes stay what they are.
        {"lone high surrogate", R"({"id":1,"cmd":"echo","args":{"text":"a\ud800b"}})",
         {{"id", 1}, {"ok", {{"text", "a\uFFFDb"}}}}},
        {"lone low surrogate", R"({"id":2,"cmd":"echo","args":{"text":"\udc00"}})",
         {{"id", 2}, {"ok", {{"text", "\uFFFD"}}}}},
        {"high surrogate before a plain escape", R"({"id":3,"cmd":"echo","args":{"t":"\uD800\u0041"}})",
         {{"id", 3}, {"ok", {{"t", "\uFFFDA"}}}}},
        {"high surrogate at the end of the text", R"({"id":4,"cmd":"echo","args":{"t":"x\ud83d"}})",
         {{"id", 4}, {"ok", {{"t", "x\uFFFD"}}}}},
        {"surrogate pair", R"({"id":5,"cmd":"echo","args":{"t":"\ud83d\ude00"}})",
         {{"id", 5}, {"ok", {{"t", "\U0001F600"}}}}},
        {"escaped backslash before u", R"({"id":6,"cmd":"echo","args":{"t":"\\ud800"}})",
         {{"id", 6}, {"ok", {{"t", "\\ud800"}}}}},
        {"lone surrogate in a key", R"({"id":7,"cmd":"echo","args":{"\udfff":1}})",
         {{"id", 7}, {"ok", {{"\uFFFD", 1}}}}},
        {"lone surrogate reaching a command", R"({"id":8,"cmd":"create_inbox_item","args":{"content":"记\ud800录"}})",
         {{"id", 8}, {"ok", {{"id", 1}, {"content", "记\uFFFD录"}}}}},
        // Nesting: the limit counts the call object itself.
        {"args at the nesting limit", R"({"id":10,"cmd":"echo","args":)" + nested(127) + "}",
         {{"id", 10}, {"ok", json::parse(nested(127))}}},
        {"args one past the limit", R"({"id":11,"cmd":"echo","args":)" + nested(128) + "}",
         {{"id", 11}, {"error", deep_args_error}}},
        {"args nested 10,000 deep", R"({"id":12,"cmd":"echo","args":{"a":)" + nested(10'000) + "}}",
         {{"id", 12}, {"error", deep_args_error}}},
        {"deep args before the id", R"({"args":)" + nested(10'000) + R"(,"cmd":"echo","id":13})",
         {{"id", 13}, {"error", deep_args_error}}},
        {"deep member beside args", R"({"id":14,"cmd":"echo","extra":)" + nested(500) + "}",
         {{"id", 14}, {"error", "call nested too deeply"}}},
        // Frames that are no call, or whose id cannot be read.
        {"not JSON", "not json", {{"id", nullptr}, {"error", "malformed JSON"}}},
        {"deep and not JSON", nested(10'000).substr(0, 15'000), {{"id", nullptr}, {"error", "malformed JSON"}}},
        {"broken before the id", R"({"cmd":"echo","args":{"a":tru},"id":20})",
         {{"id", nullptr}, {"error", "malformed JSON"}}},
        {"broken after the id", R"({"id":21,"cmd":"echo","args":{"a":tru}})", {{"id", 21}, {"error", "malformed JSON"}}},
        {"cut short after the id", R"({"id":22,"cmd":"echo")", {{"id", 22}, {"error", "malformed JSON"}}},
        {"not an object", R"([1,"echo"])", {{"id", nullptr}, {"error", "a call must be a JSON object"}}},
        {"missing id", R"({"cmd":"echo"})", {{"id", nullptr}, {"error", "call without a number or string id"}}},
        {"object id", R"({"id":{"n":1},"cmd":"echo"})",
         {{"id", nullptr}, {"error", "call without a number or string id"}}},
        {"null id", R"({"id":null,"cmd":"echo"})", {{"id", nullptr}, {"error", "call without a number or string id"}}},
        {"missing cmd", R"({"id":30})", {{"id", 30}, {"error", "call without a string cmd"}}},
        {"number cmd", R"({"id":"x","cmd":5})", {{"id", "x"}, {"error", "call without a string cmd"}}},
        {"unknown command", R"({"id":31,"cmd":"no_such_command"})",
         {{"id", 31}, {"error", "Command no_such_command not found"}}},
        {"the last of two ids", R"({"id":32,"id":33,"cmd":"echo"})", {{"id", 33}, {"ok", json::object()}}},
        {"args not an object", R"({"id":34,"cmd":"list_dir","args":[1]})",
         {{"id", 34},
          {"error", "invalid args `path` for command `list_dir`: command list_dir missing required key path"}}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        client->send_text(c.frame);
        auto reply = client->next_message();
        ASSERT_TRUE(reply);
        // Asking contains first matters: operator[] would add a null "ok" to an error reply and
        // spoil the comparison. Erasing a key that is absent does nothing, so echoed arguments
        // pass through unchanged.
        if (reply->contains("ok") && (*reply)["ok"].is_object()) {
            // Stored records carry their creation time.
            (*reply)["ok"].erase("created_at");
            (*reply)["ok"].erase("processed_at");
            (*reply)["ok"].erase("converted_to_type");
            (*reply)["ok"].erase("converted_to_id");
        }
        EXPECT_EQ(*reply, c.answer);
        // Nothing marks the end of a row, so a short wait is needed to catch an extra frame. Left
        // unread, it would be taken for the next row's answer.
        EXPECT_FALSE(client->next_message(std::chrono::milliseconds(20))) << "a second answer";
    }
    // After all the refused frames the same socket is still open and still answers calls.
    EXPECT_TRUE(client->is_open());
    EXPECT_EQ(client->call("echo", {{"still", true}})["ok"], json({{"still", true}}));
}

// A binary frame is a JSON head, a newline and then raw bytes. The head gives the id and command,
// while the args arrive as null.
TEST_F(IpcServerCalls, BinaryFrameIsABytesCall) {
    std::string frame = "{\"id\":7,\"cmd\":\"echo\"}\n";
    // The explicit length is needed because the bytes begin with a NUL, where a plain C string
    // would end: three single bytes and the seven of "payload" make 10.
    frame += std::string("\0\x01\xff" "payload", 10);
    client->send_binary(frame);
    EXPECT_EQ(client->await_reply(7), json({{"id", 7}, {"ok", {{"cmd", "echo"}, {"args", nullptr}}}}));
    // The flag is what tells the handler that this call came with bytes; the text calls elsewhere
    // have it false.
    EXPECT_EQ(served.log.last(), std::make_pair(std::string("echo"), true));
}

TEST_F(IpcServerCalls, MessagesUpToTheLimitAreReadLargerOnesCloseTheSocket) {
    const std::size_t limit = 16u * 1024u * 1024u;
    const std::string head = R"({"id":1,"cmd":"fail","args":")";
    // The filler makes up what the head and the two closing characters leave, so the frame is
    // exactly 16,777,216 bytes. "fail" is used because its answer stays short whatever the args
    // are.
    std::string frame = head + std::string(limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(frame.size(), limit);
    // Generous waits: moving 16 MiB through a sanitiser build is slow.
    const auto patience = std::chrono::minutes(2);
    client->send_text(frame);
    EXPECT_EQ(client->await_reply(1, patience)["error"], "boom");

    // Goes inside the args string, so the frame remains valid JSON and its size, now one byte
    // over, is the only reason to refuse it.
    frame.insert(head.size(), "x");
    client->send_text(std::move(frame));
    EXPECT_EQ(client->wait_closed(patience), 1009);  // message too big
}

TEST_F(IpcServerCalls, EventsReachEveryWindow) {
    // Needs a link of its own, as the fixture's client has already spent the first one.
    auto second = IpcClient::connected(served.server.new_launch_url());
    // Both windows must be registered before the event goes out, since an event is sent to those
    // connected at that moment.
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
    // The server learns of the close on its own time. Without this wait the reply below could
    // still find the connection and the test would not cover a departed window.
    ASSERT_TRUE(eventually([&] { return served.server.connection_count() == 0; }));

    std::thread([&] { replies[0](IpcReply::result("late")); }).join();
    served.server.emit("ai-job-finished", json::object());

    // A new window gets neither the late reply nor the event emitted while nobody was connected:
    // nothing is kept for later delivery.
    auto next = IpcClient::connected(served.server.new_launch_url());
    EXPECT_EQ(next->call("echo", json::object())["ok"]["cmd"], "echo");
    EXPECT_FALSE(next->next_message(std::chrono::milliseconds(0)));
}

TEST_F(IpcServerCalls, StopClosesSocketsAndLaterUseIsHarmless) {
    client->send_call("hold", json::object());
    // Keeps a call unanswered across the stop, so that its reply function is used after its socket
    // is gone.
    const auto replies = served.log.wait_held(1);
    ASSERT_EQ(replies.size(), 1u);

    served.server.stop();
    EXPECT_EQ(client->wait_closed(), 1001);  // going away
    EXPECT_EQ(served.server.connection_count(), 0u);
    // Stopping twice must do no more than stopping once.
    served.server.stop();
    // The reply function outlives the connection; calling it now has nowhere to deliver and must
    // simply return.
    replies[0](IpcReply::result("late"));
    served.server.emit("quick-capture", json::object());
    // The port number can still be read after the stop, but nobody answers there: 0 stands for no
    // HTTP response at all.
    EXPECT_EQ(testing::http_request(served.server.port(), "/").status, 0u);
}

}  // namespace
}  // namespace qalo
