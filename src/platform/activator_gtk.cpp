#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk_thread.hpp"

namespace qalo {
namespace {

// One property of a window as 32-bit items (Xlib hands them out as longs).
std::vector<unsigned long> property(Display* display, Window window, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, name, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        actual == type && format == 32 && data != nullptr) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

// The managed top-level window that the process put up, the newest when there are several.
std::optional<Window> window_of(Display* display, int pid) {
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const auto clients = property(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW);
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
        const auto owner = property(display, static_cast<Window>(*it), pid_atom, XA_CARDINAL);
        if (!owner.empty() && owner.front() == static_cast<unsigned long>(pid)) return static_cast<Window>(*it);
    }
    return std::nullopt;
}

// Asks the window manager as a pager does (source 2): window managers grant that request
// where their focus-stealing rules refuse a program raising its own window.
class X11Activator : public WindowActivator {
public:
    explicit X11Activator(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

    void activate(int pid) override {
        gtk_->call([pid] {
            GdkDisplay* gdk = gdk_display_get_default();
            if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return;  // Wayland: the browser's own request only
            Display* display = GDK_DISPLAY_XDISPLAY(gdk);
            gdk_x11_display_error_trap_push(gdk);  // the window may vanish meanwhile
            if (const auto window = window_of(display, pid)) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = *window;
                event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
                event.xclient.format = 32;
                event.xclient.data.l[0] = 2;
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(display, DefaultRootWindow(display), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &event);
                XFlush(display);
            }
            gdk_x11_display_error_trap_pop_ignored(gdk);
        });
    }

private:
    std::shared_ptr<GtkThread> gtk_;
};

}  // namespace

std::unique_ptr<WindowActivator> make_gtk_activator(std::shared_ptr<GtkThread> gtk) {
    return std::make_unique<X11Activator>(std::move(gtk));
}

}  // namespace qalo
