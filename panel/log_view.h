// The live log pane: where the log is, how often it is polled, and keyword colouring.
#pragma once

#include <QString>
#include <QStringList>

class QPlainTextEdit;

namespace panel {

inline const QString LOG_FILE = QStringLiteral("logs/bot.log");

// Milliseconds between two polls of the log file.
inline constexpr int LOG_POLL_INTERVAL_MS = 800;

enum class LogTag { None, Success, Danger, Warning, Info };

// First keyword list (in precedence order) with a keyword in the lower-cased line.
LogTag classify_line(const QString& line);

// Splits text into lines that keep their "\n"; a last piece without one is a line too.
QStringList split_keep_ends(const QString& text);

// Appends the text at the end of the view, each line in its tag's colour, in one
// edit block, then scrolls once so the end is visible.
void append_coloured_log(QPlainTextEdit* view, const QString& text);

}  // namespace panel
