/*
 * Turns plain text into the spellings that a notification server and keybinder expect. An
 * accelerator is split at '+', and each token is looked up first as a modifier, then as a key. The
 * result is rebuilt in one fixed modifier order, so different spellings of a shortcut give the
 * same string. An unknown token yields none, not a partial accelerator.
 */
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "platform/desktop.hpp"

// The desktop facilities' plain-text helpers: built into the program (the stand-ins use
// them) and into the GTK module.
namespace qalo {

std::string notification_body_text(std::string_view body, bool server_reads_markup) {
    if (!server_reads_markup) return std::string(body);
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        switch (c) {
            // Input that already looks escaped is escaped again: "&lt;" becomes "&amp;lt;", so the
            // reader sees the text as it was written.
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// ASCII only: GTK sets the user's locale, and key names must not depend on it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Bits in the order keybinder strings list them, so equal shortcuts spell alike.
constexpr std::array<std::string_view, 4> modifier_names = {"<Control>", "<Shift>", "<Alt>", "<Super>"};

// The number is both the bit in `mods` and the index into modifier_names, so the two tables must
// change together.
const std::map<std::string, int, std::less<>> modifiers = {
    {"commandorcontrol", 0}, {"cmdorctrl", 0}, {"control", 0}, {"ctrl", 0},
    {"shift", 1},
    {"alt", 2}, {"option", 2},
    {"super", 3}, {"meta", 3}, {"command", 3}, {"cmd", 3},
};

// Lookups use the lowered token, so the left column must stay lower case. "plus" is the way to
// name the '+' key, since the sign itself separates tokens.
const std::map<std::string, std::string, std::less<>> named_keys = {
    {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"escape", "Escape"}, {"esc", "Escape"},
    {"tab", "Tab"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"},
    {"plus", "plus"}, {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
    {"home", "Home"}, {"end", "End"}, {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
};

std::optional<std::string> key_name(std::string_view token) {
    const std::string key = lower(token);
    if (key.size() == 1 && (is_letter(key[0]) || is_digit(key[0]))) return key;
    // "F5" gives "F5", "F25" is refused by the range check, and "F05" falls through to the named
    // keys, which do not have it. The length limit also keeps std::stoi from overflowing.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), is_digit) &&
        key[1] != '0') {
        const int n = std::stoi(key.substr(1));
        if (n < 1 || n > 24) return std::nullopt;
        std::string name = key;
        name[0] = 'F';
        return name;
    }
    if (auto it = named_keys.find(key); it != named_keys.end()) return it->second;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> to_keybinder_accelerator(std::string_view accelerator) {
    unsigned mods = 0;
    std::optional<std::string> key;
    while (true) {
        const auto plus = accelerator.find('+');
        const std::string_view token = trim(accelerator.substr(0, plus));
        if (token.empty() || key) return std::nullopt;  // "Ctrl++", "A+B"
        if (auto m = modifiers.find(lower(token)); m != modifiers.end()) {
            // A repeated modifier sets the same bit again and does no harm.
            mods |= 1u << m->second;
        } else {
            key = key_name(token);
            if (!key) return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        accelerator.remove_prefix(plus + 1);
    }
    if (!key) return std::nullopt;  // modifiers alone
    std::string out;
    // For "Shift+Ctrl+F5" bits 1 and 0 are set, `mods` is 3, and the result is
    // "<Control><Shift>F5".
    for (std::size_t i = 0; i < modifier_names.size(); ++i)
        if (mods & (1u << i)) out += modifier_names[i];
    out += *key;
    return out;
}

}  // namespace qalo
