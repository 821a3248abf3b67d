// Writes the program's icon as the PNG sizes of the freedesktop.org icon theme layout,
// <folder>/hicolor/<n>x<n>/apps/tarvo-pondrel.png, for the settings store to install beside the
// desktop entries. Run by the build.
#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/ProgramIcon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tarvo-icon-files <folder>" << std::endl;
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string square = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "hicolor" / square / "apps";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (std::string(tarvo::app::kIconName) + ".png");
    if (!tarvo::app::ProgramIconImage(size, true).save(QString::fromStdString(file.string()))) {
      std::cerr << "cannot write " << file << std::endl;
      return 1;
    }
  }
  return 0;
}
