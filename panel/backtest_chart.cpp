#include "panel/backtest_chart.h"

#include "panel/theme.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLineSeries>
#include <QPen>
#include <QValueAxis>

#include <algorithm>
#include <limits>

namespace panel {
namespace {

// As the results table's columns are read: set 1, 2, 3.
constexpr const char* kSetColours[] = {COLORS.accent_cyan, COLORS.accent_purple, COLORS.accent_orange};

void style_axis(QAbstractAxis* axis)
{
    axis->setLabelsColor(QColor(COLORS.text_muted));
    axis->setTitleBrush(QColor(COLORS.text_muted));
    axis->setLinePenColor(QColor(COLORS.border));
    axis->setGridLineColor(QColor(COLORS.border));
    axis->setLabelsFont(QFont(ui_font_family(), 8));
}

}  // namespace

BacktestChart::BacktestChart(QWidget* parent)
    : QChartView(parent), time_axis_(new QDateTimeAxis), sol_axis_(new QValueAxis)
{
    setObjectName(QStringLiteral("backtest_chart"));
    auto* chart = new QChart;
    chart->setBackgroundBrush(QColor(COLORS.bg_card));
    chart->setPlotAreaBackgroundVisible(false);
    chart->setTitle(QStringLiteral("Profit over the replay (SOL)"));
    chart->setTitleBrush(QColor(COLORS.accent_cyan));
    chart->setTitleFont(QFont(ui_font_family(), 9, QFont::Bold));
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setLabelColor(QColor(COLORS.text_muted));
    chart->legend()->setFont(QFont(ui_font_family(), 8));
    time_axis_->setTickCount(4);
    sol_axis_->setLabelFormat(QStringLiteral("%.3f"));
    style_axis(time_axis_);
    style_axis(sol_axis_);
    chart->addAxis(time_axis_, Qt::AlignBottom);
    chart->addAxis(sol_axis_, Qt::AlignLeft);
    setChart(chart);
    setRenderHint(QPainter::Antialiasing);
    setBackgroundBrush(QColor(COLORS.bg_card));
    set_curves({});
}

void BacktestChart::set_curves(const std::vector<SetReport>& sets)
{
    chart()->removeAllSeries();
    // Every line spans the same time, so a set that stopped trading early stays in sight.
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    for (const SetReport& set : sets)
        for (const CurvePoint& point : set.curve) {
            first = std::min(first, point.at * 1000.0);
            last = std::max(last, point.at * 1000.0);
        }
    const bool any = first <= last;
    double low = 0;
    double high = 0;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        QList<QPointF> steps;
        if (any)
            steps.append(QPointF(first, 0.0));
        for (const CurvePoint& point : sets[i].curve) {
            // Flat until the trade closes, then up or down to the new sum.
            const double x = point.at * 1000.0;
            steps.append(QPointF(x, steps.isEmpty() ? 0.0 : steps.back().y()));
            steps.append(QPointF(x, point.profit_sol));
            low = std::min(low, point.profit_sol);
            high = std::max(high, point.profit_sol);
        }
        if (any && steps.back().x() < last)
            steps.append(QPointF(last, steps.back().y()));
        auto* series = new QLineSeries;
        series->setName(QStringLiteral("Set %1").arg(i + 1));
        QPen pen{QColor(kSetColours[i % std::size(kSetColours)])};
        pen.setWidth(2);
        series->setPen(pen);
        series->replace(steps);
        chart()->addSeries(series);
        series->attachAxis(time_axis_);
        series->attachAxis(sol_axis_);
    }
    chart()->legend()->setVisible(!sets.empty());
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 from = any ? qint64(first) : now_ms - 3600 * 1000;
    const qint64 to = std::max<qint64>(any ? qint64(last) : now_ms, from + 60 * 1000);
    const qint64 pad = (to - from) / 20;
    time_axis_->setRange(QDateTime::fromMSecsSinceEpoch(from - pad),
                         QDateTime::fromMSecsSinceEpoch(to + pad));
    // Ticks a few minutes apart would all read the same minute.
    const qint64 span = to - from;
    time_axis_->setFormat(span < 10 * 60 * 1000    ? QStringLiteral("HH:mm:ss")
                          : span < 20 * 3600 * 1000 ? QStringLiteral("HH:mm")
                                                    : QStringLiteral("MM-dd HH:mm"));
    const double margin = std::max(0.01, (high - low) * 0.1);
    sol_axis_->setRange(low - margin, high + margin);
    sol_axis_->applyNiceNumbers();
}

}  // namespace panel
