// A full long-poll answer of 1,000 owner texts recorded into the inbox: the batch runs
// in one transaction under the shared connection's lock, so its time is the lock hold.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/shared_connection.hpp"
#include "util/time.hpp"
#include "weixin/inbound.hpp"

namespace {

using namespace qalo;

// Times weixin::handle_inbound_batch against a database that holds one saved binding, read back
// once and handed to every call. Each round builds its messages with the timer paused, then reads
// the clock around the whole with_db call, so taking and releasing the lock count too. The rounds
// share one database, so later ones run on the receipts of earlier ones.
void BM_WeixinInboundBatchOf1000(benchmark::State& state) {
    const auto dir = bench::fresh_dir();
    SharedConnection shared;
    shared.set_db(open_database(dir / "qalo-desktop.db"));
    const std::int64_t now = unix_now();
    shared.with_db([&](Connection& c) {
        // The last field lies 60 seconds before `now`, while the messages' create_time_ms starts 1
        // ms after `now`, so no message predates it.
        weixin::save_weixin_binding(c, {"bot", "owner", "https://ilinkai.weixin.qq.com/", "weixin-x", now - 60});
    });
    const auto binding = *shared.with_db([](Connection& c) { return weixin::get_weixin_binding(c); });
    std::int64_t next_id = 1;
    double longest_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Json msgs = Json::array();
        // next_id runs on across rounds (the second sends 1001 to 2000), so no message repeats an
        // earlier id.
        for (int i = 0; i < 1'000; ++i, ++next_id) {
            msgs.push_back(Json{{"from_user_id", "owner"},
                                {"message_type", 1},
                                {"message_state", 2},
                                {"message_id", next_id},
                                {"create_time_ms", now * 1000 + next_id},
                                {"context_token", "ctx"},
                                {"item_list", Json::array({Json{{"type", 1},
                                                                {"text_item", Json{{"text", "一条手机上的随手记录 " +
                                                                                                std::to_string(next_id)}}}}})}});
        }
        // The rate window would refuse most of a second batch at the same instant.
        shared.with_db([](Connection& c) { c.execute("UPDATE weixin_receipts SET received_at=0"); });
        state.ResumeTiming();
        const auto start = bench::Clock::now();
        const auto replies = shared.with_db([&](Connection& c) {
            return weixin::handle_inbound_batch(c, binding, msgs, "cursor", now);
        });
        // The worst round is kept, since a mean would hide a single long hold.
        longest_ms = std::max(longest_ms, bench::ms_since(start));
        if (replies.size() != 1'000) state.SkipWithError("not every message was recorded");
    }
    state.counters["longest_lock_hold_ms"] = longest_ms;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WeixinInboundBatchOf1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
