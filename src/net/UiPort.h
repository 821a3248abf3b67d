// What the network operations need of the user interface. The main window fills it
// with its log, language catalogue and message boxes; tests fill it with recorders.
// Every member may be left empty: an empty Translate leaves the text as it is, an
// empty AskYesNo answers No, the others do nothing.
#pragma once

#include <functional>
#include <string>

namespace tarvo::net {

struct TUiPort {
  // Appends one finished (already translated) line to the log.
  std::function<void(const std::string& line)> AppendLog;
  // The text in the selected language, or unchanged.
  std::function<std::string(const std::string& text)> Translate;
  // Plain modal box with an OK button.
  std::function<void(const std::string& text)> ShowMessage;
  // Modal question with the information icon and the buttons Yes and No; true for Yes.
  std::function<bool(const std::string& text, const std::string& caption)> AskYesNo;
  // Modal error dialog with one OK button.
  std::function<void(const std::string& text)> ShowError;
  // Hands an address to the desktop's default browser.
  std::function<void(const std::string& url)> OpenUrl;

  void Log(const std::string& line) const {
    if (AppendLog) AppendLog(line);
  }
  std::string Tr(const std::string& text) const { return Translate ? Translate(text) : text; }
  void Message(const std::string& text) const {
    if (ShowMessage) ShowMessage(text);
  }
  bool Ask(const std::string& text, const std::string& caption) const {
    return AskYesNo ? AskYesNo(text, caption) : false;
  }
  void Error(const std::string& text) const {
    if (ShowError) ShowError(text);
  }
  void Open(const std::string& url) const {
    if (OpenUrl) OpenUrl(url);
  }
};

}  // namespace tarvo::net
