#include "app/QtDialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <iostream>

#include "app/AppInfo.h"
#include "app/TextFormat.h"

namespace tarvo::app {

void TQtDialogs::ShowMessage(const std::string& text) {
  if (headless_) {
    std::cerr << text << std::endl;
    return;
  }
  QMessageBox::information(nullptr, kAppTitle, QString::fromStdString(text));
}

void TQtDialogs::ShowErrorReport(const std::string& text) {
  const std::string message = WithFullStop(text);
  if (headless_) {
    std::cerr << message << std::endl;
    return;
  }
  QMessageBox::critical(nullptr, kAppTitle, QString::fromStdString(message));
}

bool TQtDialogs::AskYesNo(const std::string& caption, const std::string& text) {
  if (headless_) {
    // Nobody can answer: the question is shown and taken as No.
    std::cerr << caption << ": " << text << std::endl;
    return false;
  }
  return QMessageBox::question(nullptr, QString::fromStdString(caption),
                               QString::fromStdString(text),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtDialogs::OpenURL(const std::string& url) {
  if (headless_) {
    std::cerr << "Open " << url << std::endl;
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void ShowApplicationError(const std::string& text, bool headless, int argc, char** argv) {
  std::cerr << text << std::endl;
  if (headless) return;
  QApplication app(argc, argv);
  QMessageBox::critical(nullptr, "Application Error", QString::fromStdString(text));
}

}  // namespace tarvo::app
