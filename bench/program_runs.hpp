#pragma once
// The real program in benchmarks: a build of it started headless in isolated test mode
// over a data directory of its own, and a window that calls it over one WebSocket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"

namespace qalo::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

// A window on one socket, written without Beast's async machinery: each call is sent,
// then the reply frame read whole. With `late_ack`, before every read the socket leaves
// quick-ack mode, so the kernel delays its acknowledgements the way it does for an
// interactive peer.
class LateAckWindow {
public:
    explicit LateAckWindow(const std::string& launch_url, bool late_ack = true)
        : LateAckWindow(port_of(launch_url), session_of(launch_url), late_ack) {}

    // Another window of a session already launched.
    LateAckWindow(std::uint16_t port, const std::string& session_token, bool late_ack) : late_ack_(late_ack) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        ws_.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port});
        if (!late_ack_) {
            const int on = 1;  // as a browser's socket
            ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        const std::string cookie = "qalo_session=" + session_token;
        ws_.set_option(websocket::stream_base::decorator([host, cookie](websocket::request_type& req) {
            req.set(beast::http::field::origin, "http://" + host);
            req.set(beast::http::field::cookie, cookie);
        }));
        ws_.handshake(host, "/ipc");
        ws_.read_message_max(0);
    }

    static std::uint16_t port_of(const std::string& launch_url) {
        return static_cast<std::uint16_t>(std::stoi(launch_url.substr(launch_url.rfind(':') + 1)));
    }
    // Trades the one-time launch URL for the session token.
    static std::string session_of(const std::string& launch_url) {
        qalo::testing::IpcClient launcher(port_of(launch_url));
        launcher.launch(launch_url);
        return launcher.session_token();
    }

    // The size of the reply frame of one call.
    std::size_t call(const std::string& cmd, const nlohmann::json& args) {
        const std::string id = std::to_string(next_id_++);
        ws_.text(true);
        // In the page's member order, so that an echo of the call reads as its answer.
        ws_.write(net::buffer("{\"id\":" + id + ",\"cmd\":" + nlohmann::json(cmd).dump() + ",\"args\":" + args.dump() + "}"));
        const std::string prefix = "{\"id\":" + id + ",";
        for (;;) {
            if (late_ack_) {
                const int off = 0;
                ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
            }
            buffer_.clear();
            ws_.read(buffer_);
            const std::string_view frame(static_cast<const char*>(buffer_.cdata().data()), buffer_.size());
            if (frame.starts_with(prefix)) {
                if (frame.substr(prefix.size()).starts_with("\"error\"")) {
                    throw std::runtime_error(std::string(frame.substr(0, 300)));
                }
                return frame.size();
            }
        }
    }

private:
    bool late_ack_;
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    beast::flat_buffer buffer_;
    long long next_id_ = 1;
};

// One build of the program over a data directory of its own, optionally seeded with
// the large workbench; start() and stop() may repeat over the same directory.
class Program {
public:
    explicit Program(fs::path program = QALO_PROGRAM_PATH, bool seeded = true)
        : dir_(fresh_dir()), program_(dir_ / ".test-runtime" / "run-1") {
        program_.program_path = std::move(program);
        fs::create_directories(data_dir());
        fs::create_directories(program_.run_dir_ / "config");
        if (seeded) {
            Connection db = open_database(data_dir() / "qalo-desktop.db");
            seed_matters(db);
            // A scheduled analysis or report would build its input meanwhile: what is measured
            // here is what the lists keep.
            db.execute_batch("UPDATE analysis_schedule_state SET enabled=0, daily_enabled=0;"
                             "UPDATE report_schedule_state SET weekly_enabled=0, monthly_enabled=0");
        }
    }
    ~Program() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    fs::path data_dir() const { return program_.run_dir_ / "appdata" / "QaloDesktop"; }
    fs::path run_dir() const { return program_.run_dir_; }

    // Spawns it and reads its standard error until the launch URL.
    void start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        program_.pid_ = program_.spawn({}, fds[1]);
        ::close(fds[1]);
        stderr_fd_ = fds[0];
        constexpr std::string_view marker = "[lifecycle] headless: open ";
        std::string text;
        char chunk[4096];
        for (;;) {
            const auto at = text.find(marker);
            const auto end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos) {
                url_ = text.substr(at + marker.size(), end - at - marker.size());
                return;
            }
            const ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the program printed no launch URL: " + text);
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // SIGTERM, as the tray's quit, and the wait for the exit. The pipe stays open until
    // then: a closed one would end the program at its next line.
    void stop() {
        if (program_.pid_ > 0) {
            ::kill(program_.pid_, SIGTERM);
            if (testing::RunningProgram::wait_exit(program_.pid_, std::chrono::seconds(30)) == -1) {
                ::kill(program_.pid_, SIGKILL);
                testing::RunningProgram::wait_exit(program_.pid_, std::chrono::seconds(5));
            }
            program_.pid_ = -1;
        }
        if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
    }

    pid_t pid() const { return program_.pid_; }
    const std::string& url() const { return url_; }

private:
    fs::path dir_;
    testing::RunningProgram program_;
    int stderr_fd_ = -1;
    std::string url_;
};

}  // namespace qalo::bench
