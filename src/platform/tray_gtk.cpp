/*
 * Shows a tray icon with a menu and turns clicks on it into the callbacks of a `TraySpec`. `show`
 * and the destructor hop to the GTK thread, where `build` first clears the previous indicator and
 * menu, then sets up new ones from the spec it keeps in `spec_`. The signal handlers read their
 * callbacks from there at click time, so the spec has to stay in place as long as the menu does.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <stdexcept>

#include "platform/gtk_thread.hpp"

namespace qalo {
namespace {

// A status-notifier item with its menu. Everything but construction runs on the GTK
// thread; the tray's callbacks are called there too.
class GtkTray : public Tray {
public:
    explicit GtkTray(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

    ~GtkTray() override {
        try {
            gtk_->call([this] { clear(); });
        } catch (...) {
        }
    }

    void show(TraySpec spec) override {
        gtk_->call([this, &spec] { build(std::move(spec)); });
    }

private:
    struct Item {
        GtkTray* tray;
        std::string id;
    };

    void build(TraySpec spec) {
        clear();
        spec_ = std::move(spec);
        const auto& icon = gtk_->icon_path();
        const char* icon_name = icon ? icon->c_str() : "application-x-executable";
        indicator_ = app_indicator_new(spec_.id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) throw std::runtime_error("托盘图标无法创建");
        app_indicator_set_icon_full(indicator_, icon_name, spec_.tooltip.c_str());
        app_indicator_set_title(indicator_, spec_.tooltip.c_str());

        menu_ = gtk_menu_new();
        // A new widget's reference is floating; sinking it gives the tray a reference of its own,
        // which `clear` drops.
        g_object_ref_sink(menu_);
        GtkWidget* first = nullptr;
        for (const auto& entry : spec_.entries) {
            // An entry without an id becomes a separator and gets no handler.
            GtkWidget* widget = entry.id.empty() ? gtk_separator_menu_item_new()
                                                 : gtk_menu_item_new_with_label(entry.label.c_str());
            if (!entry.id.empty()) {
                // The closure owns the `Item` and deletes it when the handler goes, at the latest
                // when the menu is destroyed.
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_item), new Item{this, entry.id},
                                      [](gpointer data, GClosure*) { delete static_cast<Item*>(data); },
                                      GConnectFlags(0));
                if (!first) first = widget;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        if (first) {
            // The host's secondary (middle) click activates this item by mnemonic; we
            // take that path for on_activate, so a menu click still means on_menu.
            if (spec_.on_activate) g_signal_connect(first, "mnemonic-activate", G_CALLBACK(on_secondary), this);
            app_indicator_set_secondary_activate_target(indicator_, first);
        }
        // A new indicator starts passive, so it becomes visible only now, with its icon and menu
        // complete.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    // Skips whatever is not there, so it also serves the first `build` and the cleanup after one
    // that threw halfway.
    void clear() {
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
            indicator_ = nullptr;
        }
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
            menu_ = nullptr;
        }
    }

    static void on_item(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<Item*>(data);
        // Copies: the handler may replace or destroy the tray.
        auto on_menu = item->tray->spec_.on_menu;
        const std::string id = item->id;
        if (!on_menu) return;
        // Caught here because an exception must not unwind through GTK's C frames.
        try {
            on_menu(id);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[tray] menu entry %s failed: %s\n", id.c_str(), e.what());
        }
    }

    // Connected only when `on_activate` is set, hence no check for an empty callback. Returning
    // TRUE stops the default handler, which would activate the menu item and so run `on_menu` as
    // well.
    static gboolean on_secondary(GtkWidget*, gboolean, gpointer data) {
        auto on_activate = static_cast<GtkTray*>(data)->spec_.on_activate;
        try {
            on_activate();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[tray] activation failed: %s\n", e.what());
        }
        return TRUE;
    }

    std::shared_ptr<GtkThread> gtk_;
    TraySpec spec_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<Tray> make_gtk_tray(std::shared_ptr<GtkThread> gtk) {
    return std::make_unique<GtkTray>(std::move(gtk));
}

}  // namespace qalo
