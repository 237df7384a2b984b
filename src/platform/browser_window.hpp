#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qalo {

// Position of the outer frame and size of the page area, in physical pixels.
struct WindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct BrowserWindowOptions {
    std::string url;                       // the one-time launch URL
    std::optional<WindowBounds> bounds;    // saved geometry, else the default size
    std::uint32_t default_width = 1240, default_height = 720;
    std::uint32_t min_width = 1024, min_height = 640;
};

// The main window: a Chromium-family browser in app mode, driven over
// --remote-debugging-pipe. One window at most.
class BrowserWindow {
public:
    virtual ~BrowserWindow() = default;

    // Called (on the host's thread) when the user closed the window, with the last
    // bounds the host saw, or none when it never learned them.
    std::function<void(std::optional<WindowBounds>)> on_closed;

    virtual bool is_open() = 0;
    // Starts the browser; throws std::runtime_error with the reason.
    virtual void open(const BrowserWindowOptions& options) = 0;
    // Un-minimise, show and focus; each step's failure is ignored.
    virtual void show_and_focus() = 0;
    virtual std::optional<WindowBounds> bounds() = 0;
    // The browser's process while the window is open, for the window manager to find it.
    virtual std::optional<int> process_id() = 0;
    // Clears all browsing data of the window's profile; throws std::runtime_error.
    virtual void clear_browsing_data() = 0;
    // Loads `url` in the window's page soon, without waiting for the browser; ignored
    // while no window is open. A failed load leaves the page as it was.
    virtual void navigate(const std::string& url) = 0;
    // Closes the window without calling on_closed.
    virtual void close() = 0;
};

// `user_data_dir`: the browser profile under the local root. `extra_switches`: the
// value of WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, split on blanks. The browser is
// QALO_BROWSER when set, else the first of chromium, chromium-browser, google-chrome.
std::unique_ptr<BrowserWindow> make_chromium_window(std::string user_data_dir, std::string extra_switches);

}  // namespace qalo
