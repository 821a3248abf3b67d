/*
 * Saves PNG pictures of five settings pages and the TLS dialog into the directory named by
 * SHOT_DIR, and is skipped when that is unset. Nothing is compared.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>

#include "AppTestSupport.h"
#include "app/ConfigTLS.h"
namespace tarvo::app::test {
TEST(Screenshot, Pages) {
  const char* out = getenv("SHOT_DIR");
  if (!out) GTEST_SKIP();
  TAppFixture f;
  // Any value, even an empty one, selects the German sample texts.
  if (getenv("SHOT_LANG")) {
    f.WriteFile(
        "Deutsch.lng",
        "Deutsch\nCheck for new version=Nach neuer Version suchen lassen jetzt sofort\nServer "
        "port:=Port des Servers:\nOK=Übernehmen\nCancel=Abbrechen\nMisc.=Allgemein\n");
    f.WriteSettings("[misc]\nlanguage=Deutsch\n");
  }
  f.Start();
  f.Window->Settings1Click();
  f.Window->show();
  for (int i = 0; i < 5; ++i) {
    f.Window->PageControl1->setCurrentIndex(i);
    // Several rounds, since handling one event can post others, such as layout and paint.
    for (int k = 0; k < 5; ++k) QApplication::processEvents();
    f.Window->grab().save(QString("%1/page%2.png").arg(out).arg(i));
  }
  auto* tls = f.Window->ConfigTLS();
  tls->show();
  for (int k = 0; k < 5; ++k) QApplication::processEvents();
  tls->grab().save(QString("%1/tls.png").arg(out));
}
}  // namespace tarvo::app::test
