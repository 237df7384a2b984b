/*
 * Implements the facilities that need no display, so callers can use the same interfaces without
 * GTK. The scripted dialogs log a request and then consume the prepared answers in order. The
 * shortcut recorder keys its bindings by the normalised keybinder form, so registering, pressing
 * and unregistering agree on different spellings of the same keys. make_headless_desktop fills
 * every slot but the activator, which stays null.
 */
#include <stdexcept>

#include "platform/desktop.hpp"

namespace qalo {
namespace {

class HeadlessTray : public Tray {
public:
    void show(TraySpec) override { throw std::runtime_error("headless: no tray"); }
};

}  // namespace

std::optional<std::vector<std::string>> ScriptedDialogs::pick(const DialogRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    // The request is recorded by now, so a pick that finds no answer still shows up in `requests`.
    if (answers.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> answer;
    answer.swap(answers.front());
    answers.pop_front();
    return answer;
}

bool RecordingShortcut::register_shortcut(const std::string& accelerator, std::function<void()> on_pressed) {
    const auto keys = to_keybinder_accelerator(accelerator);
    if (!keys) return false;
    std::lock_guard lock(mutex_);
    // Registering the same keys again replaces both handler and spelling: "Ctrl+A" after
    // "control+a" leaves one binding, under "<Control>a".
    bindings_.insert_or_assign(*keys, Binding{accelerator, std::move(on_pressed)});
    return true;
}

void RecordingShortcut::unregister_shortcut(const std::string& accelerator) {
    const auto keys = to_keybinder_accelerator(accelerator);
    if (!keys) return;
    std::lock_guard lock(mutex_);
    bindings_.erase(*keys);
}

std::vector<std::string> RecordingShortcut::registered() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [keys, binding] : bindings_) out.push_back(binding.accelerator);
    return out;
}

bool RecordingShortcut::press(const std::string& accelerator) {
    std::function<void()> handler;
    if (const auto keys = to_keybinder_accelerator(accelerator)) {
        std::lock_guard lock(mutex_);
        // Copied, so the handler stays alive even if it erases its own binding while it runs.
        if (auto it = bindings_.find(*keys); it != bindings_.end()) handler = it->second.on_pressed;
    }
    if (!handler) return false;
    handler();  // unlocked: the handler may register or unregister
    return true;
}

DesktopFacilities make_headless_desktop() {
    DesktopFacilities facilities;
    facilities.tray = std::make_unique<HeadlessTray>();
    facilities.notifier = std::make_unique<RecordingNotifier>();
    facilities.dialogs = std::make_unique<ScriptedDialogs>();
    facilities.shortcut = std::make_unique<RecordingShortcut>();
    return facilities;
}

}  // namespace qalo
