// Dev-only: renders the main window, the settings editor and the positions tab to
// PNG files for the README. Usage: krv_panel_render OUTPUT_DIR [DRY_RUN_JOURNAL]
// (run under Xvfb); the positions tab shows the journal given, as a dry run's.
#include "panel/config_editor.h"
#include "panel/main_window.h"
#include "panel/positions_tab.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QFile>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Records of a dry run against the local market sandbox.
const char* const kSampleLog = R"LOG(03:34:44 | INFO | [ENGINE] Tuned parameters: MIN_CONF=47.0 | MAX_TRADES/h=18 | MAX_POS=10
03:34:44 | INFO | Korvane – Mode: DRY RUN | RPC: N/A | Buy: 0.25 SOL | TP: 250.0% | SL: 60.0% | Filters: Min Liq $8,000, Vol 5m $15,000 | Limits: Max 18 trades / hour | Min Conf: 47.0 | MaxOpenPos=10 | SessionUTC=00-23
03:34:44 | INFO | Engine: ELITE – Aggressive Momentum Engine: Fastest entries, early pump detection, maximum profit potential. (risk_mult=1.05, dex_initial=1.0s, dex_max_wait=20.0s)
03:34:44 | INFO | Ultra Features: TrailingStop=❌ | EarlyEntry=0.5s | PriorityFee=2.0x | FullAlerts=✅
03:34:44 | INFO | Korvane
Mode: DRY RUN
RPC: N/A
Buy: 0.25 SOL | TP: 250.0% | SL: 60.0%
Filters: Min Liq $8,000, Vol 5m $15,000
Limits: Max 18 trades/hour | Min Conf: 47.0
Max Open Positions: 10
Session (UTC): 00-23
Engine: ELITE: Aggressive Momentum Engine: Fastest entries, early pump detection, maximum profit potential.
03:34:44 | INFO | [WS] Connecting to wss://pumpportal.fun/api/data ...
03:34:44 | INFO | [WS] Subscribed to Pump.fun new tokens.
03:34:44 | INFO | ⚡ Connected to Pump.fun stream (Korvane).
03:34:45 | INFO | 
🚀 NEW TOKEN: tMEV53cT36FUQqYMXdUC8DinafMspffLyHJURCQBpX2
03:34:45 | INFO | 🚀 NEW PUMPFUN TOKEN: tMEV53cT36FUQqYMXdUC8DinafMspffLyHJURCQBpX2
03:34:46 | INFO | [RISK] tMEV53 | Conf 62.0 | Liq $25,042 | Vol5m $20,034 | Buys/Sells 5m: 40/12 | CreatorScore 80.0 | BotDensity 23.3% | EngineRiskMult x1.05
03:34:46 | INFO | 📊 RISK tMEV53 | Conf 62.0
Liq $25,042 | Vol5m $20,034 | Buys/Sells 5m: 40/12 | CreatorScore 80.0 | BotDensity 23.3% | EngineRiskMult x1.05
03:34:46 | INFO | [DRY-RUN BUY] tMEV53 | Amount: 0.25 SOL | Conf 62.0 | Liq $25,042 | Vol5m $20,034 | Buys/Sells 5m: 40/12 | CreatorScore 80.0 | BotDensity 23.3% | EngineRiskMult x1.05
03:34:46 | INFO | 🟡 DRY RUN BUY tMEV53 | 0.25 SOL
Conf 62.0
Liq $25,042 | Vol5m $20,034 | Buys/Sells 5m: 40/12 | CreatorScore 80.0 | BotDensity 23.3% | EngineRiskMult x1.05
03:34:46 | INFO | [POS] Tracking position tMEV53 | entry 0.00001200 | amount 0.25 SOL
03:34:47 | INFO | 
🚀 NEW TOKEN: 6RhnVBHjW1B7ATjj1VngPjC6hu7xVQUfjxsFLMEm2hK8
03:34:47 | INFO | 🚀 NEW PUMPFUN TOKEN: 6RhnVBHjW1B7ATjj1VngPjC6hu7xVQUfjxsFLMEm2hK8
03:34:48 | INFO | [DEX] No pairs found for 6RhnVBHjW1B7ATjj1VngPjC6hu7xVQUfjxsFLMEm2hK8
03:34:49 | INFO | [RISK] 6RhnVB | Conf 55.7 | Liq $18,000 | Vol5m $17,000 | Buys/Sells 5m: 30/15 | CreatorScore 60.0 | BotDensity 10.0% | EngineRiskMult x1.05
03:34:49 | INFO | 📊 RISK 6RhnVB | Conf 55.7
Liq $18,000 | Vol5m $17,000 | Buys/Sells 5m: 30/15 | CreatorScore 60.0 | BotDensity 10.0% | EngineRiskMult x1.05
03:34:49 | INFO | [DRY-RUN BUY] 6RhnVB | Amount: 0.25 SOL | Conf 55.7 | Liq $18,000 | Vol5m $17,000 | Buys/Sells 5m: 30/15 | CreatorScore 60.0 | BotDensity 10.0% | EngineRiskMult x1.05
03:34:49 | INFO | 🟡 DRY RUN BUY 6RhnVB | 0.25 SOL
Conf 55.7
Liq $18,000 | Vol5m $17,000 | Buys/Sells 5m: 30/15 | CreatorScore 60.0 | BotDensity 10.0% | EngineRiskMult x1.05
03:34:49 | INFO | [POS] Tracking position 6RhnVB | entry 0.00002000 | amount 0.25 SOL
03:34:51 | INFO | 
🚀 NEW TOKEN: 4odvGyFKSFf3kR74a3Zq7ELAs3fdMAoHg2eK81t6fYxg
03:34:51 | INFO | 🚀 NEW PUMPFUN TOKEN: 4odvGyFKSFf3kR74a3Zq7ELAs3fdMAoHg2eK81t6fYxg
03:34:52 | INFO | [RISK] 4odvGy | Conf 5.2 | Liq $5,000 | Vol5m $20,000 | Buys/Sells 5m: 30/20 | CreatorScore 50.0 | BotDensity 5.0% | EngineRiskMult x1.05
03:34:52 | INFO | 📊 RISK 4odvGy | Conf 5.2
Liq $5,000 | Vol5m $20,000 | Buys/Sells 5m: 30/20 | CreatorScore 50.0 | BotDensity 5.0% | EngineRiskMult x1.05
03:34:52 | INFO | [FILTER] Low liquidity – Skipped 4odvGy | Liq $5,000
03:34:53 | INFO | 
🚀 NEW TOKEN: CRR3FTfyBYzLEBtkTs3DvW9f4FDqGQXSx9ijKq2HrAaF
03:34:53 | INFO | 🚀 NEW PUMPFUN TOKEN: CRR3FTfyBYzLEBtkTs3DvW9f4FDqGQXSx9ijKq2HrAaF
03:34:54 | INFO | [RISK] CRR3FT | Conf 10.5 | Liq $15,000 | Vol5m $6,000 | Buys/Sells 5m: 8/5 | CreatorScore 50.0 | BotDensity 6.0% | EngineRiskMult x1.05
03:34:54 | INFO | 📊 RISK CRR3FT | Conf 10.5
Liq $15,000 | Vol5m $6,000 | Buys/Sells 5m: 8/5 | CreatorScore 50.0 | BotDensity 6.0% | EngineRiskMult x1.05
03:34:54 | INFO | [FILTER] Low 5m volume – Skipped CRR3FT | Vol5m $6,000
03:34:55 | INFO | 
🚀 NEW TOKEN: FBjHzVc8rzGNksPCSRbZg743wqYon54Mwd8GmUiqw3Ek
03:34:55 | INFO | 🚀 NEW PUMPFUN TOKEN: FBjHzVc8rzGNksPCSRbZg743wqYon54Mwd8GmUiqw3Ek
03:34:56 | INFO | [RISK] FBjHzV | Conf 0.0 | Liq $12,000 | Vol5m $18,000 | Buys/Sells 5m: 25/0 | CreatorScore 60.0 | BotDensity 100.0% | HoneypotHeuristic=TRUE | EngineRiskMult x1.05
03:34:56 | INFO | 📊 RISK FBjHzV | Conf 0.0
Liq $12,000 | Vol5m $18,000 | Buys/Sells 5m: 25/0 | CreatorScore 60.0 | BotDensity 100.0% | HoneypotHeuristic=TRUE | EngineRiskMult x1.05
03:34:56 | INFO | [FILTER] Honeypot heuristic triggered – Skipped FBjHzV
03:34:57 | INFO | 
🚀 NEW TOKEN: tqUsg3NHe3BzsU9DNhycu4jPwPEvm8cEVkwDBATwegp
03:34:57 | INFO | 🚀 NEW PUMPFUN TOKEN: tqUsg3NHe3BzsU9DNhycu4jPwPEvm8cEVkwDBATwegp
03:34:58 | INFO | [RISK] tqUsg3 | Conf 24.2 | Liq $12,000 | Vol5m $18,000 | Buys/Sells 5m: 10/1 | CreatorScore 60.0 | BotDensity 90.0% | EngineRiskMult x1.05
03:34:58 | INFO | 📊 RISK tqUsg3 | Conf 24.2
Liq $12,000 | Vol5m $18,000 | Buys/Sells 5m: 10/1 | CreatorScore 60.0 | BotDensity 90.0% | EngineRiskMult x1.05
03:34:58 | INFO | [FILTER] High bot density (90.0%) – Skipped tqUsg3
03:34:59 | INFO | 
🚀 NEW TOKEN: 9LpkX9phPjPZuSGn9tSc6UPsfoqWQcL9zk78fFjozpPQ
03:34:59 | INFO | 🚀 NEW PUMPFUN TOKEN: 9LpkX9phPjPZuSGn9tSc6UPsfoqWQcL9zk78fFjozpPQ
03:35:00 | WARNING | [RUG-CHECK] ⚠️ Freeze Authority DETECTED for 9LpkX9! (Auth: 762wVmjC3niHixS5e2Pfpgj2H6hD7pox8iSMvjwpsst)
03:35:00 | WARNING | [RISK] 9LpkX9 Rejected: Freeze Authority Enabled
03:35:00 | INFO | [RISK] 9LpkX9 | Conf 0.0 | Liq $22,000 | Vol5m $19,000 | Buys/Sells 5m: 30/14 | CreatorScore 80.0 | BotDensity 11.4% | EngineRiskMult x1.05 | FREEZE_AUTH_DETECTED
03:35:00 | INFO | 📊 RISK 9LpkX9 | Conf 0.0
Liq $22,000 | Vol5m $19,000 | Buys/Sells 5m: 30/14 | CreatorScore 80.0 | BotDensity 11.4% | EngineRiskMult x1.05 | FREEZE_AUTH_DETECTED
03:35:00 | INFO | [FILTER] Confidence 0.0 < 47.0 – Skipped 9LpkX9
03:35:00 | INFO | [DRY-RUN SELL] tMEV53 | reason=TP | entry=0.00001200 | price=0.00004560 | x3.80
03:35:00 | INFO | 🟡 DRY-RUN SELL tMEV53 (TP)
Entry: 0.00001200
Now: 0.00004560 (x3.80)
03:35:00 | INFO | [DRY-RUN SELL] 6RhnVB | reason=SL | entry=0.00002000 | price=0.00000735 | x0.37
03:35:00 | INFO | 🟡 DRY-RUN SELL 6RhnVB (SL)
Entry: 0.00002000
Now: 0.00000735 (x0.37)
)LOG";

// QWidget::grab paints the widget and its children into a pixmap, so nothing lying over it on the
// screen gets into the picture. The image format follows the suffix of the path, which is .png for
// each caller here.
void save_grab(QWidget* widget, const QString& path)
{
    widget->grab().save(path);
}

}  // namespace

// Sets the window up first, then takes the pictures from a chain of timers inside the event loop,
// each step starting the next one. With 500 ms a step, a run takes at least 1 second for two
// pictures, or 1.5 seconds when a journal adds the third.
int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Made absolute before the working directory changes below. A relative "docs" given in /repo
    // becomes /repo/docs; resolved later, it would point into the temporary folder, which is
    // deleted at the end. Without an argument the pictures go to the directory the program was
    // started in.
    const QString out_dir = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".")).absolutePath();
    // Made absolute for the same reason. An empty string means that no journal was given, and it
    // is what later decides whether the positions tab is drawn.
    const QString journal = argc > 2 ? QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath() : QString();
    // Declared before the window, so it is destroyed after it: the panel is gone before its
    // working directory is removed.
    QTemporaryDir work;
    // From here on relative paths lead into the fresh folder, so the panel works there and not in
    // the directory the program was started from.
    QDir::setCurrent(work.path());
    if (!journal.isEmpty()) {
        // QFile::copy does not create missing folders, so data has to exist first. The panel then
        // works on a copy and the journal given on the command line stays as it is.
        QDir().mkpath(QStringLiteral("data"));
        if (!QFile::copy(journal, QStringLiteral("data/journal-dry.sqlite3")))
            qFatal("cannot copy %s", qPrintable(journal));
    }

    // The QApplication above must exist before any widget is made, and must outlive this one,
    // which the order of these locals takes care of.
    panel::BotGUI window(panel::message_box_dialogs(), work.path());
    window.show();
    // The sample holds emoji and dashes as UTF-8 bytes, which a Latin-1 conversion would turn into
    // garbage.
    window.append_log(QString::fromUtf8(kSampleLog));
    // No engine is started here, so the look of a running one is set by hand: the status text,
    // Start disabled and Stop enabled. The widgets are found by object name and used at once, so
    // renaming one in the panel has to be followed here.
    window.findChild<QLabel*>(QStringLiteral("status_label"))->setText(QStringLiteral("Bot running."));
    window.findChild<QPushButton*>(QStringLiteral("start_btn"))->setEnabled(false);
    window.findChild<QPushButton*>(QStringLiteral("stop_btn"))->setEnabled(true);

    // The wait gives the event loop time to lay out and paint the window before it is grabbed, and
    // it only begins to count down usefully once exec runs. Capturing by reference is fine for the
    // locals of main, as they live until exec has returned.
    QTimer::singleShot(500, [&] {
        save_grab(&window, out_dir + QStringLiteral("/main-window.png"));
        // The main window is the parent and so owns the editor, which is why nothing here deletes
        // it.
        auto* editor = new panel::ConfigEditorWindow(&window);
        editor->show();
        // The editor pointer is captured by value because it is a local of the outer lambda, which
        // has returned long before this one runs.
        QTimer::singleShot(500, [&, editor] {
            save_grab(editor, out_dir + QStringLiteral("/config-editor.png"));
            editor->close();
            // Without a journal the work ends after two pictures. The return matters, as quit only
            // asks the event loop to stop and the code below would still run.
            if (journal.isEmpty()) {
                app.quit();
                return;
            }
            // A grab shows only the current page of the tab widget, so the positions tab has to be
            // in front first. It is picked by its place, index 1, and moving the tabs would put
            // another page into this picture.
            window.findChild<QTabWidget*>(QStringLiteral("main_tabs"))->setCurrentIndex(1);
            window.positions_tab().refresh();
            // The refreshed table gets its own half second to be laid out and painted, as the two
            // windows did.
            QTimer::singleShot(500, [&] {
                save_grab(&window, out_dir + QStringLiteral("/positions-tab.png"));
                app.quit();
            });
        });
    });
    // The nested timers all run inside this call, and the quit at the end of the chain makes it
    // return 0.
    return app.exec();
}
