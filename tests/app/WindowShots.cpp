// Pictures of every page of the settings window, the TLS dialog and the port-in-use box in each
// shipped language, for a person to look at (clipped or overlapping texts). Not a test: run it on
// a real display, e.g. `xvfb-run -a window_shots <folder>`; it writes one PNG per picture.
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QTabWidget>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "AppTestSupport.h"
#include "app/ConfigTLS.h"
#include "app/ServerController.h"
#include "app/TextFormat.h"
#include "config/Languages.h"
#include "net/UpdateCheck.h"

namespace {

using tarvo::app::test::TAppFixture;

// The language file without the lines of the given English texts: a file made before them.
std::string Without(const std::string& file, const std::vector<std::string>& keys) {
  std::istringstream in(file);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const auto& key : keys) drop |= line.rfind(key + "=", 0) == 0;
    if (!drop) kept += line + "\n";
  }
  return kept;
}

void Save(QWidget& widget, const std::filesystem::path& file) {
  widget.grab().save(QString::fromStdString(file.string()));
  std::cout << file.string() << std::endl;
}

void ShootLanguage(TAppFixture& app, const std::string& language, const std::string& tag,
                   const std::filesystem::path& out) {
  auto& window = *app.Window;
  app.Settings->Language = language;
  window.TranslateForm();
  window.Settings1Click();
  const char* pages[] = {"misc", "server", "smtp", "about", "log"};
  for (int i = 0; i < 5; ++i) {
    window.PageControl1->setCurrentIndex(i);
    QApplication::processEvents();
    Save(window, out / (tag + "-" + pages[i] + ".png"));
  }
  // The Server page as it looks where the TLS libraries can't be loaded.
  app.Settings->OpenSSLAvailable = false;
  window.LoadSettingsToForm();
  window.PageControl1->setCurrentIndex(1);
  QApplication::processEvents();
  Save(window, out / (tag + "-server-notls.png"));
  app.Settings->OpenSSLAvailable = true;
  window.LoadSettingsToForm();

  auto& tls = *window.ConfigTLS();
  tls.show();
  QApplication::processEvents();
  Save(tls, out / (tag + "-tls.png"));
  tls.hide();

  using tarvo::app::FormatInt;
  const std::string text =
      FormatInt(window.Translate("Pondrel port (%d) already in use by another program. End "
                                 "other program or change server port."),
                8080) +
      "\n" +
      tarvo::app::FormatStr(
          FormatInt(FormatInt(window.Translate(tarvo::app::kPortOwnerText), 8080), 1234), "nginx");
  QMessageBox box(QMessageBox::Critical, "Tarvo Pondrel", QString::fromStdString(text));
  box.setTextFormat(Qt::PlainText);
  box.show();
  QApplication::processEvents();
  Save(box, out / (tag + "-portbox.png"));

  // php.ini that PHP can't read, as the start-up shows it.
  const std::string broken = tarvo::app::FormatStrs(
      window.Translate(tarvo::app::kLogPHPIniBroken),
      {app.Dir.string() + "/php.ini", "22",
       "syntax error, unexpected end of file, expecting TC_DOLLAR_CURLY or TC_QUOTED_STRING or "
       "'\"' in " +
           app.Dir.string() + "/php.ini on line 92"});
  QMessageBox ini(QMessageBox::Critical, "Tarvo Pondrel", QString::fromStdString(broken));
  ini.setTextFormat(Qt::PlainText);
  ini.show();
  QApplication::processEvents();
  Save(ini, out / (tag + "-phpinibox.png"));

  // The update check's failure, as the button shows it.
  const std::string failed = tarvo::app::FormatStrs(
      window.Translate(tarvo::net::kLogUpdateFailed),
      {tarvo::net::VersionFileAddress("update.tarvo-pondrel.org"),
       window.Translate(tarvo::net::kNotAVersion)});
  QMessageBox update(QMessageBox::Critical, "Tarvo Pondrel", QString::fromStdString(failed));
  update.setTextFormat(Qt::PlainText);
  update.show();
  QApplication::processEvents();
  Save(update, out / (tag + "-updatebox.png"));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  if (argc != 2) {
    std::cerr << "usage: window_shots <folder>" << std::endl;
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const std::vector<std::string> newTexts = {"Start Pondrel when I log in",
                                             tarvo::app::kPortOwnerText};
  for (const bool withNewTexts : {true, false}) {
    TAppFixture app;
    app.Desktop = true;
    app.TrayPresent = false;  // the window with its own "Exit"
    for (const auto& entry : std::filesystem::directory_iterator(TARVO_DIST_DIR)) {
      if (entry.path().extension() != ".lng") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      app.WriteFile(entry.path().filename().string(),
                    withNewTexts ? text.str() : Without(text.str(), newTexts));
    }
    app.Start();
    for (int i = 0; i < 12; ++i)
      app.Window->AppendLog("A long log line number " + std::to_string(i) +
                            " that does not fit on one line of the log page at all");
    // The window as it is with a notification area too: no switch beside the address.
    if (withNewTexts) {
      app.TrayPresent = true;
      app.Window->FollowTray();
      app.Window->Settings1Click();
      QApplication::processEvents();
      Save(*app.Window, out / "en-tray.png");
      app.Window->SetServersActive(false);
      QApplication::processEvents();
      Save(*app.Window, out / "en-tray-off.png");
      app.Window->SetServersActive(true);
      app.TrayPresent = false;
      app.Window->FollowTray();
    }
    tarvo::config::TLanguages languages(app.Dir);
    ShootLanguage(app, "", "en", out);
    for (int i = 0; i < languages.LanguageCount(); ++i) {
      const std::string name = languages.LanguageName(i);
      const std::string tag = name.substr(0, 2) + (withNewTexts ? "" : "-old");
      ShootLanguage(app, name, tag, out);
    }
  }
  return 0;
}
