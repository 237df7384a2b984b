/*
 * Answers the page's "plugin:" calls on a small thread pool, so that a dialog waiting for the user
 * does not block the thread that delivered the call. handle queues the call, run finds its command
 * in a table, and the returned Json becomes the reply. The argument helpers at the top throw on
 * missing required values, and handle turns any std::exception into a failure reply with its
 * message. Pressing the bound shortcut does not pass through the pool; it goes straight to the
 * AppHandle.
 */
#include "app/plugins.hpp"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"
#include "util/text_checks.hpp"

namespace qalo {
namespace {

// Returns a shared null for a missing key or a non-object, so lookups can be chained without
// checks, as dialog_request does with absent options. Any other result refers into `object` and is
// valid only as long as that is.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

// A missing key, a null and a value of another type all give the same error, such as "missing
// path".
std::string text_member(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) throw std::runtime_error(std::string("missing ") + key);
    return value.get<std::string>();
}

// A text that names a file or folder (util/text_checks.hpp).
std::string path_member(const Json& object, const char* key) {
    std::string path = text_member(object, key);
    require_path_text(path);
    return path;
}

std::string optional_text(const Json& object, const char* key) {
    const Json& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

DialogRequest dialog_request(const Json& args, bool save) {
    const Json& options = member(args, "options");
    DialogRequest request;
    request.save = save;
    // Only a real JSON true counts; 1 or "true" reads as false.
    request.directory = member(options, "directory").is_boolean() && member(options, "directory").get<bool>();
    request.multiple = member(options, "multiple").is_boolean() && member(options, "multiple").get<bool>();
    if (member(options, "title").is_string()) request.title = member(options, "title").get<std::string>();
    if (member(options, "defaultPath").is_string()) request.default_path = path_member(options, "defaultPath");
    const Json& filters = member(options, "filters");
    if (filters.is_array()) {
        for (const Json& filter : filters) {
            // Unusable parts are skipped, not refused: an entry without a name or extensions still
            // adds a filter with those fields left at their defaults.
            FileFilter out;
            if (member(filter, "name").is_string()) out.name = member(filter, "name").get<std::string>();
            if (member(filter, "extensions").is_array()) {
                for (const Json& ext : member(filter, "extensions")) {
                    if (ext.is_string()) out.extensions.push_back(ext.get<std::string>());
                }
            }
            request.filters.push_back(std::move(out));
        }
    }
    return request;
}

}  // namespace

PluginRouter::PluginRouter(DesktopFacilities& desktop, Opener& opener, AppHandle& app)
    : desktop_(desktop), opener_(opener), app_(app), pool_(2) {}

// Queued calls use `this`, so the pool is stopped while the members they reach still exist.
PluginRouter::~PluginRouter() { pool_.stop(); }

void PluginRouter::handle(IpcCall call) {
    // The call moves into the task because the work outlives this function. Missing args become
    // null, on which a command that needs a text fails with a "missing" error.
    pool_.post([this, call = std::move(call)] {
        try {
            call.reply(IpcReply::result(run(call.cmd, call.args ? *call.args : Json())));
        } catch (const std::exception& e) {
            call.reply(IpcReply::failure(e.what()));
        }
    });
}

Json PluginRouter::run(const std::string& cmd, const Json& args) {
    using Facility = Json (*)(PluginRouter&, const Json&);
    // Built once for all routers: the lambdas capture nothing and receive the router as a
    // parameter, and the keys are views of literals.
    static const std::unordered_map<std::string_view, Facility> facilities = {
        {"plugin:dialog|open", [](PluginRouter& r, const Json& a) { return r.pick(a, false); }},
        {"plugin:dialog|save", [](PluginRouter& r, const Json& a) { return r.pick(a, true); }},
        {"plugin:notification|is_permission_granted", [](PluginRouter&, const Json&) { return Json(true); }},
        {"plugin:notification|request_permission", [](PluginRouter&, const Json&) { return Json("granted"); }},
        {"plugin:notification|notify",
         [](PluginRouter& r, const Json& a) {
             const Json& options = member(a, "options");
             r.desktop_.notifier->notify(optional_text(options, "title"), optional_text(options, "body"));
             return Json(nullptr);
         }},
        {"plugin:global-shortcut|register",
         [](PluginRouter& r, const Json& a) {
             // A refused registration is silent: the in-window shortcut still works.
             r.register_capture_shortcut(text_member(a, "shortcut"));
             // Reached whether or not the desktop accepted the shortcut, so a refusal does not
             // keep a held event from the page. A call without a shortcut text throws before this.
             r.app_.page_listening();
             return Json(nullptr);
         }},
        {"plugin:global-shortcut|unregister",
         [](PluginRouter& r, const Json& a) {
             r.desktop_.shortcut->unregister_shortcut(text_member(a, "shortcut"));
             return Json(nullptr);
         }},
        {"plugin:opener|open_path",
         [](PluginRouter& r, const Json& a) {
             r.opener_.open_path(path_member(a, "path"));
             return Json(nullptr);
         }},
        {"plugin:opener|reveal_item_in_dir",
         [](PluginRouter& r, const Json& a) {
             r.opener_.reveal(path_member(a, "path"));
             return Json(nullptr);
         }},
        {"plugin:opener|open_url",
         [](PluginRouter& r, const Json& a) {
             r.opener_.open_url(text_member(a, "url"));
             return Json(nullptr);
         }},
    };
    const auto found = facilities.find(cmd);
    if (found == facilities.end()) throw std::runtime_error("Command " + cmd + " not found");
    return found->second(*this, args);
}

bool PluginRouter::register_capture_shortcut(const std::string& shortcut) {
    // The callback outlives this call, so it owns a copy of the shortcut and refers to the
    // AppHandle directly, without going through the router. That handle must live as long as the
    // binding.
    return desktop_.shortcut->register_shortcut(shortcut, [&app = app_, shortcut] {
        app.bring_up_for_capture("global-shortcut", Json{{"shortcut", shortcut}, {"state", "Pressed"}});
    });
}

Json PluginRouter::pick(const Json& args, bool save) {
    const DialogRequest request = dialog_request(args, save);
    const auto picked = desktop_.dialogs->pick(request);
    // A cancelled dialog and an empty choice both reach the page as null, not as an error.
    if (!picked || picked->empty()) return nullptr;
    // The request decides the shape, not the number chosen: one file gives ["/a"] with `multiple`
    // and "/a" without.
    if (request.multiple) return Json(*picked);
    return Json(picked->front());
}

}  // namespace qalo
