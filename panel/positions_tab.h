// PositionsTab: open positions and closed trades from the engine's journal, with
// the realised profit chart and a Sell button for each held position.
#pragma once

#include "panel/dialogs.h"
#include "panel/journal_reader.h"

#include <QWidget>

class QLabel;
class QTableWidget;
class QTimer;

namespace panel {

class EngineCommands;
class ProfitChart;

class PositionsTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 2000;

    explicit PositionsTab(Dialogs& dialogs, QWidget* parent = nullptr);

    // The journal the engine writes in the current mode, relative to the working
    // directory; read at once and then every kRefreshMs.
    void set_journal_file(const QString& path);
    QString journal_file() const { return reader_.path(); }

    // What the last refresh read.
    const JournalSnapshot& snapshot() const { return shown_; }
    EngineCommands& engine_commands() const { return *commands_; }

public slots:
    void refresh();

signals:
    // For the window's status line: what became of a Sell.
    void status_message(const QString& text);

private:
    QWidget* create_open_table();
    QWidget* create_closed_table();
    void show_snapshot(const JournalSnapshot& snapshot);
    void fill_open_table(const std::vector<OpenPosition>& positions);
    void fill_closed_table(const std::vector<ClosedTrade>& trades);
    void ask_to_sell(const QString& mint);

    Dialogs& dialogs_;
    JournalReader reader_{QString()};
    JournalSnapshot shown_;
    EngineCommands* commands_;
    QTimer* timer_;
    QLabel* message_ = nullptr;  // "No journal yet", a newer journal
    QWidget* content_ = nullptr;
    QLabel* summary_ = nullptr;
    QTableWidget* open_table_ = nullptr;
    QTableWidget* closed_table_ = nullptr;
    ProfitChart* chart_ = nullptr;
};

// Shown in the tables.
QString sol_text(qint64 lamports, bool with_sign = false);
QString price_text(std::optional<double> price);
QString age_text(double seconds);
QString utc_time_text(double epoch_seconds);

}  // namespace panel
