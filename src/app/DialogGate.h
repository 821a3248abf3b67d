// The one way the window and the parts it makes reach the user's boxes: while the program runs
// they are boxes; once it is ending ("Exit", a signal, the end of the desktop session) nothing
// may wait for a click, so the same texts go to the log and standard error, a question is
// answered No and nothing is opened.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/Parts.h"

namespace tarvo::app {

class TDialogGate : public IUserDialogs {
 public:
  // `report` takes the text of a box that is not shown (the window's log and standard error).
  TDialogGate(IUserDialogs& boxes, std::function<void(const std::string&)> report)
      : boxes_(boxes), report_(std::move(report)) {}

  // From now on nothing is shown; `ending` false opens the gate again (a session end that the
  // user cancelled).
  void SetEnding(bool ending) { ending_ = ending; }
  bool Ending() const { return ending_; }

  void ShowMessage(const std::string& text) override {
    if (ending_) return report_(text);
    boxes_.ShowMessage(text);
  }
  void ShowErrorReport(const std::string& text) override {
    if (ending_) return report_(text);
    boxes_.ShowErrorReport(text);
  }
  void ShowErrorDialog(const std::string& text) override {
    if (ending_) return report_(text);
    boxes_.ShowErrorDialog(text);
  }
  bool AskYesNo(const std::string& caption, const std::string& text) override {
    if (ending_) {
      report_(caption + ": " + text);
      return false;
    }
    return boxes_.AskYesNo(caption, text);
  }
  void OpenURL(const std::string& url) override {
    if (!ending_) boxes_.OpenURL(url);
  }
  void OpenFolder(const std::string& path) override {
    if (!ending_) boxes_.OpenFolder(path);
  }

 private:
  IUserDialogs& boxes_;
  std::function<void(const std::string&)> report_;
  bool ending_ = false;
};

}  // namespace tarvo::app
