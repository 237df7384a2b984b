#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/browser_window.hpp"

// The pieces behind make_chromium_window: the DevTools pipe client and the pure
// helpers for launching the browser and reading its replies.
namespace qalo {

// Splits the pipe's byte stream into messages; each ends with a NUL byte.
class NulFramer {
public:
    // Appends the bytes and returns the messages they complete (empty ones dropped).
    std::vector<std::string> feed(std::string_view bytes);
    // Bytes of a message not yet complete.
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
};

// One command as it goes on the wire, the closing NUL included. An empty session
// addresses the browser itself.
std::string encode_devtools_command(std::int64_t id, std::string_view method, const nlohmann::json& params,
                                    std::string_view session_id);

// Client of --remote-debugging-pipe over a socket whose other end the browser has as
// fds 3 and 4. A reader thread matches replies to calls by id.
class DevToolsPipe {
public:
    // Takes the fd. `on_disconnect` runs once on the reader thread at end of stream;
    // `on_event` receives messages without an id. Neither may call back into the pipe
    // or throw (anything thrown is dropped).
    DevToolsPipe(int fd, std::function<void()> on_disconnect,
                 std::function<void(const nlohmann::json&)> on_event = {});
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;
    ~DevToolsPipe();

    // Sends the command and returns the reply's "result". Throws std::runtime_error
    // with the protocol's error message, or when the browser is gone or silent.
    nlohmann::json call(std::string_view method, const nlohmann::json& params, std::string_view session_id = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Browser switches, without the program path: app mode on the launch URL, the
// profile, the pipe, quiet start-up switches, the window class, no translate offer,
// no keyring (the basic password store), the window size (never below the minimum)
// and the saved position, --no-sandbox for root, then every blank-separated word of
// `extra_switches`.
std::vector<std::string> chromium_arguments(const BrowserWindowOptions& options, const std::string& user_data_dir,
                                            const std::string& extra_switches, bool as_root);

// `chosen` is QALO_BROWSER: a path, or a name looked up on `path_env`; when empty,
// /usr/bin/chromium, then chromium, chromium-browser, google-chrome on `path_env`.
std::optional<std::string> find_browser_executable(std::string_view chosen, std::string_view path_env);

// "scheme://host[:port]" of an absolute URL; empty when it has none.
std::string url_origin(std::string_view url);

// The size raised to the minimum where it falls short.
WindowBounds at_least(WindowBounds bounds, std::uint32_t min_width, std::uint32_t min_height);

// From a Browser.getWindowForTarget "bounds" object: the window's frame while it is
// in the normal state; none when minimised, maximised, full screen or malformed.
std::optional<WindowBounds> normal_window_bounds(const nlohmann::json& bounds);

// From a Target.getTargets result: the page showing `origin`, else the first page.
std::optional<std::string> find_page_target(const nlohmann::json& targets, std::string_view origin);

}  // namespace qalo
