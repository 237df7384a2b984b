/*
 * Binds accelerators to callbacks through keybinder, calling it on the GTK thread by way of
 * `GtkThread::call`. Each callback lives in a heap-allocated binding whose raw pointer keybinder
 * hands back on a key press; the press then posts the callback instead of running it on the spot.
 * The map owns the bindings under the converted accelerator, the same text keybinder is given.
 */
#include <gtk/gtk.h>
#include <keybinder.h>

#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "platform/gtk_thread.hpp"

namespace qalo {
namespace {

// Global hot keys through keybinder, which grabs them on the X11 root window.
class GtkShortcut : public GlobalShortcut {
public:
    explicit GtkShortcut(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

    ~GtkShortcut() override {
        try {
            gtk_->call([this] {
                for (const auto& [keys, binding] : bindings_) keybinder_unbind_all(keys.c_str());
                bindings_.clear();
            });
        } catch (...) {
        }
    }

    bool register_shortcut(const std::string& accelerator, std::function<void()> on_pressed) override {
        const auto keys = to_keybinder_accelerator(accelerator);
        if (!keys) return false;
        // The lambda borrows `keys` and `on_pressed` by reference, which holds because `call`
        // returns only with the result of `bind`.
        return gtk_->call([&] { return bind(*keys, std::move(on_pressed)); });
    }

    void unregister_shortcut(const std::string& accelerator) override {
        const auto keys = to_keybinder_accelerator(accelerator);
        if (!keys) return;
        gtk_->call([&] {
            if (bindings_.erase(*keys)) keybinder_unbind_all(keys->c_str());
        });
    }

private:
    struct Binding {
        GtkThread* gtk;
        std::function<void()> on_pressed;
    };

    bool bind(const std::string& keys, std::function<void()> on_pressed) {
        static bool initialised = false;
        if (!initialised) {
            keybinder_init();
            initialised = true;
        }
        if (!keybinder_supported()) return false;  // Wayland: no global grabs
        if (bindings_.erase(keys)) keybinder_unbind_all(keys.c_str());
        // Keybinder gets the raw pointer, and the map takes ownership only once the grab has
        // succeeded; after a failure the binding dies on return. An earlier registration of the
        // same keys is already gone by then.
        auto binding = std::make_unique<Binding>(Binding{gtk_.get(), std::move(on_pressed)});
        if (!keybinder_bind_full(keys.c_str(), &on_key, binding.get(), nullptr)) return false;
        bindings_.emplace(keys, std::move(binding));
        return true;
    }

    static void on_key(const char*, void* data) {
        // Later, outside keybinder's own dispatch, so the handler may unbind keys.
        auto* binding = static_cast<Binding*>(data);
        if (binding->on_pressed) binding->gtk->post(binding->on_pressed);
    }

    std::shared_ptr<GtkThread> gtk_;
    std::map<std::string, std::unique_ptr<Binding>> bindings_;  // by keybinder form; GTK thread only
};

}  // namespace

std::unique_ptr<GlobalShortcut> make_gtk_shortcut(std::shared_ptr<GtkThread> gtk) {
    return std::make_unique<GtkShortcut>(std::move(gtk));
}

}  // namespace qalo
