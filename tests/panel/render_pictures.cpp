// Dev-only: renders the main window and the settings editor to PNG files for the
// README. Usage: krv_panel_render OUTPUT_DIR (run under Xvfb).
#include "panel/config_editor.h"
#include "panel/main_window.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

namespace {

const char* const kSampleLog =
    "14:02:11 | INFO | ==============================================\n"
    "14:02:11 | INFO | [ENGINE] Profile: ELITE - Aggressive Momentum Engine\n"
    "14:02:11 | INFO | [ENGINE] Tuned parameters: MIN_CONF=67.0 | MAX_TRADES/h=18 | MAX_POS=10\n"
    "14:02:12 | INFO | [WS] Connected to new-token stream\n"
    "14:02:12 | INFO | [WS] Subscribed to new tokens\n"
    "14:02:19 | INFO | \U0001F680 NEW TOKEN: 7xKXtg... (Moon Cat)\n"
    "14:02:20 | WARNING | [DEX] No pairs yet for 7xKXtg, waiting 1.5s\n"
    "14:02:23 | INFO | [RISK] 7xKXtg liquidity=$12,400 vol5m=$18,950 conf=61.95\n"
    "14:02:23 | INFO | [FILTER] 7xKXtg skipped: confidence 61.95 < 67.0\n"
    "14:02:40 | INFO | \U0001F680 NEW TOKEN: 9aQmZp... (Degen Frog)\n"
    "14:02:42 | ERROR | [RUG-CHECK] 9aQmZp has freeze_authority set\n"
    "14:03:11 | INFO | [DRY-RUN BUY] 4hRwEj 0.25 SOL at 0.00000412\n"
    "14:03:51 | INFO | [DRY-RUN SELL] 4hRwEj take profit hit (+251%)\n"
    "14:04:11 | INFO | \U0001F4CA [STATS] seen=14 dex=9 passed=1 dry_buys=1 tp=1 sl=0\n";

void save_grab(QWidget* widget, const QString& path)
{
    widget->grab().save(path);
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString out_dir = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".")).absolutePath();
    QTemporaryDir work;
    QDir::setCurrent(work.path());

    panel::BotGUI window(panel::message_box_dialogs(), work.path());
    window.show();
    window.append_log(QString::fromUtf8(kSampleLog));
    window.findChild<QLabel*>(QStringLiteral("status_label"))->setText(QStringLiteral("Bot running."));
    window.findChild<QPushButton*>(QStringLiteral("start_btn"))->setEnabled(false);
    window.findChild<QPushButton*>(QStringLiteral("stop_btn"))->setEnabled(true);

    QTimer::singleShot(500, [&] {
        save_grab(&window, out_dir + QStringLiteral("/main-window.png"));
        auto* editor = new panel::ConfigEditorWindow(&window);
        editor->show();
        QTimer::singleShot(500, [&, editor] {
            save_grab(editor, out_dir + QStringLiteral("/config-editor.png"));
            app.quit();
        });
    });
    return app.exec();
}
