#include "panel/log_view.h"

#include "panel/theme.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include <array>

namespace panel {
namespace {

struct KeywordList {
    LogTag tag;
    std::initializer_list<const char16_t*> keywords;
};

// Order is precedence: a line with "buy" and "error" is a success line.
const std::array<KeywordList, 4> kKeywordLists = {{
    {LogTag::Success,
     {u"new token", u"\U0001F680", u"buy", u"tp", u"take profit", u"success", u"connected", u"subscribed"}},
    {LogTag::Danger, {u"error", u"\u274C", u"sl", u"stop loss", u"failed", u"rejected", u"freeze_auth"}},
    {LogTag::Warning, {u"warning", u"\u26A0", u"retry", u"waiting", u"no pairs"}},
    {LogTag::Info, {u"risk", u"\U0001F4CA", u"engine", u"stats", u"ultra features", u"conf"}},
}};

QTextCharFormat format_for(LogTag tag)
{
    const char* colour = COLORS.text_primary;
    switch (tag) {
    case LogTag::Success: colour = COLORS.success; break;
    case LogTag::Danger: colour = COLORS.danger; break;
    case LogTag::Warning: colour = COLORS.warning; break;
    case LogTag::Info: colour = COLORS.accent_cyan; break;
    case LogTag::None: break;
    }
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    return format;
}

}  // namespace

LogTag classify_line(const QString& line)
{
    const QString lowered = line.toLower();
    for (const KeywordList& list : kKeywordLists)
        for (const char16_t* keyword : list.keywords)
            if (lowered.contains(QStringView(keyword)))
                return list.tag;
    return LogTag::None;
}

QStringList split_keep_ends(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype newline = text.indexOf(QLatin1Char('\n'), start);
        const qsizetype end = newline < 0 ? text.size() : newline + 1;
        lines << text.mid(start, end - start);
        start = end;
    }
    return lines;
}

void append_coloured_log(QPlainTextEdit* view, const QString& text)
{
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const QString& line : split_keep_ends(text))
        cursor.insertText(line, format_for(classify_line(line)));
    cursor.endEditBlock();
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace panel
