// However the panel ends, its engine ends with it.
#include "panel_test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace panel_test;

class PanelSignalsTest : public QObject {
    Q_OBJECT
private slots:
    void the_engine_ends_with_the_panel_data();
    void the_engine_ends_with_the_panel();
};

void PanelSignalsTest::the_engine_ends_with_the_panel_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("quits");  // through the event loop, exit status 0
    QTest::newRow("SIGTERM") << int(SIGTERM) << true;
    QTest::newRow("SIGHUP") << int(SIGHUP) << true;
    QTest::newRow("SIGINT") << int(SIGINT) << true;
    // No chance to clean up: the system stops the engine for the panel.
    QTest::newRow("SIGKILL") << int(SIGKILL) << false;
}

void PanelSignalsTest::the_engine_ends_with_the_panel()
{
    QFETCH(int, signal);
    QFETCH(bool, quits);
    WorkDir work;
    QTemporaryDir engine_dir;
    const QString stand_in = qEnvironmentVariable(
        "KRV_FAKE_CORE", QCoreApplication::applicationDirPath() + QStringLiteral("/krv_fake_core"));
    QVERIFY(QFile::copy(stand_in, engine_dir.filePath(QStringLiteral("krv_core"))));
    qputenv("KRV_FAKE_CORE_MODE", "run");

    QProcess host;
    host.setWorkingDirectory(work.path());
    host.start(QCoreApplication::applicationDirPath() + QStringLiteral("/panel_signal_host"), {engine_dir.path()});
    QVERIFY(host.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(host.canReadLine() || host.state() == QProcess::NotRunning, 20000);
    const qint64 engine_pid = host.readLine().trimmed().toLongLong();
    QVERIFY(engine_pid > 0);
    QVERIFY(process_running(engine_pid));

    QCOMPARE(::kill(static_cast<pid_t>(host.processId()), signal), 0);
    QVERIFY(host.waitForFinished(10000));
    if (quits) {
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
    }
    else {
        QCOMPARE(host.exitStatus(), QProcess::CrashExit);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!process_running(engine_pid), 10000);
}

QTEST_GUILESS_MAIN(PanelSignalsTest)
#include "test_panel_signals.moc"
