#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "app/halvo_main_window.h"
#include "platform/linux/glib_signal.h"
#include "platform/top_level_window.h"

namespace halvo {

// The main window on GTK: a GtkApplicationWindow titled "Vantrel Halvo" whose minimum size is a
// geometry hint, and whose close button (the window manager's "delete" request) goes through
// HalvoMainWindow's close rule: it hides the window and keeps it unless quitting has begun. When
// the window is destroyed all the same (by another X client, say), its content is taken out
// first and lives on with its owner.
class HalvoMainWindowGtk final : public TopLevelWindow {
 public:
  static constexpr const char* kTitle = "Vantrel Halvo";
  static constexpr int kMinimumWidth = 760;
  static constexpr int kMinimumHeight = 540;

  // Builds the window for `application` (which must have started up) and attaches it to
  // `controller`, which holds it from then on. The window is not shown yet.
  static std::shared_ptr<HalvoMainWindowGtk> create(GtkApplication* application,
                                                    const std::shared_ptr<HalvoMainWindow>& controller);

  explicit HalvoMainWindowGtk(GtkApplication* application, std::weak_ptr<HalvoMainWindow> controller);
  ~HalvoMainWindowGtk() override;
  HalvoMainWindowGtk(const HalvoMainWindowGtk&) = delete;
  HalvoMainWindowGtk& operator=(const HalvoMainWindowGtk&) = delete;

  // The window; null once it has closed for real.
  GtkWindow* window() const { return window_; }
  // Puts `content` (the web view, say) in the window in place of what was there. The window holds
  // no reference of its own to it: the caller keeps one.
  void setContent(GtkWidget* content);

  bool isVisible() const override;
  bool isActive() const override;
  bool isIconified() const override;
  void hide() override;

 private:
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);

  GtkWindow* window_ = nullptr;
  std::weak_ptr<HalvoMainWindow> controller_;
  std::vector<SignalConnection> signals_;
};

}  // namespace halvo
