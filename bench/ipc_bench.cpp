// One command over the real WebSocket transport and dispatcher, with other windows polling.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "support/command_fixture.hpp"
#include "support/ipc_client.hpp"

namespace {

using qalo::Json;

struct Served {
    qalo::testing::CommandFixture fixture;
    std::unique_ptr<qalo::IpcServer> server;
    Served() {
        qalo::IpcServer::Options options;
        options.on_call = [this](qalo::IpcCall call) {
            if (!fixture.dispatcher.dispatch(call)) call.reply(qalo::IpcReply::failure("Command not found"));
        };
        server = std::make_unique<qalo::IpcServer>(std::move(options));
        server->start();
    }
};

void BM_AppSettingsGetRoundTrip(benchmark::State& state) {
    Served served;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i) {
        pollers.emplace_back([&] {
            auto client = qalo::testing::IpcClient::connected(served.server->new_launch_url());
            while (!stop) client->call("app_settings_get", {{"key", "locale"}});
        });
    }
    auto client = qalo::testing::IpcClient::connected(served.server->new_launch_url());
    for (auto _ : state) benchmark::DoNotOptimize(client->call("app_settings_get", {{"key", "locale"}}));
    stop = true;
    for (auto& t : pollers) t.join();
}
BENCHMARK(BM_AppSettingsGetRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
