/*
 * Talks the DevTools protocol with a browser over a socket that carries NUL-terminated JSON, and
 * holds the helpers that read its replies. A call registers a Pending under a fresh id, sends its
 * command and sleeps on a condition variable. The reader thread frames the incoming bytes, finds
 * the Pending by id, fills it and wakes the waiters; messages without an integer id go to the
 * event handler. End of stream fails the outstanding calls before the disconnect is reported,
 * while the destructor stops the reader through an eventfd.
 */
#include "platform/devtools_pipe.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace qalo {

using nlohmann::json;

std::vector<std::string> NulFramer::feed(std::string_view bytes) {
    buffer_.append(bytes);
    std::vector<std::string> messages;
    std::size_t start = 0;
    // With "ab" buffered, feeding "c", NUL, NUL, "de" returns "abc", skips the empty message and
    // keeps "de" for the next feed.
    for (std::size_t end; (end = buffer_.find('\0', start)) != std::string::npos; start = end + 1)
        if (end > start) messages.emplace_back(buffer_, start, end - start);
    buffer_.erase(0, start);
    return messages;
}

std::string encode_devtools_command(std::int64_t id, std::string_view method, const json& params,
                                    std::string_view session_id) {
    json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!session_id.empty()) message["sessionId"] = session_id;
    // The replace handler substitutes invalid UTF-8, where dump would otherwise throw. A NUL
    // inside a string is written as an escape, so the byte appended below is the only raw NUL in
    // the message.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    return text;
}

namespace {

const char* const kBrowserGone = "浏览器窗口已关闭";

// The reply slot of one call, shared by the caller and the pending map, so the caller can still
// read it after the reader has erased the entry. Once registered, its fields are touched only
// under Impl::mutex.
struct Pending {
    bool done = false;
    json result;
    std::optional<std::string> error;
};

std::string error_message(const json& error) {
    if (error.is_object()) {
        const auto message = error.find("message");
        if (message != error.end() && message->is_string() && !message->get_ref<const std::string&>().empty())
            return message->get<std::string>();
    }
    // Without a usable message text the raw JSON is shown, so the caller still gets a reason.
    return "DevTools error " + error.dump();
}

}  // namespace

// `mutex` guards the pending map, next_id and connected, while write_mutex keeps concurrent
// commands from interleaving on the socket. The two are not held together, so a send that blocks
// does not stop the reader from delivering replies.
struct DevToolsPipe::Impl {
    int fd = -1;
    int wake_fd = -1;
    std::function<void()> on_disconnect;
    std::function<void(const json&)> on_event;

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    std::int64_t next_id = 1;
    bool connected = true;

    std::mutex write_mutex;
    std::thread reader;

    void read_loop() {
        NulFramer framer;
        std::string chunk(64 * 1024, '\0');
        for (;;) {
            // The poll has no timeout, so the wake fd is what lets the destructor end it on a
            // quiet socket.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) return;  // shutting down: no disconnect report
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero is end of stream; a read error that cannot be retried ends the connection in
            // the same way.
            if (n <= 0) break;
            for (const std::string& text : framer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n))))
                dispatch(text);
        }
        disconnect();
    }

    void dispatch(const std::string& text) {
        // With exceptions turned off, bad text parses to a discarded value, which fails the object
        // check just as an array or a number does.
        json message = json::parse(text, nullptr, false);
        if (!message.is_object()) {
            std::fprintf(stderr, "[browser] unreadable DevTools message dropped\n");
            return;
        }
        const auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) {
            if (on_event) {
                // An exception that left the reader thread would terminate the program.
                try {
                    on_event(message);
                } catch (...) {
                }
            }
            return;
        }
        std::lock_guard lock(mutex);
        const auto entry = pending.find(id->get<std::int64_t>());
        if (entry == pending.end()) return;  // its caller gave up waiting
        Pending& call = *entry->second;
        // An error wins over a result, and a reply with neither counts as success with an empty
        // object.
        if (const auto error = message.find("error"); error != message.end()) {
            call.error = error_message(*error);
        } else if (const auto result = message.find("result"); result != message.end()) {
            call.result = std::move(*result);
        } else {
            call.result = json::object();
        }
        call.done = true;
        pending.erase(entry);
        // All callers share one condition variable, so every waiter is woken and checks its own
        // `done`.
        changed.notify_all();
    }

    void disconnect() {
        {
            std::lock_guard lock(mutex);
            // Changed under the lock that call() takes to register: a call either sees false and
            // throws, or is already in the map and is failed here, so none has to wait out its
            // timeout.
            connected = false;
            for (auto& [id, call] : pending) {
                call->error = kBrowserGone;
                call->done = true;
            }
            pending.clear();
            changed.notify_all();
        }
        // Runs with the lock released and the outstanding calls already failed.
        if (on_disconnect) {
            try {
                on_disconnect();
            } catch (...) {
            }
        }
    }

    bool send_all(std::string_view bytes) {
        std::lock_guard lock(write_mutex);
        // send may accept only part of the bytes, so the lock is held until the whole command is
        // out.
        while (!bytes.empty()) {
            // MSG_NOSIGNAL: a browser that went away must not raise SIGPIPE here.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

DevToolsPipe::DevToolsPipe(int fd, std::function<void()> on_disconnect, std::function<void(const json&)> on_event)
    : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    impl_->on_disconnect = std::move(on_disconnect);
    impl_->on_event = std::move(on_event);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    // The destructor does not run when a constructor throws, so the failure paths here close the
    // descriptors themselves.
    if (impl_->wake_fd < 0) {
        ::close(fd);
        throw std::runtime_error("eventfd failed");
    }
    try {
        // Started last, once the fields it reads are set. It captures the Impl and not the
        // DevToolsPipe, so it can outlive the pipe object when the destructor has to detach it.
        impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
    } catch (...) {
        ::close(impl_->wake_fd);
        ::close(fd);
        throw;
    }
}

DevToolsPipe::~DevToolsPipe() {
    const std::uint64_t one = 1;
    // The wake must come before the join, or a reader asleep in poll would never return.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
    if (impl_->reader.joinable()) {
        // True when a callback on the reader thread destroys the pipe; a thread cannot join
        // itself.
        if (impl_->reader.get_id() == std::this_thread::get_id()) {
            impl_->reader.detach();
            impl_.release();  // the running reader still uses it; leaked rather than freed under it
            return;
        }
        impl_->reader.join();
    }
    ::close(impl_->wake_fd);
    ::close(impl_->fd);
}

json DevToolsPipe::call(std::string_view method, const json& params, std::string_view session_id,
                        std::chrono::milliseconds timeout) {
    auto call = std::make_shared<Pending>();
    std::int64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->connected) throw std::runtime_error(kBrowserGone);
        id = impl_->next_id++;
        // Registered before sending, because the reply can arrive before send_all returns and the
        // reader drops ids it does not know.
        impl_->pending.emplace(id, call);
    }
    const auto forget = [&] {
        std::lock_guard lock(impl_->mutex);
        impl_->pending.erase(id);
    };
    if (!impl_->send_all(encode_devtools_command(id, method, params, session_id))) {
        forget();
        throw std::runtime_error(kBrowserGone);
    }
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return call->done; })) {
        // Erased so that a late reply finds no entry and is dropped.
        impl_->pending.erase(id);
        throw std::runtime_error("浏览器没有响应 (" + std::string(method) + ")");
    }
    if (call->error) throw std::runtime_error(*call->error);
    return std::move(call->result);
}

bool DevToolsPipe::connected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected;
}

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto host_start = scheme_end + 3;
    const auto host_end = url.find_first_of("/?#", host_start);
    if (host_start == url.size() || host_end == host_start) return {};
    return std::string(url.substr(0, host_end));
}

WindowBounds at_least(WindowBounds bounds, std::uint32_t min_width, std::uint32_t min_height) {
    bounds.width = std::max(bounds.width, min_width);
    bounds.height = std::max(bounds.height, min_height);
    return bounds;
}

std::optional<WindowBounds> normal_window_bounds(const json& bounds) {
    if (!bounds.is_object()) return std::nullopt;
    const auto state = bounds.find("windowState");
    // A missing windowState counts as normal.
    if (state != bounds.end() && *state != "normal") return std::nullopt;
    const auto number = [&](const char* key) -> std::optional<std::int64_t> {
        const auto value = bounds.find(key);
        if (value == bounds.end() || !value->is_number_integer()) return std::nullopt;
        return value->get<std::int64_t>();
    };
    const auto left = number("left"), top = number("top"), width = number("width"), height = number("height");
    if (!left || !top || !width || !height) return std::nullopt;
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // Compared as 64-bit values before narrowing, so a number that is too large is refused instead
    // of wrapping. Sizes must be at least 1, while left and top may be negative.
    if (*width <= 0 || *height <= 0 || *width > hi || *height > hi) return std::nullopt;
    if (*left < lo || *left > hi || *top < lo || *top > hi) return std::nullopt;
    return WindowBounds{static_cast<std::int32_t>(*left), static_cast<std::int32_t>(*top),
                        static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

namespace {

// A missing member and one of the wrong type both read as empty, so callers need just one check.
std::string text_member(const json& object, const char* key) {
    const auto value = object.find(key);
    return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> find_page_target(const json& targets, std::string_view origin) {
    const auto infos = targets.find("targetInfos");
    if (!targets.is_object() || infos == targets.end() || !infos->is_array()) return std::nullopt;
    std::optional<std::string> first_page;
    for (const json& info : *infos) {
        if (!info.is_object() || text_member(info, "type") != "page") continue;
        const std::string id = text_member(info, "targetId");
        if (id.empty()) continue;
        // A match ends the search at once, while the first page with an id is kept as the
        // fallback. The empty check matters because a page whose URL has no origin would otherwise
        // equal an empty `origin`.
        if (!origin.empty() && url_origin(text_member(info, "url")) == origin) return id;
        if (!first_page) first_page = id;
    }
    return first_page;
}

}  // namespace qalo
