#pragma once
#include <string>

#include "util/json.hpp"

namespace qalo {

class AppState;
class Autostart;
class Notifier;
class CredentialStore;
class Opener;

// What commands may ask of the running shell.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void emit(const std::string& event, const Json& payload) = 0;
    virtual Opener& opener() = 0;
    virtual Autostart& autostart() = 0;
    virtual Notifier& notifier() = 0;
    // The secrets of the program's mode (isolated test mode or the desktop's).
    virtual CredentialStore& credentials() = 0;
    // Clears the main window's browsing data; throws CommandError with the text to show.
    virtual void clear_main_window_data() = 0;
    // Sets the quit request and asks the event loop to end with the code.
    virtual void quit(int exit_code) = 0;
    // Shows, raises and focuses the main window, then has its page take `event` (held
    // until the page listens). Without a window of its own, the event goes out at once.
    virtual void bring_up_for_capture(const std::string& event, const Json& payload) { emit(event, payload); }
    // The window's page listens for events: its shell registers the shortcut right after.
    virtual void page_listening() {}
};

struct CommandContext {
    AppState& state;
    AppHandle& app;
};

}  // namespace qalo
