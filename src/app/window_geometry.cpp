/*
 * Keeps the main window's position and size as four decimal texts in the application settings and
 * reads them back. Reading gives four usable values or none, so a caller never gets a
 * half-restored window.
 */
#include "app/window_geometry.hpp"

#include <charconv>
#include <string>

#include "db/settings.hpp"

namespace qalo {
namespace {

// Optional sign ('-' only when signed), then one or more digits, nothing else, in range.
template <typename T>
std::optional<T> parse_decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    // from_chars takes no plus sign, so it is dropped here. For an unsigned T a minus stays in
    // place and the digit test below refuses it; "+-5" fails there too.
    if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::string normalized = (negative ? "-" : "") + std::string(digits);
    T value{};
    const auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
    // Catches overflow and trailing text: 4294967296 does not fit 32 bits, and "12px" stops at the
    // p.
    if (ec != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<WindowBounds> read_window_geometry(Connection& connection) {
    try {
        const auto x = parse_decimal<std::int32_t>(get_app_setting(connection, "window_x"));
        if (!x) return std::nullopt;
        const auto y = parse_decimal<std::int32_t>(get_app_setting(connection, "window_y"));
        if (!y) return std::nullopt;
        const auto width = parse_decimal<std::uint32_t>(get_app_setting(connection, "window_width"));
        if (!width) return std::nullopt;
        const auto height = parse_decimal<std::uint32_t>(get_app_setting(connection, "window_height"));
        if (!height) return std::nullopt;
        // Only the size has limits, both ends included; a negative x or y is accepted.
        if (*width < 640 || *width > 8000 || *height < 400 || *height > 8000) return std::nullopt;
        return WindowBounds{*x, *y, *width, *height};
    } catch (const std::exception&) {
        // A failed settings read counts as no saved geometry.
        return std::nullopt;
    }
}

void save_window_geometry(Connection& connection, const WindowBounds& bounds) {
    set_app_setting(connection, "window_x", std::to_string(bounds.x));
    set_app_setting(connection, "window_y", std::to_string(bounds.y));
    set_app_setting(connection, "window_width", std::to_string(bounds.width));
    set_app_setting(connection, "window_height", std::to_string(bounds.height));
}

}  // namespace qalo
