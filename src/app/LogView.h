// The log memo of the Log page: one line of text for each AppendLine, at most a bounded number
// of them (the oldest go, and the first line then says so), and a line too long for the view
// wraps with its further rows indented, so that one line can be told from the next. Plain text
// only, no time stamps, nothing written to a file. Main thread only.
#pragma once

#include <QString>
#include <QTextBlockFormat>
#include <QTextEdit>
#include <string>

namespace tarvo::app {

class TLogView : public QTextEdit {
 public:
  static constexpr int kMaxLines = 10000;

  explicit TLogView(QWidget* parent, int maxLines = kMaxLines);

  // Adds text as the new last line; once there are more than the maximum, the oldest line goes
  // and the first line is the note (SetDroppedNote).
  void AppendLine(const QString& text);
  // The first line once older lines were dropped ("%d" becomes the maximum); it changes with
  // the language.
  void SetDroppedNote(const QString& note);
  // Shows the newest line, from its start. The view also opens on it whenever it is shown.
  void ScrollToEnd();
  // Lines shown, the note included.
  int LineCount() const;
  bool LinesDropped() const { return dropped_; }
  int MaxLines() const { return maxLines_; }
  std::string Text() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString NoteText() const;
  void ReplaceFirstLine(const QString& text);
  void RemoveLine(int index);

  int maxLines_;
  bool dropped_ = false;
  bool empty_ = true;
  QString note_;
  QTextBlockFormat format_;  // the indent of wrapped rows
};

}  // namespace tarvo::app
