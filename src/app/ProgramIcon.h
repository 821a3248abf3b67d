// The program's icon (tray, window, About page, desktop menus), drawn as shapes so that it is
// sharp at every size and screen scale: a pond in a circle with a leaf above it. Running, it is
// in the program's colours; idle (servers off), in greys.
#pragma once

#include <QIcon>
#include <QImage>

class QPainter;
class QRectF;

namespace tarvo::app {

// The name under which the icon is installed for the desktop (the entries' Icon key).
inline constexpr const char* kIconName = "tarvo-pondrel";

// Up to this many pixels the icon has a drawing of its own for each size (tray and menus, also
// at twice the scale).
inline constexpr int kLargestSmallIcon = 32;

// Paints the icon into `area` (a square; the icon keeps its proportions in others). A square of
// a whole number of pixels up to kLargestSmallIcon gets the drawing made for that size.
void PaintProgramIcon(QPainter& painter, const QRectF& area, bool running);

// An icon that paints itself at whatever size is asked of it.
QIcon ProgramIcon(bool running);

// The icon as a square image of size × size pixels with a transparent background.
QImage ProgramIconImage(int size, bool running);

}  // namespace tarvo::app
