#pragma once
#include <string>

#include "platform/desktop.hpp"

// GTK and the libraries around it (GDK, cairo, pango, appindicator, libnotify,
// keybinder) live in a module of their own, loaded by make_gtk_desktop the first time a
// display is used: a headless start never maps or relocates them.
namespace qalo {

inline constexpr const char* gtk_desktop_module = "libqalo-desktop-gtk.so";
inline constexpr const char* gtk_desktop_entry = "qalo_gtk_desktop";

}  // namespace qalo

// The module's entry: fills `facilities`, or leaves them empty and sets `error`.
extern "C" bool qalo_gtk_desktop(qalo::DesktopFacilities& facilities, std::string& error) noexcept;
