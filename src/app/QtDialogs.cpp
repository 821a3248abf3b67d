/*
 * Shows message boxes and opens links and folders through Qt, or prints the texts to standard
 * error when headless. The headless_ test comes before any widget is made, so such a run needs no
 * desktop. The boxes share ShowBox, and an error report is an error dialog whose text first gets
 * its full stop.
 */
#include "app/QtDialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <iostream>

#include "app/AppInfo.h"
#include "app/TextFormat.h"

namespace tarvo::app {
namespace {

// Texts in boxes may come from outside (a version file, an error message): always plain text,
// never markup that the box would render.
int ShowBox(QMessageBox::Icon icon, const QString& caption, const std::string& text,
            QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
  QMessageBox box(icon, caption, QString::fromStdString(text), buttons);
  box.setTextFormat(Qt::PlainText);
  // Blocks the caller in a nested event loop until the box closes; queued calls can still run
  // meanwhile.
  return box.exec();
}

}  // namespace

void TQtDialogs::ShowMessage(const std::string& text) {
  if (headless_) {
    std::cerr << text << std::endl;
    return;
  }
  ShowBox(QMessageBox::Information, kAppTitle, text);
}

void TQtDialogs::ShowErrorReport(const std::string& text) { ShowErrorDialog(WithFullStop(text)); }

void TQtDialogs::ShowErrorDialog(const std::string& text) {
  if (headless_) {
    std::cerr << text << std::endl;
    return;
  }
  ShowBox(QMessageBox::Critical, kAppTitle, text);
}

bool TQtDialogs::AskYesNo(const std::string& caption, const std::string& text) {
  if (headless_) {
    // Nobody can answer: the question is shown and taken as No.
    std::cerr << caption << ": " << text << std::endl;
    return false;
  }
  // Any result but Yes counts as No.
  return ShowBox(QMessageBox::Information, QString::fromStdString(caption), text,
                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtDialogs::OpenURL(const std::string& url) {
  if (headless_) {
    std::cerr << "Open " << url << std::endl;
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void TQtDialogs::OpenFolder(const std::string& path) {
  if (headless_) {
    std::cerr << "Open " << path << std::endl;
    return;
  }
  // fromLocalFile keeps a '#' in a folder name as part of the path; parsed as a URL, the path
  // would end there.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void ShowApplicationError(const std::string& text, bool headless, int argc, char** argv) {
  std::cerr << text << std::endl;
  if (headless) return;
  // Widgets need an application object. This one lasts only for the box, so none may exist yet
  // when this is called.
  QApplication app(argc, argv);
  ShowBox(QMessageBox::Critical, "Application Error", text);
}

}  // namespace tarvo::app
