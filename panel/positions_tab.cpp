/*
 * Shows the engine's journal as two tables, a summary line and a profit chart, and passes on
 * requests to sell. A timer calls refresh, which reads the journal into a snapshot; show_snapshot
 * then fills the tables and chart or puts a message in their place. Cells and buttons are made
 * anew for each snapshot that fills the tables, so nothing may hold on to one between refreshes. A
 * click on Sell goes the other way: through the event loop to ask_to_sell, then to the engine
 * commands, whose answer comes back as status_message. Nothing is read until set_journal_file has
 * given a path.
 */
#include "panel/positions_tab.h"

#include "panel/engine_commands.h"
#include "panel/profit_chart.h"
#include "panel/theme.h"

#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace panel {
namespace {

constexpr double kLamportsPerSol = 1e9;
// Shown where an optional value is absent, so that it isn't taken for a zero.
const QString kDash = QStringLiteral("\u2013");

// Column numbers, counted from 0 in the order of the header list in create_open_table. A column
// moved or added in one must change in the other too, or cells land under the wrong heading.
enum OpenColumn { OpenMint, OpenEntry, OpenLast, OpenMultiple, OpenValue, OpenAge, OpenState, OpenSell, OpenColumns };
// Paired in the same way with the header list in create_closed_table.
enum ClosedColumn {
    ClosedOpened,
    ClosedClosed,
    ClosedMint,
    ClosedReason,
    ClosedIn,
    ClosedOut,
    ClosedProfit,
    ClosedColumns
};

QString positions_style_sheet()
{
    QString sheet = QStringLiteral(R"(
#journal_message { color: %text_muted%; %message_font% padding: 40px; }
#profit_summary { color: %accent_cyan%; %bold_font% padding: 2px 0px; }
QTableWidget {
  background-color: %bg_dark%; alternate-background-color: %bg_card%; color: %text_primary%;
  gridline-color: %border%; border: 1px solid %border%; %mono_font%
  selection-background-color: %accent_purple%; selection-color: %text_primary%;
}
QHeaderView::section {
  background-color: %bg_card%; color: %text_muted%; border: none; border-bottom: 1px solid %border%;
  padding: 4px; %small_bold_font%
}
QTableCornerButton::section { background-color: %bg_card%; border: none; }
QTableWidget QPushButton { padding: 1px 8px; %small_bold_font% }
)");
    // Only the fonts are given here; colour names such as %bg_dark% are left to fill_style_sheet.
    return fill_style_sheet(std::move(sheet), {
        {"%message_font%", font_rule(12)},
        {"%bold_font%", font_rule(10, true)},
        {"%small_bold_font%", font_rule(9, true)},
        {"%mono_font%", font_rule(9, false, mono_font_family())},
    });
}

// Starts with no rows; the fill functions set the count. Each column is sized to its contents
// until the caller sets another mode for it. Cells are read-only because the next refresh would
// overwrite an edit.
QTableWidget* make_table(const QString& name, const QStringList& headers, QWidget* parent)
{
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return table;
}

// The item has no owner until setItem hands it to a table, which deletes the item it replaces. An
// empty colour leaves the text in the table's own colour.
QTableWidgetItem* cell(const QString& text, const QString& colour = {}, Qt::Alignment align = Qt::AlignRight)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align | Qt::AlignVCenter);
    if (!colour.isEmpty())
        item->setForeground(QColor(colour));
    return item;
}

// Zero gives an empty string, which cell takes as no colour of its own.
QString profit_colour(qint64 lamports)
{
    return lamports > 0 ? QString(COLORS.success) : lamports < 0 ? QString(COLORS.danger) : QString();
}

// For display only: tooltips and sales use the whole mint.
QString short_mint(const QString& mint)
{
    return mint.left(6) + QStringLiteral("\u2026");
}

}  // namespace

// A negative sum brings its own minus, so with_sign adds only the plus, and zero gets neither:
// 1500000000 lamports give 1.5000, or +1.5000 with the sign. The sign goes by the lamports, not
// the rounded text, so a profit of 1 lamport reads +0.0000.
QString sol_text(qint64 lamports, bool with_sign)
{
    const QString text = QString::number(double(lamports) / kLamportsPerSol, 'f', 4);
    return with_sign && lamports > 0 ? QStringLiteral("+") + text : text;
}

QString price_text(std::optional<double> price)
{
    return price ? QString::number(*price, 'f', 8) : kDash;
}

// Clamped at 0, so an opening time slightly ahead of this clock reads 0 s. From an hour on two
// units are shown, and the rest is cut off, not rounded: 7325 s is 2 h 2 min, 93784 s is 1 d 2 h.
QString age_text(double seconds)
{
    const qint64 s = std::max<qint64>(0, qint64(std::floor(seconds)));
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400)
        return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
    return QStringLiteral("%1 d %2 h").arg(s / 86400).arg(s % 86400 / 3600);
}

// Cuts to the whole second. The year is left out here; the closed table's tooltip has it.
QString utc_time_text(double epoch_seconds)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::floor(epoch_seconds)), Qt::UTC)
        .toString(QStringLiteral("MM-dd HH:mm:ss"));
}

// Builds every widget before the closing show_snapshot, which writes to the labels, tables and
// chart. Qt's parent links delete the widgets with the tab, but dialogs_ is only a reference and
// must outlive it.
PositionsTab::PositionsTab(Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), commands_(new EngineCommands(this)), timer_(new QTimer(this))
{
    setObjectName(QStringLiteral("positions_tab"));
    setStyleSheet(positions_style_sheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 5, 0, 0);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("journal_message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    layout->addWidget(message_, 1);

    content_ = new QWidget(this);
    auto* content = new QVBoxLayout(content_);
    content->setContentsMargins(0, 0, 0, 0);
    summary_ = new QLabel(content_);
    summary_->setObjectName(QStringLiteral("profit_summary"));
    content->addWidget(summary_);
    content->addWidget(create_open_table(), 2);
    auto* lower = new QHBoxLayout;
    lower->addWidget(create_closed_table(), 3);
    auto* chart_frame = new QGroupBox(QStringLiteral("Profit"), content_);
    auto* chart_layout = new QVBoxLayout(chart_frame);
    chart_layout->setContentsMargins(5, 5, 5, 5);
    chart_ = new ProfitChart(chart_frame);
    chart_layout->addWidget(chart_);
    lower->addWidget(chart_frame, 2);
    content->addLayout(lower, 3);
    layout->addWidget(content_, 1);

    // Joins the lines of an answer with a middle dot and drops the empty ones.
    connect(commands_, &EngineCommands::answered, this,
            [this](const QString&, const QString& text) {
                // The status line has room for one line.
                emit status_message(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QStringLiteral(" \u00B7 ")));
            });
    connect(timer_, &QTimer::timeout, this, &PositionsTab::refresh);
    // Ticks from the start; refresh ignores them until a journal path is set.
    timer_->start(kRefreshMs);
    show_snapshot({});
}

QWidget* PositionsTab::create_open_table()
{
    auto* frame = new QGroupBox(QStringLiteral("Open positions"), content_);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(5, 5, 5, 5);
    open_table_ = make_table(QStringLiteral("open_positions"),
                             {QStringLiteral("Mint"), QStringLiteral("Entry"), QStringLiteral("Last price"),
                              QStringLiteral("Multiple"), QStringLiteral("Value (SOL)"), QStringLiteral("Age"),
                              QStringLiteral("State"),
                              QString()},
                             frame);
    // These modes override the one make_table gave every column, so they must come after it. Fixed
    // is what lets setColumnWidth decide the width of the button column.
    open_table_->horizontalHeader()->setSectionResizeMode(OpenMint, QHeaderView::Stretch);
    open_table_->horizontalHeader()->setSectionResizeMode(OpenSell, QHeaderView::Fixed);
    open_table_->setColumnWidth(OpenSell, 80);
    inner->addWidget(open_table_);
    return frame;
}

QWidget* PositionsTab::create_closed_table()
{
    auto* frame = new QGroupBox(QStringLiteral("Closed trades"), content_);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(5, 5, 5, 5);
    closed_table_ = make_table(QStringLiteral("closed_trades"),
                               {QStringLiteral("Opened (UTC)"), QStringLiteral("Closed (UTC)"), QStringLiteral("Mint"),
                                QStringLiteral("Reason"), QStringLiteral("SOL in"), QStringLiteral("SOL out"),
                                QStringLiteral("Profit")},
                               frame);
    // The mint gives way (its tooltip has it whole) so that the profit stays in sight.
    closed_table_->horizontalHeader()->setSectionResizeMode(ClosedMint, QHeaderView::Stretch);
    closed_table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    closed_table_->setTextElideMode(Qt::ElideRight);
    inner->addWidget(closed_table_);
    return frame;
}

void PositionsTab::set_journal_file(const QString& path)
{
    // The reader is replaced only for a new path, so giving the same path again keeps whatever
    // state it has. The refresh below happens either way.
    if (path != reader_.path())
        reader_ = JournalReader(path);
    refresh();
}

void PositionsTab::refresh()
{
    if (reader_.path().isEmpty())
        return;
    show_snapshot(reader_.read());
}

// Switches between two views: the tables with message_ hidden, or message_ with content_ hidden. A
// failed read after a good one switches nothing and changes only the summary line.
void PositionsTab::show_snapshot(const JournalSnapshot& snapshot)
{
    using Status = JournalSnapshot::Status;
    // shown_ stays at the last good snapshot, so a run of failed reads keeps taking this branch
    // and snapshot() still returns the rows on screen.
    if (snapshot.status == Status::Unreadable && shown_.status == Status::Ready) {
        // Keeps the last rows: the next refresh is likely to read again.
        summary_->setText(QStringLiteral("Could not read the journal: %1").arg(snapshot.problem));
        return;
    }
    // Stored for every other status, since the next call decides by it whether there are rows
    // worth keeping.
    shown_ = snapshot;
    if (snapshot.status != Status::Ready) {
        content_->hide();
        message_->show();
        if (snapshot.status == Status::Missing)
            message_->setText(QStringLiteral("No journal yet: the engine writes %1 once it starts.")
                                  .arg(reader_.path().isEmpty() ? QStringLiteral("one") : reader_.path()));
        else if (snapshot.status == Status::Newer)
            message_->setText(snapshot.problem);
        else
            message_->setText(QStringLiteral("Could not read the journal: %1").arg(snapshot.problem));
        return;
    }
    message_->hide();
    content_->show();
    summary_->setText(QStringLiteral("Realised profit: %1 SOL over %2 closed trade%3 \u00B7 %4 open")
                          .arg(sol_text(snapshot.realised_profit, true))
                          .arg(snapshot.closed_count)
                          .arg(snapshot.closed_count == 1 ? QString() : QStringLiteral("s"))
                          .arg(snapshot.open.size()));
    fill_open_table(snapshot.open);
    fill_closed_table(snapshot.closed);
    chart_->set_curve(snapshot.profit_curve);
}

void PositionsTab::fill_open_table(const std::vector<OpenPosition>& positions)
{
    // One clock reading for the whole pass, so the ages in all rows are measured to the same
    // moment. In seconds, to match opened_at.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Painting is held back until all rows are filled. The call at the end must be reached, or the
    // table stays frozen, so don't return in between.
    open_table_->setUpdatesEnabled(false);
    // Rows past the new count go with their items and buttons; the rest are overwritten cell by
    // cell below.
    open_table_->setRowCount(int(positions.size()));
    for (int row = 0; row < int(positions.size()); ++row) {
        const OpenPosition& p = positions[size_t(row)];
        auto* mint = cell(p.mint, {}, Qt::AlignLeft);
        mint->setToolTip(p.mint);
        open_table_->setItem(row, OpenMint, mint);
        open_table_->setItem(row, OpenEntry, cell(price_text(p.entry_price)));
        open_table_->setItem(row, OpenLast, cell(price_text(p.last_price)));
        // Coloured by the unrounded number: 1.004 reads x1.00 yet gets the success colour. Exactly
        // 1 stays uncoloured.
        const std::optional<double> multiple = p.multiple();
        QString colour;
        if (multiple)
            colour = *multiple > 1.0 ? QString(COLORS.success) : *multiple < 1.0 ? QString(COLORS.danger) : QString();
        open_table_->setItem(row, OpenMultiple,
                             cell(multiple ? QStringLiteral("x") + QString::number(*multiple, 'f', 2) : kDash, colour));
        // What selling it would bring now, on its curve, as the engine last saw it.
        open_table_->setItem(row, OpenValue,
                             cell(p.value ? QString::number(double(*p.value) / 1e9, 'f', 4) : kDash));
        open_table_->setItem(row, OpenAge, cell(age_text(now - p.opened_at)));
        open_table_->setItem(row, OpenState, cell(p.state, p.state == QLatin1String("closing") ? COLORS.warning : "",
                                                  Qt::AlignLeft));
        auto* sell = new QPushButton(QStringLiteral("Sell"));
        sell->setObjectName(QStringLiteral("sell_btn"));
        sell->setProperty("mint", p.mint);
        sell->setProperty(STYLE_KIND, QStringLiteral("Danger"));
        sell->setCursor(Qt::PointingHandCursor);
        // A position being sold already is left to that sale.
        sell->setEnabled(p.state == QLatin1String("open"));
        // A copy, since p refers into the snapshot, which a refresh can replace before the click
        // is handled.
        const QString mint_text = p.mint;
        // Queued: the refresh may replace the button while the question is open.
        connect(sell, &QPushButton::clicked, this, [this, mint_text] {
            QMetaObject::invokeMethod(this, [this, mint_text] { ask_to_sell(mint_text); }, Qt::QueuedConnection);
        });
        // The table takes ownership of the button and disposes of the one set here before.
        open_table_->setCellWidget(row, OpenSell, sell);
    }
    open_table_->setUpdatesEnabled(true);
}

void PositionsTab::fill_closed_table(const std::vector<ClosedTrade>& trades)
{
    closed_table_->setUpdatesEnabled(false);
    closed_table_->setRowCount(int(trades.size()));
    for (int row = 0; row < int(trades.size()); ++row) {
        const ClosedTrade& t = trades[size_t(row)];
        // Both times take the same steps and differ only in column and value; the tooltip adds the
        // year.
        for (const auto& [column, at] : {std::pair{ClosedOpened, t.opened_at}, std::pair{ClosedClosed, t.closed_at}}) {
            auto* time = cell(utc_time_text(at), {}, Qt::AlignLeft);
            time->setToolTip(QDateTime::fromSecsSinceEpoch(qint64(std::floor(at)), Qt::UTC)
                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
            closed_table_->setItem(row, column, time);
        }
        auto* mint = cell(short_mint(t.mint), {}, Qt::AlignLeft);
        mint->setToolTip(t.mint);
        closed_table_->setItem(row, ClosedMint, mint);
        closed_table_->setItem(row, ClosedReason, cell(t.reason, {}, Qt::AlignLeft));
        closed_table_->setItem(row, ClosedIn, cell(sol_text(t.sol_in)));
        closed_table_->setItem(row, ClosedOut, cell(t.sol_out ? sol_text(*t.sol_out) : kDash));
        // Without a profit the cell shows an uncoloured dash, so an unknown result doesn't look
        // like breaking even.
        const std::optional<qint64> profit = t.profit();
        closed_table_->setItem(row, ClosedProfit,
                               cell(profit ? sol_text(*profit, true) : kDash, profit ? profit_colour(*profit) : QString()));
    }
    closed_table_->setUpdatesEnabled(true);
}

// Runs from the event loop, not inside the click, so the button that led here may be gone by now;
// the mint alone says what to sell. If the question is declined, nothing is sent.
void PositionsTab::ask_to_sell(const QString& mint)
{
    if (!dialogs_.question(this, QStringLiteral("Sell"), QStringLiteral("Sell %1 now?").arg(short_mint(mint))))
        return;
    // Emitted before the command goes out, so that even an immediate answer replaces this line and
    // not the other way round.
    emit status_message(QStringLiteral("Asking the engine to sell %1").arg(short_mint(mint)));
    commands_->sell(mint);
}

}  // namespace panel
