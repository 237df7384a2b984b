#pragma once
#include <memory>
#include <string>

namespace qalo {

// Start at log-in, in the background: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/QaloDesktop.desktop" (default ~/.config). In isolated
// test mode "$APPDATA/autostart/QaloDesktop.desktop", inside the test run's folders;
// without an absolute APPDATA there is no entry and writing it fails.
class Autostart {
public:
    virtual ~Autostart() = default;
    // Whether the entry exists; any failure reads as false.
    virtual bool enabled() = 0;
    // Writes (quoted executable path + " --background") or removes the entry. An absent
    // entry on removal is success. Throws std::runtime_error with the text to show.
    virtual void write(bool enabled) = 0;
};

std::unique_ptr<Autostart> make_xdg_autostart();

// The entry's Exec value for the executable: the path quoted as the Desktop Entry
// format requires, then " --background".
std::string desktop_entry_exec(const std::string& executable);

}  // namespace qalo
