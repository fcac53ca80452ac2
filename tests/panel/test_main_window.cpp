// The main window: its labels, Reload, the editor, the live log and closing.
#include "panel/config_editor.h"
#include "panel/log_view.h"
#include "panel/main_window.h"
#include "panel/settings_store.h"
#include "panel_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace panel;
using namespace panel_test;

namespace {

class Panel {
public:
    Panel() : window(dialogs, QStringLiteral("/nonexistent")) {}

    QString label(const char* name) const { return window.findChild<QLabel*>(QLatin1String(name))->text(); }
    void press(const char* button) { QTest::mouseClick(window.findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton); }
    QList<ConfigEditorWindow*> editors() const { return window.findChildren<ConfigEditorWindow*>(); }

    RecordingDialogs dialogs;
    BotGUI window;
};

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void mode_label_follows_the_truth_value_data();
    void mode_label_follows_the_truth_value();
    void rpc_label_shows_scheme_host_and_port_only_data();
    void rpc_label_shows_scheme_host_and_port_only();

    void first_start_creates_the_settings_and_shows_them();
    void reload_follows_a_hand_edit();
    void unusable_settings_file_is_reported_once();
    void unwritable_folder_keeps_the_labels();
    void edit_config_opens_one_more_editor_each_press();
    void saving_live_mode_updates_the_mode_label();
    void log_file_is_shown_live();
    void closing_closes_the_editors();
};

void MainWindowTest::mode_label_follows_the_truth_value_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("label");
    QTest::newRow("absent") << "{}" << "Mode: DRY RUN";
    QTest::newRow("true") << R"({"dry_run": true})" << "Mode: DRY RUN";
    QTest::newRow("false") << R"({"dry_run": false})" << "Mode: LIVE";
    QTest::newRow("text false") << R"({"dry_run": "false"})" << "Mode: DRY RUN";
    QTest::newRow("zero") << R"({"dry_run": 0})" << "Mode: LIVE";
    QTest::newRow("null") << R"({"dry_run": null})" << "Mode: LIVE";
    QTest::newRow("empty text") << R"({"dry_run": ""})" << "Mode: LIVE";
    QTest::newRow("empty list") << R"({"dry_run": []})" << "Mode: LIVE";
}

void MainWindowTest::mode_label_follows_the_truth_value()
{
    QFETCH(QString, settings);
    QFETCH(QString, label);
    QCOMPARE(mode_label_text(Json::parse(settings.toStdString())), label);
}

void MainWindowTest::rpc_label_shows_scheme_host_and_port_only_data()
{
    QTest::addColumn<QString>("rpc");  // JSON value of rpc
    QTest::addColumn<QString>("label");
    QTest::newRow("hosted with API key") << R"("https://mainnet.helius-rpc.com/?api-key=SECRET")"
                                         << "RPC: https://mainnet.helius-rpc.com";
    QTest::newRow("user, port, path, query, fragment") << R"("https://me:SECRET@rpc.example:8899/v1/SECRET?k=SECRET#SECRET")"
                                                       << "RPC: https://rpc.example:8899";
    QTest::newRow("key in the path") << R"("https://rpc.example/SECRET")" << "RPC: https://rpc.example";
    QTest::newRow("query without path") << R"("http://127.0.0.1:8899?token=SECRET")" << "RPC: http://127.0.0.1:8899";
    QTest::newRow("IPv6") << R"("http://[::1]:8899/")" << "RPC: http://[::1]:8899";
    QTest::newRow("blanks trimmed") << R"("  wss://rpc.example  ")" << "RPC: wss://rpc.example";
    QTest::newRow("empty") << R"("")" << "RPC: ";
    QTest::newRow("no scheme") << R"("rpc.example/SECRET")" << "RPC: (not an address)";
    QTest::newRow("no scheme, address in the query") << R"("host/?api-key=SECRET&cb=http://x")"
                                                     << "RPC: (not an address)";
    QTest::newRow("digit before the scheme") << R"("1http://rpc.example/SECRET")" << "RPC: (not an address)";
    QTest::newRow("scheme with digits and signs") << R"("web+s3.v-2://rpc.example/SECRET")"
                                                  << "RPC: web+s3.v-2://rpc.example";
    QTest::newRow("null") << "null" << "RPC: (not an address)";
    QTest::newRow("number") << "5" << "RPC: (not an address)";
}

void MainWindowTest::rpc_label_shows_scheme_host_and_port_only()
{
    QFETCH(QString, rpc);
    QFETCH(QString, label);
    const Json settings = Json::parse("{\"rpc\": " + rpc.toStdString() + "}");
    QCOMPARE(rpc_label_text(settings), label);
}

void MainWindowTest::first_start_creates_the_settings_and_shows_them()
{
    WorkDir dir;
    Panel panel;
    QCOMPARE(panel.window.windowTitle(), QStringLiteral("Korvane \u2013 Control Panel"));
    QCOMPARE(panel.window.minimumSize(), QSize(900, 600));
    QVERIFY(QFileInfo::exists(CONFIG_FILE));
    QCOMPARE(panel.label("mode_label"), QStringLiteral("Mode: DRY RUN"));
    QCOMPARE(panel.label("rpc_label"), QStringLiteral("RPC: https://mainnet.helius-rpc.com"));
    QVERIFY(panel.dialogs.boxes.empty());
}

void MainWindowTest::reload_follows_a_hand_edit()
{
    WorkDir dir;
    Panel panel;
    write_bytes(CONFIG_FILE, R"({"dry_run": 0, "rpc": "http://10.1.2.3:8899/x"})");
    panel.press("refresh_btn");
    QCOMPARE(panel.label("mode_label"), QStringLiteral("Mode: LIVE"));
    QCOMPARE(panel.label("rpc_label"), QStringLiteral("RPC: http://10.1.2.3:8899"));
}

void MainWindowTest::unusable_settings_file_is_reported_once()
{
    WorkDir dir;
    write_bytes(CONFIG_FILE, "{\"private_key\": \"5Secret\" oops}");
    Panel panel;
    QCOMPARE(panel.dialogs.boxes.size(), size_t(1));
    QCOMPARE(panel.dialogs.boxes[0].kind, QStringLiteral("warning"));
    const QStringList copies = QDir().entryList({QStringLiteral("config.json.broken-*")});
    QCOMPARE(copies.size(), 1);
    QVERIFY2(panel.dialogs.boxes[0].text.contains(dir.file(copies[0])), qPrintable(panel.dialogs.boxes[0].text));
    QCOMPARE(panel.label("mode_label"), QStringLiteral("Mode: DRY RUN"));

    panel.press("refresh_btn");
    QCOMPARE(panel.dialogs.boxes.size(), size_t(1));
}

void MainWindowTest::unwritable_folder_keeps_the_labels()
{
    WorkDir dir;
    ReadOnlyDir read_only(dir.path());
    if (!read_only.ok())
        QSKIP("cannot make a folder read-only here");
    Panel panel;
    QCOMPARE(panel.dialogs.boxes.size(), size_t(1));
    QCOMPARE(panel.dialogs.boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(panel.label("mode_label"), QStringLiteral("Mode: ?"));
    QCOMPARE(panel.label("rpc_label"), QStringLiteral("RPC: ?"));
}

void MainWindowTest::edit_config_opens_one_more_editor_each_press()
{
    WorkDir dir;
    Panel panel;
    panel.press("edit_cfg_btn");
    panel.press("edit_cfg_btn");
    QCOMPARE(panel.editors().size(), 2);
    for (ConfigEditorWindow* editor : panel.editors())
        QVERIFY(editor->isVisible() && !editor->isModal());
}

void MainWindowTest::saving_live_mode_updates_the_mode_label()
{
    WorkDir dir;
    Panel panel;
    panel.press("edit_cfg_btn");
    ConfigEditorWindow* editor = panel.editors().value(0);
    QVERIFY(editor);
    editor->findChild<QCheckBox*>(QStringLiteral("dry_run"))->setChecked(false);
    QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("save_btn")), Qt::LeftButton);
    QCOMPARE(panel.dialogs.boxes.back().title, QStringLiteral("Saved"));
    QCOMPARE(panel.label("mode_label"), QStringLiteral("Mode: LIVE"));
}

void MainWindowTest::log_file_is_shown_live()
{
    WorkDir dir;
    QVERIFY(QDir().mkpath(QStringLiteral("logs")));
    write_bytes(LOG_FILE, "10:00:00 | INFO | first\n");
    Panel panel;
    auto* view = panel.window.findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    QTRY_COMPARE(view->toPlainText(), QStringLiteral("10:00:00 | INFO | first\n"));
    QVERIFY(view->isReadOnly());
    append_bytes(LOG_FILE, "10:00:01 | INFO | second\n");
    QTRY_COMPARE(view->toPlainText(), QStringLiteral("10:00:00 | INFO | first\n10:00:01 | INFO | second\n"));
}

void MainWindowTest::closing_closes_the_editors()
{
    WorkDir dir;
    Panel panel;
    panel.window.show();
    panel.press("edit_cfg_btn");
    QPointer<ConfigEditorWindow> editor = panel.editors().value(0);
    QVERIFY(panel.window.close());
    QTRY_VERIFY(editor.isNull());
}

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
