/*
 * Tests how a dispatcher finds a command by name, reads its arguments, chooses where it runs and
 * answers it. Small probe handlers are listed in a table under the modes Sync, Async, Read and
 * Lookup, and send() gives each call a reply that fulfils a promise, so a test can watch a future
 * to see whether a call is answered, waiting or overtaken. Gates held in globals keep a probe on
 * its thread until the test opens them; a gate must be assigned before the call that waits on it
 * is sent. The last test looks at the application's own command table instead of the probes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "db/error.hpp"
#include "db/shared_connection.hpp"
#include "ipc/args.hpp"
#include "support/command_fixture.hpp"

namespace qalo {
namespace {

using testing::CommandFixture;

// A small table of probe commands, one per argument kind.
Json probe_text(CommandContext&, const CommandArgs& a) { return a.text("query"); }
// A missing key and an explicit null both give an empty optional, hence "none" for either.
Json probe_opt(CommandContext&, const CommandArgs& a) {
    const auto v = a.opt_int64("limit");
    return v ? Json(*v) : Json("none");
}
Json probe_bool(CommandContext&, const CommandArgs& a) { return a.boolean("enabled"); }
Json probe_int(CommandContext&, const CommandArgs& a) { return a.int64("id"); }
Json probe_u32(CommandContext&, const CommandArgs& a) { return a.uint32("count"); }
Json probe_value(CommandContext&, const CommandArgs& a) { return a.value("payload"); }
// Arguments are read in turn and the first bad one throws, so {"first": 1} is reported for first
// although second is missing too.
Json probe_two(CommandContext&, const CommandArgs& a) {
    a.text("first");
    a.text("second");
    return nullptr;
}
// Reads no argument, so whatever JSON comes with the call is accepted, even an array.
Json probe_none(CommandContext&, const CommandArgs&) { return "ran"; }
Json probe_refuse(CommandContext&, const CommandArgs&) {
    throw Refusal("matters.resume_point_not_source", "进度点不能作为记录的出处", {{"kind", "resume_point"}});
}
// The database error is converted inside the handler by as_command_errors, which is how it gains
// the code db.no_row.
Json probe_missing_row(CommandContext&, const CommandArgs&) {
    return as_command_errors([]() -> Json { throw DbError::no_row(); });
}
// The "io error: " prefix is there to be removed: the answer must carry only the text after it,
// with an empty code.
Json probe_plain_failure(CommandContext&, const CommandArgs&) { throw std::runtime_error("io error: 主窗口不存在"); }

// Atomic because handlers raise it on their own threads while the test reads it.
std::atomic<int> slow_started{0};
// Counts itself before sleeping, so a call that has started but not finished is already visible.
Json probe_slow(CommandContext&, const CommandArgs& a) {
    ++slow_started;
    std::this_thread::sleep_for(std::chrono::milliseconds(a.int64("ms")));
    return a.int64("ms");
}

// Holds the command thread until the test opens the gate.
std::shared_future<void> gate_open;
// Waiting on a shared_future without a state is undefined, so gate_open must be set before this
// command is dispatched.
Json probe_gate(CommandContext&, const CommandArgs&) {
    gate_open.wait();
    return "gate";
}

// Holds a reader thread until the test opens this gate.
std::shared_future<void> read_gate_open;
Json probe_read_gate(CommandContext&, const CommandArgs&) {
    read_gate_open.wait();
    return "read gate";
}

// Holds the thread of the latest lookup; a test has to read it before another lookup overwrites
// it.
std::atomic<std::thread::id> lookup_thread;
Json probe_lookup(CommandContext&, const CommandArgs&) {
    lookup_thread = std::this_thread::get_id();
    return "found";
}

// Some handlers appear under two modes: probe_none as peek_value (Read) and no_args (Sync),
// probe_slow as slow_async and slow_sync. A difference in their timing therefore comes from the
// mode, not from the work.
constexpr CommandSpec probes[] = {
    {"hold_gate", CommandMode::Sync, &probe_gate}, {"peek_value", CommandMode::Read, &probe_none},
    {"hold_read", CommandMode::Read, &probe_read_gate},
    {"peek_key", CommandMode::Lookup, &probe_lookup},
    {"search", CommandMode::Sync, &probe_text},      {"list_opt", CommandMode::Sync, &probe_opt},
    {"set_flag", CommandMode::Sync, &probe_bool},    {"get_item", CommandMode::Sync, &probe_int},
    {"set_count", CommandMode::Sync, &probe_u32},    {"take_value", CommandMode::Sync, &probe_value},
    {"take_two", CommandMode::Sync, &probe_two},     {"no_args", CommandMode::Sync, &probe_none},
    {"slow_async", CommandMode::Async, &probe_slow}, {"slow_sync", CommandMode::Sync, &probe_slow},
    {"refuse", CommandMode::Sync, &probe_refuse},    {"missing_row", CommandMode::Read, &probe_missing_row},
    {"fail_plainly", CommandMode::Async, &probe_plain_failure},
};

// Member order matters: the context refers to state and app, and the dispatcher to the context, so
// each is built after what it uses and destroyed before it.
class DispatcherArgs : public ::testing::Test {
protected:
    testing::FakeAppHandle app;
    AppState state;
    CommandContext context{state, app};
    // Built without a reader scope, so its reads share the command thread with synchronous calls.
    Dispatcher dispatcher{probes, context};

    // The origin stands for the window a call comes from, and calls are ordered within it. Without
    // the through argument the call goes to the fixture's dispatcher.
    std::future<IpcReply> send(const std::string& cmd, Json args, std::uint64_t origin = 0,
                               Dispatcher* through = nullptr, std::function<void()> on_answer = {}) {
        // Shared with the reply, which may run on another thread after send() has returned.
        auto done = std::make_shared<std::promise<IpcReply>>();
        IpcCall call;
        call.cmd = cmd;
        call.args = std::make_shared<const Json>(std::move(args));
        call.origin = origin;
        call.reply = [done, on_answer](IpcReply reply) {
            // Runs before the promise is fulfilled, so once a test has the answer, the note for it
            // is already in the list.
            if (on_answer) on_answer();
            done->set_value(std::move(reply));
        };
        EXPECT_TRUE((through ? *through : dispatcher).dispatch(call)) << cmd;
        // A lookup may have been answered inside dispatch; the promise keeps that value, so taking
        // the future afterwards loses nothing.
        return done->get_future();
    }
    // The order in which calls are answered, as noted by their answers.
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::function<void()> note(std::string what) {
        return [this, what] {
            // Answers can arrive from several threads at once.
            std::lock_guard lock(order_mutex);
            order.push_back(what);
        };
    }
    // Waits for the answer and returns it as JSON text, so a string keeps its quotes (x becomes
    // "x" with them) and cannot be mistaken for a failure, which starts with "error: ".
    std::string answer(const std::string& cmd, Json args) {
        IpcReply reply = send(cmd, std::move(args)).get();
        return reply.ok ? reply.value->dump() : "error: " + reply.error;
    }
};

TEST_F(DispatcherArgs, ReadingRules) {
    struct Case {
        std::string cmd;
        Json args;
        std::string expected;
    };
    // The numeric cases sit at the edges. 9223372036854775807 is the largest i64 and passes,
    // 18446744073709551615 does not fit; 4294967296 is one above the largest u32, and -1 is below
    // its range. 3.0 is refused although it is whole, since its JSON type is floating point. Null
    // is a proper value for take_value, counts as absent for list_opt and is a type error for
    // search. Unknown keys such as extra are ignored.
    const Case cases[] = {
        {"search", Json::object(),
         "error: invalid args `query` for command `search`: command search missing required key query"},
        {"search", {{"query", "x"}, {"extra", 1}}, "\"x\""},
        {"search", {{"query", nullptr}},
         "error: invalid args `query` for command `search`: invalid type: null, expected a string"},
        {"list_opt", Json::object(), "\"none\""},
        {"list_opt", {{"limit", nullptr}}, "\"none\""},
        {"list_opt", {{"limit", 5}}, "5"},
        {"set_flag", {{"enabled", "true"}},
         "error: invalid args `enabled` for command `set_flag`: invalid type: string \"true\", expected a boolean"},
        {"set_flag", {{"enabled", false}}, "false"},
        {"get_item", {{"id", 3}}, "3"},
        {"get_item", {{"id", 3.0}},
         "error: invalid args `id` for command `get_item`: invalid type: floating point `3.0`, expected i64"},
        {"get_item", {{"id", 9223372036854775807LL}}, "9223372036854775807"},
        {"get_item", {{"id", 18446744073709551615ULL}},
         "error: invalid args `id` for command `get_item`: invalid value: integer `18446744073709551615`, expected i64"},
        {"set_count", {{"count", -1}},
         "error: invalid args `count` for command `set_count`: invalid value: integer `-1`, expected u32"},
        {"set_count", {{"count", 4294967296LL}},
         "error: invalid args `count` for command `set_count`: invalid value: integer `4294967296`, expected u32"},
        {"take_value", {{"payload", nullptr}}, "null"},
        {"take_value", Json::object(),
         "error: invalid args `payload` for command `take_value`: command take_value missing required key payload"},
        {"take_two", {{"first", 1}},
         "error: invalid args `first` for command `take_two`: invalid type: integer `1`, expected a string"},
        {"no_args", Json::array({1, 2}), "\"ran\""},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.cmd, c.args), c.expected) << c.cmd << " " << c.args.dump();
}

TEST_F(DispatcherArgs, BytesPayloadFailsEveryJsonParameter) {
    auto done = std::make_shared<std::promise<IpcReply>>();
    IpcCall call;
    call.cmd = "search";
    // No JSON arguments are set at all; the flag alone must produce the error when the handler
    // asks for its key.
    call.bytes_payload = true;
    call.reply = [done](IpcReply reply) { done->set_value(std::move(reply)); };
    // Has to stop the test on failure, because the get() below would wait forever for a reply that
    // never comes.
    ASSERT_TRUE(dispatcher.dispatch(call));
    EXPECT_EQ(done->get_future().get().error,
              "invalid args `query` for command `search`: command search expected a value for key query but the IPC "
              "call used a bytes payload");
}

// A refusal or a database failure reaches the window with its code, its values and the
// user's text; any other failure with its text alone, less the layer's prefix.
TEST_F(DispatcherArgs, FailuresCarryTheirCodeValuesAndText) {
    // The three commands run under Sync, Read and Async, so the failure path is covered for each
    // of these modes.
    const struct {
        const char* cmd;
        std::string code;
        ErrorParams params;
        std::string text;
    } cases[] = {
        {"refuse", "matters.resume_point_not_source", {{"kind", "resume_point"}}, "进度点不能作为记录的出处"},
        {"missing_row", "db.no_row", {}, "要找的记录已不存在"},
        {"fail_plainly", "", {}, "主窗口不存在"},
    };
    for (const auto& c : cases) {
        const IpcReply reply = send(c.cmd, Json::object()).get();
        EXPECT_FALSE(reply.ok) << c.cmd;
        EXPECT_EQ(reply.code, c.code) << c.cmd;
        EXPECT_EQ(reply.params, c.params) << c.cmd;
        EXPECT_EQ(reply.error, c.text) << c.cmd;
    }
}

TEST_F(DispatcherArgs, NamesMatchExactly) {
    // Other case, a trailing space and the empty name all miss. An unknown name makes dispatch
    // return false and leaves the reply uncalled, which is why being answered counts as a failure.
    for (const char* name : {"Search", "search ", "SEARCH", ""}) {
        IpcCall call;
        call.cmd = name;
        call.reply = [](IpcReply) { ADD_FAILURE() << "answered"; };
        EXPECT_FALSE(dispatcher.dispatch(call)) << name;
    }
}

TEST_F(DispatcherArgs, AsyncCallsOverlapAndSyncCallsQueue) {
    auto slow = send("slow_async", {{"ms", 300}});
    auto fast = send("slow_async", {{"ms", 1}});
    // The 1 ms call was sent second, yet it is answered while the 300 ms call is still asleep; the
    // check with no waiting time confirms that.
    EXPECT_EQ(fast.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(*slow.get().value, 300);

    // The two asynchronous calls above were counted as well, so the counter starts over.
    slow_started = 0;
    auto first = send("slow_sync", {{"ms", 200}});
    auto second = send("slow_sync", {{"ms", 1}});
    // 50 ms is well inside the 200 ms of the first call, so the second one can only be queued,
    // although it needs just 1 ms itself.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(slow_started.load(), 1);  // the second has not started while the first runs
    EXPECT_EQ(*first.get().value, 200);
    EXPECT_EQ(*second.get().value, 1);
}

// Reads of another window run beside a long call; the calls of one window run and are
// answered in their order; writes of every window share the command thread.
TEST_F(DispatcherArgs, WindowsKeepTheirOwnOrderAndReadsRunBeside) {
    // The last argument is the reader scope, wrapped around the work of a read. This one simply
    // runs it, which is enough to let reads leave the command thread.
    Dispatcher readers{probes, context, 4, [](const std::function<void()>& work) { work(); }};
    std::promise<void> open;
    // The test keeps the promise and the probe waits on the shared future, so the gate opens
    // exactly when the test says so.
    gate_open = open.get_future().share();
    auto held = send("hold_gate", {}, 1, &readers, note("1:gate"));
    auto behind = send("peek_value", {}, 1, &readers, note("1:peek"));
    // Comes from another window but is synchronous, so it needs the command thread that the gate
    // occupies. The read after it does not, and is answered at once.
    auto other_write = send("no_args", {}, 2, &readers);
    auto other_read = send("peek_value", {}, 3, &readers);
    EXPECT_EQ(other_read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Also a read, but its own window has a synchronous call in front of it, so it has to wait.
    EXPECT_EQ(behind.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(other_write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    open.set_value();
    EXPECT_EQ(*held.get().value, "gate");
    EXPECT_EQ(*behind.get().value, "ran");
    EXPECT_EQ(*other_write.get().value, "ran");
    // Read without the lock: both noted calls have been answered, and their notes were written
    // before that.
    EXPECT_EQ(order, (std::vector<std::string>{"1:gate", "1:peek"}));

    // Without a reader scope a read takes the command thread like any synchronous call.
    std::promise<void> second;
    // A promise can be fulfilled only once, so the second half needs a new gate.
    gate_open = second.get_future().share();
    auto again = send("hold_gate", {}, 1);
    // Sent from window 2, so what holds it back is not the order within a window but the occupied
    // command thread.
    auto plain_read = send("peek_value", {}, 2);
    EXPECT_EQ(plain_read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    second.set_value();
    EXPECT_EQ(*plain_read.get().value, "ran");
    again.get();
}

// A window's reads run side by side; a write waits for the reads before it and holds back
// every call after it, reads included, so each call sees what the serial order would show.
TEST_F(DispatcherArgs, ReadsRunSideBySideBetweenTheirWindowsWrites) {
    Dispatcher readers{probes, context, 4, [](const std::function<void()>& work) { work(); }};
    std::promise<void> open;
    read_gate_open = open.get_future().share();
    // Stays on a reader thread until the gate opens, while the short read from the same window
    // overtakes it.
    auto long_read = send("hold_read", {}, 1, &readers, note("long read"));
    auto short_read = send("peek_value", {}, 1, &readers, note("short read"));
    EXPECT_EQ(short_read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Must wait for the long read. The two calls sent after it must in turn wait for the write,
    // even though one of them is a lookup.
    auto write = send("no_args", {}, 1, &readers, note("write"));
    auto read_after = send("peek_value", {}, 1, &readers, note("read after"));
    auto lookup_after = send("peek_key", {}, 1, &readers, note("lookup after"));
    // The 50 ms give all three calls time to go wrong, so the next two checks need no wait of
    // their own.
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(read_after.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(lookup_after.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    open.set_value();
    EXPECT_EQ(*long_read.get().value, "read gate");
    write.get();
    read_after.get();
    lookup_after.get();
    std::lock_guard lock(order_mutex);
    // Only the first three places are fixed. Once the write is done, the later read and the lookup
    // may be answered in either order, so for them the count is all that is checked.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 3)),
              (std::vector<std::string>{"short read", "long read", "write"}));
}

// A lookup is answered on the delivering thread when its window has nothing running,
// else after that window's earlier calls, in order.
TEST_F(DispatcherArgs, LookupsAnswerAtOnceUnlessTheirWindowIsBusy) {
    Dispatcher readers{probes, context, 4, [](const std::function<void()>& work) { work(); }};
    // Window 1 is idle, so the handler runs inside dispatch and the future is ready before send()
    // returns.
    auto idle = send("peek_key", {}, 1, &readers);
    EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(lookup_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(*idle.get().value, "found");

    std::promise<void> open;
    gate_open = open.get_future().share();
    auto held = send("hold_gate", {}, 1, &readers, note("gate"));
    auto behind = send("peek_key", {}, 1, &readers, note("lookup"));
    // Window 2 has nothing running, so its lookup is answered immediately although the command
    // thread is blocked by window 1.
    auto other = send("peek_key", {}, 2, &readers);
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(behind.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    open.set_value();
    EXPECT_EQ(*behind.get().value, "found");
    // Read after the answer to the queued lookup, which was the last to store its thread. The
    // other lookup ran on this thread, so reading earlier could give the wrong id.
    EXPECT_NE(lookup_thread.load(), std::this_thread::get_id());
    // The gate call is finished as well before the list is read.
    held.get();
    EXPECT_EQ(order, (std::vector<std::string>{"gate", "lookup"}));
}

TEST(CommandTable, NamesAreUniqueSnakeCaseAndSized) {
    std::set<std::string_view> seen;
    for (const CommandSpec& spec : commands::command_table()) {
        // insert() reports false for a name already in the set, which exposes a duplicate.
        EXPECT_TRUE(seen.insert(spec.name).second) << spec.name;
        EXPECT_GE(spec.name.size(), 5u);
        EXPECT_LE(spec.name.size(), 33u);
        // Digits and capitals fail as well as spaces and hyphens; only a to z and the underscore
        // pass.
        for (char c : spec.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << spec.name;
    }
}

}  // namespace
}  // namespace qalo
