#include "app/LogView.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace tarvo::app {

TLogView::TLogView(QWidget* parent, int maxLines)
    : QTextEdit(parent), maxLines_(std::max(2, maxLines)) {
  setReadOnly(true);
  setAcceptRichText(false);
  // An undo history would keep every line ever shown.
  setUndoRedoEnabled(false);
  // Long lines wrap at the view's width, between words where they can.
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // A hanging indent: the first row of a line at the margin, its further rows indented.
  const qreal indent = QFontMetrics(font()).horizontalAdvance(QStringLiteral("MMM"));
  format_.setLeftMargin(indent);
  format_.setTextIndent(-indent);
}

void TLogView::AppendLine(const QString& text) {
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  if (empty_) {
    cursor.setBlockFormat(format_);
    empty_ = false;
  } else {
    cursor.insertBlock(format_);
  }
  cursor.insertText(text);
  if (document()->blockCount() <= maxLines_) return;
  if (!dropped_) {
    // The oldest line makes room for the note, the next one for the new line.
    dropped_ = true;
    ReplaceFirstLine(NoteText());
  }
  RemoveLine(1);
}

void TLogView::SetDroppedNote(const QString& note) {
  note_ = note;
  if (dropped_) ReplaceFirstLine(NoteText());
}

void TLogView::ScrollToEnd() {
  // The layout is finished first, or the range would still grow under the bar.
  document()->documentLayout()->documentSize();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

void TLogView::showEvent(QShowEvent* event) {
  QTextEdit::showEvent(event);
  ScrollToEnd();
}

void TLogView::resizeEvent(QResizeEvent* event) {
  // A view that showed the newest line keeps showing it when the width changes the wrapping.
  const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
  QTextEdit::resizeEvent(event);
  if (atEnd) ScrollToEnd();
}

int TLogView::LineCount() const { return empty_ ? 0 : document()->blockCount(); }

std::string TLogView::Text() const { return toPlainText().toStdString(); }

QString TLogView::NoteText() const {
  QString text = note_;
  return text.replace(QStringLiteral("%d"), QString::number(maxLines_));
}

void TLogView::ReplaceFirstLine(const QString& text) {
  QTextCursor cursor(document()->firstBlock());
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(text);
}

void TLogView::RemoveLine(int index) {
  const QTextBlock block = document()->findBlockByNumber(index);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  const QTextBlock next = block.next();
  if (next.isValid()) {
    cursor.setPosition(next.position(), QTextCursor::KeepAnchor);
  } else {
    // The last line: it goes with the line break before it.
    cursor.setPosition(block.previous().position() + block.previous().length() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
}

}  // namespace tarvo::app
