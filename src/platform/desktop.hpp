#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The GTK-backed desktop facilities: tray icon, notifications, file dialogs and the
// global shortcut. In headless mode the stand-ins below take their place.
namespace qalo {

struct TrayEntry {
    std::string id;     // empty for a separator
    std::string label;
};

struct TraySpec {
    std::string id;       // "qalo-desktop-tray"
    std::string tooltip;  // "Qalo Desktop"
    std::vector<TrayEntry> entries;
    std::function<void(const std::string& id)> on_menu;  // called on the tray's own thread
    std::function<void()> on_activate;                   // primary click, where the host reports one
};

class Tray {
public:
    virtual ~Tray() = default;
    // Throws std::runtime_error when no tray can be created.
    virtual void show(TraySpec spec) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Throws std::runtime_error with the reason when the notification cannot be shown.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The body as the notification server will show it literally: servers that read
// markup in bodies get '&', '<' and '>' escaped, so record texts stay plain text.
std::string notification_body_text(std::string_view body, bool server_reads_markup);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};

struct DialogRequest {
    bool directory = false;
    bool multiple = false;
    bool save = false;
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Blocks until the user chose; none when cancelled. Throws std::runtime_error.
    virtual std::optional<std::vector<std::string>> pick(const DialogRequest& request) = 0;
};

class GlobalShortcut {
public:
    virtual ~GlobalShortcut() = default;
    // Accelerators in the front end's form ("CommandOrControl+Shift+Space"). Returns
    // false when the desktop refused the registration.
    virtual bool register_shortcut(const std::string& accelerator, std::function<void()> on_pressed) = 0;
    virtual void unregister_shortcut(const std::string& accelerator) = 0;
};

// Raises and activates the top-level window of a process through the window manager.
// Best effort: does nothing where the desktop takes no such request.
class WindowActivator {
public:
    virtual ~WindowActivator() = default;
    virtual void activate(int pid) = 0;
};

struct DesktopFacilities {
    std::unique_ptr<Tray> tray;
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<GlobalShortcut> shortcut;
    std::unique_ptr<WindowActivator> activator;  // none in headless mode
};

// GTK on a thread of its own; throws std::runtime_error when GTK cannot start.
DesktopFacilities make_gtk_desktop();

// Stand-ins for headless mode and tests: no tray, notifications recorded, dialogs
// answered from a queue (cancelled when empty), shortcuts recorded.
class RecordingNotifier : public Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex);
        shown.emplace_back(title, body);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
};

// Answers each pick with the next prepared answer; an empty queue means cancelled.
class ScriptedDialogs : public Dialogs {
public:
    std::optional<std::vector<std::string>> pick(const DialogRequest& request) override;
    std::mutex mutex;
    std::deque<std::optional<std::vector<std::string>>> answers;
    std::vector<DialogRequest> requests;
};

// Records registrations; refuses accelerators the desktop could not bind either.
class RecordingShortcut : public GlobalShortcut {
public:
    bool register_shortcut(const std::string& accelerator, std::function<void()> on_pressed) override;
    void unregister_shortcut(const std::string& accelerator) override;
    // The registered accelerators, as they were given.
    std::vector<std::string> registered();
    // Runs the handler bound to the accelerator (any spelling of the same keys);
    // false when none is bound.
    bool press(const std::string& accelerator);

private:
    struct Binding {
        std::string accelerator;
        std::function<void()> on_pressed;
    };
    std::mutex mutex_;
    std::map<std::string, Binding> bindings_;  // by keybinder form
};

DesktopFacilities make_headless_desktop();

// "CommandOrControl+Shift+Space" -> "<Control><Shift>space"; none for a key or
// modifier keybinder has no name for.
std::optional<std::string> to_keybinder_accelerator(std::string_view accelerator);

}  // namespace qalo
