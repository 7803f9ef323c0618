#pragma once

namespace halvo {

// A top-level window of the application as the shell's logic sees it. The GTK side implements
// it over a real window; tests use a fake.
class TopLevelWindow {
 public:
  virtual ~TopLevelWindow() = default;

  // Shown (mapped or about to be), whether or not it is iconified.
  virtual bool isVisible() const = 0;
  // It has the desktop's focus: the application is the active one and this is its key window.
  virtual bool isActive() const = 0;
  virtual bool isIconified() const = 0;
  virtual void hide() = 0;
};

}  // namespace halvo
