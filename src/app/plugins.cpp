#include "app/plugins.hpp"

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"

namespace qalo {
namespace {

const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

std::string text_member(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) throw std::runtime_error(std::string("missing ") + key);
    return value.get<std::string>();
}

DialogRequest dialog_request(const Json& args, bool save) {
    const Json& options = member(args, "options");
    DialogRequest request;
    request.save = save;
    request.directory = member(options, "directory").is_boolean() && member(options, "directory").get<bool>();
    request.multiple = member(options, "multiple").is_boolean() && member(options, "multiple").get<bool>();
    if (member(options, "title").is_string()) request.title = member(options, "title").get<std::string>();
    if (member(options, "defaultPath").is_string()) request.default_path = member(options, "defaultPath").get<std::string>();
    const Json& filters = member(options, "filters");
    if (filters.is_array()) {
        for (const Json& filter : filters) {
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

PluginRouter::~PluginRouter() { pool_.stop(); }

void PluginRouter::handle(IpcCall call) {
    pool_.post([this, call = std::move(call)] {
        try {
            call.reply(IpcReply::result(run(call.cmd, call.args ? *call.args : Json())));
        } catch (const std::exception& e) {
            call.reply(IpcReply::failure(e.what()));
        }
    });
}

Json PluginRouter::run(const std::string& cmd, const Json& args) {
    if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
        const DialogRequest request = dialog_request(args, cmd == "plugin:dialog|save");
        const auto picked = desktop_.dialogs->pick(request);
        if (!picked || picked->empty()) return nullptr;
        if (request.multiple) return Json(*picked);
        return Json(picked->front());
    }
    if (cmd == "plugin:notification|is_permission_granted") return true;
    if (cmd == "plugin:notification|request_permission") return "granted";
    if (cmd == "plugin:notification|notify") {
        const Json& options = member(args, "options");
        const std::string title = member(options, "title").is_string() ? member(options, "title").get<std::string>() : "";
        const std::string body = member(options, "body").is_string() ? member(options, "body").get<std::string>() : "";
        desktop_.notifier->notify(title, body);
        return nullptr;
    }
    if (cmd == "plugin:global-shortcut|register") {
        const std::string shortcut = text_member(args, "shortcut");
        // A refused registration is silent: the in-window shortcut still works.
        desktop_.shortcut->register_shortcut(shortcut, [this, shortcut] {
            app_.emit("global-shortcut", Json{{"shortcut", shortcut}, {"state", "Pressed"}});
        });
        return nullptr;
    }
    if (cmd == "plugin:global-shortcut|unregister") {
        desktop_.shortcut->unregister_shortcut(text_member(args, "shortcut"));
        return nullptr;
    }
    if (cmd == "plugin:opener|open_path") {
        opener_.open_path(text_member(args, "path"));
        return nullptr;
    }
    if (cmd == "plugin:opener|reveal_item_in_dir") {
        opener_.reveal(text_member(args, "path"));
        return nullptr;
    }
    if (cmd == "plugin:opener|open_url") {
        opener_.open_url(text_member(args, "url"));
        return nullptr;
    }
    throw std::runtime_error("Command " + cmd + " not found");
}

}  // namespace qalo
