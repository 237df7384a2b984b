/*
 * Shows desktop notifications through libnotify. notify passes the work to the GTK thread with
 * call and waits, so the references it captures stay valid and a failure in show reaches the
 * caller as an exception.
 */
#include <libnotify/notify.h>

#include <stdexcept>
#include <string_view>

#include "platform/gtk_thread.hpp"

namespace qalo {
namespace {

// Desktop notifications through the session's notification server.
class GtkNotifier : public Notifier {
public:
    explicit GtkNotifier(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

    void notify(const std::string& title, const std::string& body) override {
        gtk_->call([&] { show(title, body); });
    }

private:
    void show(const std::string& title, const std::string& body) {
        // Set up on the first notification; if that fails, the next one tries again.
        if (!notify_is_initted() && !notify_init("Qalo Desktop")) throw std::runtime_error("通知服务不可用");
        const auto& icon = gtk_->icon_path();
        const std::string text = notification_body_text(body, server_reads_markup());
        NotifyNotification* note =
            notify_notification_new(title.c_str(), text.c_str(), icon ? icon->c_str() : nullptr);
        GError* error = nullptr;
        const bool shown = notify_notification_show(note, &error);
        // Released before the result is looked at, so both outcomes free it; `error` lives on
        // separately.
        g_object_unref(note);
        if (shown) return;
        // Copies the message, since g_error_free releases it.
        std::string reason = error ? error->message : "通知未能显示";
        if (error) g_error_free(error);
        throw std::runtime_error(reason);
    }

    // The summary is always plain text; the body is markup where the server says so.
    static bool server_reads_markup() {
        // Asked anew for each notification. The list and its strings belong to the caller; an
        // empty list means plain text.
        GList* caps = notify_get_server_caps();
        bool markup = false;
        for (GList* cap = caps; cap != nullptr; cap = cap->next) {
            if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
        }
        g_list_free_full(caps, g_free);
        return markup;
    }

    std::shared_ptr<GtkThread> gtk_;
};

}  // namespace

std::unique_ptr<Notifier> make_gtk_notifier(std::shared_ptr<GtkThread> gtk) {
    return std::make_unique<GtkNotifier>(std::move(gtk));
}

}  // namespace qalo
