// The settings window's tab control, which can tell the width of its pages before it is shown
// (Qt lays the pages out only once the window is visible, but the window is translated and laid
// out while it is still hidden).
#pragma once

#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabWidget>

namespace tarvo::app {

class TPageControl : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;
  // The width each page has when the control is shown, by the same rule Qt uses to place them.
  int PageWidth() const {
    QStyleOptionTabWidgetFrame option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this).width();
  }
};

}  // namespace tarvo::app
