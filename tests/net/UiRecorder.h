// A scripted user interface: records every log line and box as one event text and
// answers questions with a preset button.
#pragma once

#include <string>
#include <vector>

#include "net/UiPort.h"

namespace tarvo::net::test {

struct TUiRecorder {
  std::vector<std::string> events;
  bool answerYes = false;
  std::string language;  // when set, Translate marks each text with it: "[de] text"

  TUiPort Port() {
    TUiPort ui;
    ui.AppendLog = [this](const std::string& line) { events.push_back("log: " + line); };
    ui.Translate = [this](const std::string& text) {
      return language.empty() ? text : "[" + language + "] " + text;
    };
    ui.ShowMessage = [this](const std::string& text) { events.push_back("message: " + text); };
    ui.AskYesNo = [this](const std::string& text, const std::string& caption) {
      events.push_back("ask: " + caption + " | " + text);
      return answerYes;
    };
    ui.ShowError = [this](const std::string& text) { events.push_back("error: " + text); };
    ui.OpenUrl = [this](const std::string& url) { events.push_back("open: " + url); };
    return ui;
  }
};

}  // namespace tarvo::net::test
