/*
 * Shows GTK file choosers on behalf of other threads and hands back the chosen paths. pick posts a
 * task that opens the dialog on the GTK thread, then blocks on a future. The response handler
 * fulfils the shared promise and frees the dialog with its record. Errors raised while opening or
 * reading the dialog travel through the same promise to the waiting caller.
 */
#include <gtk/gtk.h>

#include <filesystem>
#include <stdexcept>

#include "platform/gtk_thread.hpp"

namespace qalo {
namespace {

using Answer = std::optional<std::vector<std::string>>;

// One open dialog; lives until its response arrives.
struct PendingPick {
    // An owned reference: no parent window holds a native dialog, so it must stay referenced here
    // until on_response drops it.
    GtkFileChooserNative* dialog;
    std::shared_ptr<std::promise<Answer>> done;
};

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (std::string ext : f.extensions) {
            // "png" and ".png" both become the pattern "*.png", while "*" matches every file.
            if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Starts the chooser where the default path points: a folder opens in it, a file is
// preselected, a save name is filled in.
void apply_default_path(GtkFileChooser* chooser, const DialogRequest& request) {
    namespace fs = std::filesystem;
    if (!request.default_path || request.default_path->empty()) return;
    const fs::path path(*request.default_path);
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no folder.
    if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && fs::is_directory(parent, ec)) gtk_file_chooser_set_current_folder(chooser, parent.c_str());
    // For "/data/out.txt" the folder is "/data". Saving fills in "out.txt" whether or not it
    // exists, while opening selects the file only if it does.
    if (request.save) {
        const std::string name = path.filename().string();
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    } else if (fs::exists(path, ec)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

Answer chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        auto* name = static_cast<char*>(n->data);
        // A name that cannot be converted gives null and is left out; if no name remains, the pick
        // reads as cancelled.
        if (gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr)) {
            paths.emplace_back(utf8);
            g_free(utf8);
        }
    }
    g_slist_free_full(names, g_free);
    if (paths.empty()) return std::nullopt;
    return paths;
}

void on_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* pending = static_cast<PendingPick*>(data);
    try {
        // Any response but accept, such as closing the dialog, counts as cancelled.
        pending->done->set_value(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(pending->dialog))
                                                                : std::nullopt);
    } catch (...) {
        // The exception goes to the waiting caller, as it must not unwind through GTK's C code.
        pending->done->set_exception(std::current_exception());
    }
    // The signal emission holds its own reference, so the dialog stays valid until this handler
    // has returned.
    g_object_unref(pending->dialog);
    delete pending;
}

void open_dialog(const DialogRequest& request, std::shared_ptr<std::promise<Answer>> done) {
    // `save` wins when `directory` is set as well, and the filter condition below follows the same
    // order.
    const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.save) {
        // `multiple` has no effect on a save, which names a single file.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    } else {
        gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    }
    if (!request.directory || request.save) add_filters(chooser, request.filters);
    apply_default_path(chooser, request);
    // on_response takes ownership of this record and deletes it. It is connected before the dialog
    // is shown, so no response can be missed.
    auto* pending = new PendingPick{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Native file choosers (the desktop portal where there is one).
class GtkDialogs : public Dialogs {
public:
    explicit GtkDialogs(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

    Answer pick(const DialogRequest& request) override {
        // Waiting here on the GTK thread would stop the very loop that runs the dialog.
        if (gtk_->on_thread()) throw std::runtime_error("文件对话框不能在 GTK 线程上等待");
        auto done = std::make_shared<std::promise<Answer>>();
        auto answer = done->get_future();
        // The task holds its own copy of the request and a share of the promise, so it does not
        // depend on this stack frame.
        gtk_->post([request, done] {
            try {
                open_dialog(request, done);
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        // Waits without a time limit, and rethrows an exception stored in the promise.
        return answer.get();
    }

private:
    std::shared_ptr<GtkThread> gtk_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(std::shared_ptr<GtkThread> gtk) {
    return std::make_unique<GtkDialogs>(std::move(gtk));
}

}  // namespace qalo
