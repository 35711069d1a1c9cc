// Native dialogs on GTK 3 (see platform/dialogs.h): GtkFileChooserNative for save and open,
// GtkMessageDialog for the message box and the yes/no question, all modal to the window.
#pragma once

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace tovana::platform {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

  void save(const SaveRequest& request, std::function<void(std::optional<SaveChoice>)> done) override;
  void open(const OpenRequest& request, std::function<void(std::vector<std::string>)> done) override;
  void message(const std::string& title, const std::string& text, std::function<void()> done) override;
  void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) override;

 private:
  GtkWindow* parent_;
};

}  // namespace tovana::platform
