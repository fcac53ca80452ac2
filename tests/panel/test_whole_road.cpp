// The panel with the real engine: Start shows the engine's records, Stop ends it.
#include "panel/engine_control.h"
#include "panel/main_window.h"
#include "panel_test_support.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QtTest>

#include <signal.h>

using namespace panel;
using namespace panel_test;

namespace {

// A loopback port where nothing listens, so the engine's stream fails at once.
quint16 dead_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

}  // namespace

class WholeRoadTest : public QObject {
    Q_OBJECT

private slots:
    void start_shows_the_engines_records_and_stop_ends_it();
};

void WholeRoadTest::start_shows_the_engines_records_and_stop_ends_it()
{
    const QString engine = qEnvironmentVariable("KRV_CORE");
    if (engine.isEmpty())
        QSKIP("KRV_CORE names no engine");
    QTemporaryDir engine_dir;
    QVERIFY(QFile::copy(engine, engine_dir.filePath(QStringLiteral("krv_core"))));

    WorkDir work;
    const QString stream = QStringLiteral("ws://127.0.0.1:%1/api/data").arg(dead_port());
    write_bytes(work.file(QStringLiteral("config.json")),
                QStringLiteral(R"({"dry_run": true, "endpoints": {"pump_ws": "%1"}})").arg(stream).toUtf8());

    RecordingDialogs dialogs;
    BotGUI window(dialogs, engine_dir.path());
    auto* start = window.findChild<QPushButton*>(QStringLiteral("start_btn"));
    auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    QTest::mouseClick(start, Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(window.engine_control().process() != nullptr, 10000);
    const qint64 pid = window.engine_control().process()->processId();
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(QStringLiteral("[WS] Error: ")), 15000);
    const QString shown = log->toPlainText();
    QVERIFY(shown.contains(QStringLiteral("[ENGINE] Tuned parameters: MIN_CONF=67.0")));
    QVERIFY(shown.contains(QStringLiteral("Korvane – Mode: DRY RUN")));
    QVERIFY(shown.contains(QStringLiteral("[WS] Connecting to ") + stream));

    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("stop_btn")), Qt::LeftButton);
    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("status_label"))->text(), QStringLiteral("Bot stopped."));
    QTRY_VERIFY_WITH_TIMEOUT(!process_running(pid), 5000);
    QVERIFY(dialogs.boxes.empty());
}

QTEST_MAIN(WholeRoadTest)
#include "test_whole_road.moc"
