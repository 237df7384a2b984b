#pragma once
#include <cstdint>
#include <optional>

#include "platform/browser_window.hpp"

namespace qalo {

class Connection;

// The saved main-window geometry; none unless all four keys parse and the size is
// within 640..8000 × 400..8000.
std::optional<WindowBounds> read_window_geometry(Connection& connection);

// Four writes in order; the first failure ends the save.
void save_window_geometry(Connection& connection, const WindowBounds& bounds);

}  // namespace qalo
