/*
 * Shows the web view's file choosers and media questions as non-modal GTK dialogs and calls each
 * request's `done` at most once. A shared State lists the prompts on screen, and each signal
 * handler owns a Pending record that holds only a weak pointer to it, so a handler outliving the
 * presenter finds nothing to erase. A request is answered from its response handler or, when the
 * handler's data is freed first, with a refusal.
 */
#include "platform/linux/web_page_prompts_gtk.h"

#include <algorithm>
#include <utility>

#include "platform/linux/callback_boundary.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

struct GtkWebPagePrompts::State {
  std::function<GtkWindow*()> parent;
  std::vector<GtkWidget*> mediaDialogs;
  std::vector<GtkFileChooserNative*> choosers;

  GtkWindow* parentWindow() const { return parent ? parent() : nullptr; }
};

namespace {

using Files = std::optional<std::vector<std::string>>;

// What a file chooser's response handler owns; freed with the handler.
struct PendingFiles {
  std::function<void(Files)> done;
  std::weak_ptr<GtkWebPagePrompts::State> state;
  // Set by the first answer, so a response followed by the release of the handler data reaches
  // `done` only once.
  bool answered = false;

  void answer(Files files) {
    if (std::exchange(answered, true)) return;
    runAtCallbackBoundary("A file chooser's answer", [&]() { done(std::move(files)); });
  }
};

void forgetChooser(const std::weak_ptr<GtkWebPagePrompts::State>& weak, GtkFileChooserNative* chooser) {
  // Erasing by value; a chooser already taken off the list, for instance by the destructor, erases
  // nothing.
  if (auto state = weak.lock()) std::erase(state->choosers, chooser);
}

void filesChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingFiles*>(data);
  // Left empty unless the user accepts: cancel or closing the chooser reports no selection, which
  // differs from an empty list.
  Files files;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    // The list and its strings belong to the caller: each string goes to GCharPtr, the list itself
    // to g_slist_free. A null entry is skipped.
    GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = chosen; item != nullptr; item = item->next) {
      GCharPtr path(static_cast<gchar*>(item->data));
      if (path) paths.emplace_back(path.get());
    }
    g_slist_free(chosen);
    files = std::move(paths);
  }
  auto* chooser = GTK_FILE_CHOOSER_NATIVE(dialog);
  // Taken off the list before dropping its reference, so the destructor cannot unreference this
  // chooser a second time.
  forgetChooser(pending->state, chooser);
  pending->answer(std::move(files));
  // The reference taken when it was shown; the handler and its data go with the chooser.
  g_object_unref(chooser);
}

void filesReleased(gpointer data, GClosure*) {
  // Runs when the chooser is finalized; after a response the answer returns at once, otherwise the
  // request is refused with no files.
  std::unique_ptr<PendingFiles> pending(static_cast<PendingFiles*>(data));
  pending->answer(std::nullopt);
}

// What a media dialog's handlers own; freed with the dialog.
struct PendingMedia {
  std::function<void(bool)> done;
  std::weak_ptr<GtkWebPagePrompts::State> state;
  GtkWidget* dialog;
  bool answered = false;

  void answer(bool allowed) {
    if (std::exchange(answered, true)) return;
    if (auto owner = state.lock()) std::erase(owner->mediaDialogs, dialog);
    runAtCallbackBoundary("A media prompt's answer", [&]() { done(allowed); });
  }
};

void mediaAnswered(GtkDialog* dialog, gint response, gpointer data) {
  // Only "Allow" counts; "Don't Allow", Escape or closing the window all give false.
  static_cast<PendingMedia*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
  // Destroying the dialog frees its PendingMedia through mediaReleased, whose answer then returns
  // early.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void mediaReleased(gpointer data, GClosure*) {
  std::unique_ptr<PendingMedia> pending(static_cast<PendingMedia*>(data));
  pending->answer(false);
}

}  // namespace

GtkWebPagePrompts::GtkWebPagePrompts(std::function<GtkWindow*()> parent) : state_(std::make_shared<State>()) {
  state_->parent = std::move(parent);
}

GtkWebPagePrompts::~GtkWebPagePrompts() {
  // Each refuses its request as it goes.
  const auto dialogs = std::exchange(state_->mediaDialogs, {});
  for (GtkWidget* dialog : dialogs) gtk_widget_destroy(dialog);
  const auto choosers = std::exchange(state_->choosers, {});
  for (GtkFileChooserNative* chooser : choosers) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
  }
}

std::vector<GtkWidget*> GtkWebPagePrompts::mediaDialogs() const { return state_->mediaDialogs; }

void GtkWebPagePrompts::chooseFiles(const FileChooserRequest& request, std::function<void(Files)> done) {
  const char* title = request.allowsMultipleSelection ? "Choose Files" : "Choose a File";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, state_->parentWindow(),
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.allowsMultipleSelection ? TRUE : FALSE);
  if (!request.mimeTypes.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& type : request.mimeTypes) gtk_file_filter_add_mime_type(filter, type.c_str());
    // The chooser takes the filter's floating reference.
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  // The list holds the chooser's creation reference until filesChosen or the destructor drops it.
  state_->choosers.push_back(chooser);
  g_signal_connect_data(chooser, "response", G_CALLBACK(&filesChosen),
                        new PendingFiles{std::move(done), std::weak_ptr<State>(state_)}, &filesReleased,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkWebPagePrompts::askMediaCapture(const MediaCaptureRequest& request, std::function<void(bool)> done) {
  const std::string question = mediaCaptureQuestion(request);
  const std::string allow(kAllow);
  const std::string dontAllow(kDontAllow);
  GtkWidget* dialog = gtk_message_dialog_new(state_->parentWindow(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Vantrel Halvo");
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), dontAllow.c_str(), GTK_RESPONSE_REJECT, allow.c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Listed before it is presented, so the destructor can close it and refuse its request.
  state_->mediaDialogs.push_back(dialog);
  g_signal_connect_data(dialog, "response", G_CALLBACK(&mediaAnswered),
                        new PendingMedia{std::move(done), std::weak_ptr<State>(state_), dialog}, &mediaReleased,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace halvo
