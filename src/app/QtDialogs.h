// The program's message boxes and browser calls on the desktop; without a desktop (headless)
// the texts go to standard error instead, so nothing waits for a click that cannot come.
#pragma once

#include "app/Parts.h"

class QWidget;

namespace tarvo::app {

class TQtDialogs : public IUserDialogs {
 public:
  explicit TQtDialogs(bool headless) : headless_(headless) {}
  void ShowMessage(const std::string& text) override;
  void ShowErrorReport(const std::string& text) override;
  void ShowErrorDialog(const std::string& text) override;
  bool AskYesNo(const std::string& caption, const std::string& text) override;
  void OpenURL(const std::string& url) override;
  void OpenFolder(const std::string& path) override;

 private:
  bool headless_;
};

// A failure of the single-instance guard, before the window toolkit runs: a box titled
// "Application Error" on a desktop, a line on standard error otherwise.
void ShowApplicationError(const std::string& text, bool headless, int argc, char** argv);

}  // namespace tarvo::app
