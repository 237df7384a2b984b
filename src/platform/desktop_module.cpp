/*
 * Loads the GTK module on demand and turns its C entry point into either filled facilities or an
 * exception. make_gtk_desktop gets the function pointer from load_entry, which tries the candidate
 * paths until one both opens and exports the entry. The outcome is kept in statics under a mutex,
 * so later calls reuse it.
 */
#include "platform/desktop_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qalo {
namespace {

using Entry = decltype(&qalo_gtk_desktop);

// Beside the program, else where the build put it (tests run from other folders).
std::vector<std::filesystem::path> module_candidates() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back(program.parent_path() / gtk_desktop_module);
#ifdef QALO_GTK_MODULE_PATH
    out.emplace_back(QALO_GTK_MODULE_PATH);
#endif
    return out;
}

// Loaded once and never unloaded: GTK cannot be torn down, and the facilities' code
// lives there.
Entry load_entry() {
    static std::mutex mutex;
    static Entry entry = nullptr;
    static std::string failure;
    const std::lock_guard lock(mutex);
    if (entry != nullptr) return entry;
    // A recorded failure is final: later calls skip the search and throw the same reason again.
    if (failure.empty()) {
        for (const auto& candidate : module_candidates()) {
            // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be
            // tried, instead of at a first call.
            void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* reason = ::dlerror();
                failure = reason != nullptr ? reason : candidate.string();
                continue;
            }
            entry = reinterpret_cast<Entry>(::dlsym(handle, gtk_desktop_entry));
            if (entry != nullptr) return entry;
            failure = std::string(gtk_desktop_entry) + " missing in " + candidate.string();
        }
        // With no candidate at all the module name becomes the reason, which keeps `failure`
        // non-empty for the check above.
        if (failure.empty()) failure = gtk_desktop_module;
    }
    throw std::runtime_error("GTK 不可用：" + failure);
}

}  // namespace

DesktopFacilities make_gtk_desktop() {
    const Entry entry = load_entry();
    DesktopFacilities facilities;
    std::string error;
    if (!entry(facilities, error)) throw std::runtime_error(error);
    return facilities;
}

}  // namespace qalo
