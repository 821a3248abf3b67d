// The program's icon at the sizes desktops ask for, and the files the build installs.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>

#include "app/ProgramIcon.h"

namespace tarvo::app {
namespace {

// Pixels from the left edge on row y until the disc is fully opaque, counting from the first
// pixel that is not fully transparent: the width of the edge's blur.
int EdgeWidth(const QImage& image, int y) {
  int first = -1;
  for (int x = 0; x < image.width(); ++x) {
    const int alpha = qAlpha(image.pixel(x, y));
    if (first < 0 && alpha > 0) first = x;
    if (alpha == 255) return first < 0 ? 0 : x - first;
  }
  return image.width();
}

TEST(ProgramIconTest, DrawnSharplyAtEverySize) {
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    for (const bool running : {true, false}) {
      const QImage image = ProgramIconImage(size, running);
      ASSERT_EQ(image.size(), QSize(size, size));
      EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // round: the corners stay clear
      EXPECT_EQ(qAlpha(image.pixel(size - 1, size - 1)), 0);
      // Left of the leaf inside the disc: the disc's colour, green running, grey idle.
      const QColor disc = image.pixelColor(size * 12 / 64, size / 2);
      EXPECT_EQ(disc.alpha(), 255);
      EXPECT_EQ(running, disc.green() > disc.red() + 40) << disc.name().toStdString();
      // The disc's edge blurs over about one pixel at any size, not over a stretched pixel.
      EXPECT_LE(EdgeWidth(image, size / 2), 2);
    }
  }
  EXPECT_NE(ProgramIconImage(32, true), ProgramIconImage(32, false));
}

// Tray and menu sizes have drawings of their own, not the large one scaled down: a pixel of room
// around the disc, and the leaf's vein one crisp pixel column between leaf pixels.
TEST(ProgramIconTest, SmallSizesAreDrawnForTheirSize) {
  const QColor leaf("#f6f4ee"), vein("#2f7d6d");
  for (const int size : {16, 22, 24, 32}) {
    SCOPED_TRACE(size);
    const QImage image = ProgramIconImage(size, true);
    for (const QPoint edge : {QPoint(0, size / 2), QPoint(size - 1, size / 2), QPoint(size / 2, 0),
                              QPoint(size / 2, size - 1)})
      EXPECT_EQ(qAlpha(image.pixel(edge)), 0) << edge.x() << "," << edge.y();
    for (const int y : {size * 4 / 10, size / 2}) {
      int crisp = 0;
      for (int x = 1; x + 1 < size; ++x)
        if (image.pixelColor(x, y) == vein && image.pixelColor(x - 1, y) == leaf &&
            image.pixelColor(x + 1, y) == leaf)
          ++crisp;
      EXPECT_EQ(crisp, 1) << "row " << y;
    }
  }
}

TEST(ProgramIconTest, TheIconPaintsWhateverSizeIsAsked) {
  const QIcon icon = ProgramIcon(true);
  EXPECT_FALSE(icon.isNull());
  for (const int size : {16, 48, 256}) {
    const QPixmap pixmap = icon.pixmap(size, size);
    EXPECT_EQ(pixmap.size(), QSize(size, size));
    EXPECT_EQ(pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              ProgramIconImage(size, true));
  }
}

TEST(ProgramIconTest, TheBuildWritesTheThemeFiles) {
  const std::filesystem::path icons = std::filesystem::path(TARVO_DIST_DIR) / "icons" / "hicolor";
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string square = std::to_string(size) + "x" + std::to_string(size);
    const QImage image(QString::fromStdString(
        (icons / square / "apps" / (std::string(kIconName) + ".png")).string()));
    EXPECT_EQ(image.size(), QSize(size, size)) << square;
  }
  EXPECT_TRUE(std::filesystem::exists(icons / "scalable" / "apps" / "tarvo-pondrel.svg"));
}

}  // namespace
}  // namespace tarvo::app
