// The log pane: keyword colours, appending, and the tail's offset rules.
#include "panel/log_tail_reader.h"
#include "panel/log_view.h"
#include "panel/theme.h"
#include "panel_test_support.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QtTest>

using namespace panel;
using namespace panel_test;

Q_DECLARE_METATYPE(panel::LogTag)

namespace {

// (text, colour) runs of the view, in order.
QList<QPair<QString, QString>> coloured_runs(const QPlainTextEdit& view)
{
    QList<QPair<QString, QString>> runs;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            runs.append({it.fragment().text(), it.fragment().charFormat().foreground().color().name()});
    return runs;
}

QString all_text(LogTailReader& reader)
{
    QString text;
    while (std::optional<QString> piece = reader.read_next())
        text += *piece;
    return text;
}

}  // namespace

class LogViewTest : public QObject {
    Q_OBJECT

private slots:
    void lines_are_tagged_by_the_first_matching_list_data();
    void lines_are_tagged_by_the_first_matching_list();
    void text_is_split_into_lines_that_keep_their_ends_data();
    void text_is_split_into_lines_that_keep_their_ends();
    void each_line_and_each_piece_gets_its_own_colour();

    void tail_reads_only_new_bytes();
    void tail_starts_over_when_the_file_is_emptied();
    void tail_shows_a_partial_record_then_its_rest();
    void tail_waits_for_an_unfinished_utf8_character();
    void tail_turns_cr_lf_and_lone_cr_into_lf();
    void tail_moves_past_malformed_bytes();
    void tail_cuts_full_chunks_at_line_ends();
    void tail_shows_only_the_end_of_a_huge_old_log();
};

void LogViewTest::lines_are_tagged_by_the_first_matching_list_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<LogTag>("tag");
    QTest::newRow("buy beats error") << "12:00:00 | ERROR | [BUY] failed" << LogTag::Success;
    QTest::newRow("warning sign beats stats") << "\u26A0 [STATS] seen=3" << LogTag::Warning;
    QTest::newRow("warning sign with variation selector") << "\u26A0\uFE0F paused" << LogTag::Warning;
    QTest::newRow("plain info") << "12:00:00 | INFO | Listening" << LogTag::None;
    QTest::newRow("rocket") << "\U0001F680 NEW TOKEN abc" << LogTag::Success;
    QTest::newRow("upper case matches") << "12:00:00 | INFO | CONNECTED" << LogTag::Success;
    QTest::newRow("tp inside http") << "rpc http://x" << LogTag::Success;
    QTest::newRow("error") << "12:00:00 | ERROR | boom" << LogTag::Danger;
    QTest::newRow("cross mark") << "\u274C gone" << LogTag::Danger;
    QTest::newRow("freeze authority") << "[RUG-CHECK] FREEZE_AUTH set" << LogTag::Danger;
    QTest::newRow("sl inside a word") << "[POS] isle" << LogTag::Danger;
    QTest::newRow("warning level") << "12:00:00 | WARNING | slow" << LogTag::Danger;  // "sl" in "slow"
    QTest::newRow("retry") << "[DEX] retry 2" << LogTag::Warning;
    QTest::newRow("no pairs") << "[DEX] no pairs yet" << LogTag::Warning;
    QTest::newRow("conf inside config") << "config.json read" << LogTag::Info;
    QTest::newRow("chart emoji") << "\U0001F4CA 5 seen" << LogTag::Info;
    QTest::newRow("engine") << "[ENGINE] up" << LogTag::Info;
    QTest::newRow("empty") << "" << LogTag::None;
}

void LogViewTest::lines_are_tagged_by_the_first_matching_list()
{
    QFETCH(QString, line);
    QFETCH(LogTag, tag);
    QCOMPARE(classify_line(line), tag);
}

void LogViewTest::text_is_split_into_lines_that_keep_their_ends_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("two full") << "a\nb\n" << QStringList{"a\n", "b\n"};
    QTest::newRow("last without end") << "a\nb" << QStringList{"a\n", "b"};
    QTest::newRow("empty lines") << "\n\n" << QStringList{"\n", "\n"};
    QTest::newRow("nothing") << "" << QStringList{};
}

void LogViewTest::text_is_split_into_lines_that_keep_their_ends()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(split_keep_ends(text), lines);
}

void LogViewTest::each_line_and_each_piece_gets_its_own_colour()
{
    QPlainTextEdit view;
    view.setReadOnly(true);
    // A multi-line record: the continuation carries no level and is coloured by itself.
    append_coloured_log(&view, QStringLiteral("10:00:00 | ERROR | boom\n  detail line\n[BUY] half"));
    append_coloured_log(&view, QStringLiteral(" and [RISK] rest\n"));

    const QList<QPair<QString, QString>> expected = {
        {"10:00:00 | ERROR | boom", COLORS.danger},
        {"  detail line", COLORS.text_primary},
        {"[BUY] half", COLORS.success},
        {" and [RISK] rest", COLORS.accent_cyan},
    };
    QCOMPARE(coloured_runs(view), expected);
    QVERIFY(view.isReadOnly());
}

void LogViewTest::tail_reads_only_new_bytes()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"));
    QCOMPARE(reader.read_next(), std::nullopt);  // no file yet

    write_bytes(QStringLiteral("bot.log"), "one\n");
    QCOMPARE(all_text(reader), QStringLiteral("one\n"));
    QCOMPARE(reader.read_next(), std::nullopt);
    append_bytes(QStringLiteral("bot.log"), "two\n");
    QCOMPARE(all_text(reader), QStringLiteral("two\n"));
    QCOMPARE(reader.offset(), 8);
}

void LogViewTest::tail_starts_over_when_the_file_is_emptied()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"));
    write_bytes(QStringLiteral("bot.log"), "old run line\n");
    QCOMPARE(all_text(reader), QStringLiteral("old run line\n"));

    write_bytes(QStringLiteral("bot.log"), QByteArray());
    QCOMPARE(reader.read_next(), std::nullopt);
    QCOMPARE(reader.offset(), 0);
    append_bytes(QStringLiteral("bot.log"), "new\n");
    QCOMPARE(all_text(reader), QStringLiteral("new\n"));
}

void LogViewTest::tail_shows_a_partial_record_then_its_rest()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"));
    write_bytes(QStringLiteral("bot.log"), "10:00:00 | INFO | [BUY] start");
    QCOMPARE(all_text(reader), QStringLiteral("10:00:00 | INFO | [BUY] start"));
    append_bytes(QStringLiteral("bot.log"), "ed\nmulti\n  line\n");
    QCOMPARE(all_text(reader), QStringLiteral("ed\nmulti\n  line\n"));
}

void LogViewTest::tail_waits_for_an_unfinished_utf8_character()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"));
    const QByteArray rocket = "\xF0\x9F\x9A\x80";
    write_bytes(QStringLiteral("bot.log"), "go " + rocket.left(2));
    QCOMPARE(all_text(reader), QStringLiteral("go "));
    QCOMPARE(reader.offset(), 3);  // the two bytes are tried again
    QCOMPARE(reader.read_next(), std::nullopt);
    append_bytes(QStringLiteral("bot.log"), rocket.mid(2) + "\n");
    QCOMPARE(all_text(reader), QStringLiteral("\U0001F680\n"));
}

void LogViewTest::tail_turns_cr_lf_and_lone_cr_into_lf()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"));
    write_bytes(QStringLiteral("bot.log"), "a\r\nb\rc\r");
    QCOMPARE(all_text(reader), QStringLiteral("a\nb\nc"));
    append_bytes(QStringLiteral("bot.log"), "\nd\n");  // the CR LF split over two reads is one line end
    QCOMPARE(all_text(reader), QStringLiteral("\nd\n"));
}

void LogViewTest::tail_moves_past_malformed_bytes()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"));
    write_bytes(QStringLiteral("bot.log"), "bad \xFF byte\nnext\n");
    QCOMPARE(all_text(reader), QStringLiteral("bad \uFFFD byte\nnext\n"));
}

void LogViewTest::tail_cuts_full_chunks_at_line_ends()
{
    WorkDir dir;
    LogTailReader reader(QStringLiteral("bot.log"), /*max_chunk_bytes=*/8);
    write_bytes(QStringLiteral("bot.log"), "abc\ndef\nghijkl\n");
    QStringList pieces;
    while (std::optional<QString> piece = reader.read_next())
        pieces << *piece;
    QCOMPARE(pieces, (QStringList{"abc\ndef\n", "ghijkl\n"}));
}

void LogViewTest::tail_shows_only_the_end_of_a_huge_old_log()
{
    WorkDir dir;
    write_bytes(QStringLiteral("bot.log"), "line 1\nline 2\nline 3\nline 4\n");
    LogTailReader reader(QStringLiteral("bot.log"), 1 << 20, /*initial_tail_bytes=*/10);
    const QString text = all_text(reader);
    QVERIFY2(text.startsWith(QStringLiteral("[PANEL] Earlier part of logs/bot.log not shown")), qPrintable(text));
    QVERIFY(text.endsWith(QStringLiteral(" shown (0 KiB).\nline 4\n")));

    append_bytes(QStringLiteral("bot.log"), "line 5\n");  // later growth is shown in full
    QCOMPARE(all_text(reader), QStringLiteral("line 5\n"));
}

QTEST_MAIN(LogViewTest)
#include "test_log_view.moc"
