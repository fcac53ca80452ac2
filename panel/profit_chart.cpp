/*
 * Draws the realised profit as a stepped line over time. The constructor builds the chart, line
 * and axes once; each set_curve then replaces the line's points and fits both axes to them.
 * points_ keeps the closing points alone, without the extra corners the line needs.
 */
#include "panel/profit_chart.h"

#include "panel/theme.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QPen>
#include <QValueAxis>

#include <algorithm>

namespace panel {
namespace {

constexpr double kLamportsPerSol = 1e9;

void style_axis(QAbstractAxis* axis)
{
    axis->setLabelsColor(QColor(COLORS.text_muted));
    axis->setTitleBrush(QColor(COLORS.text_muted));
    axis->setLinePenColor(QColor(COLORS.border));
    axis->setGridLineColor(QColor(COLORS.border));
    QFont font(ui_font_family(), 8);
    axis->setLabelsFont(font);
}

}  // namespace

ProfitChart::ProfitChart(QWidget* parent)
    : QChartView(parent), series_(new QLineSeries), time_axis_(new QDateTimeAxis), sol_axis_(new QValueAxis)
{
    setObjectName(QStringLiteral("profit_chart"));
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setBackgroundBrush(QColor(COLORS.bg_card));
    chart->setPlotAreaBackgroundVisible(false);
    chart->setTitle(QStringLiteral("Realised profit (SOL)"));
    chart->setTitleBrush(QColor(COLORS.accent_cyan));
    chart->setTitleFont(QFont(ui_font_family(), 9, QFont::Bold));
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->addSeries(series_);
    QPen pen(QColor(COLORS.accent_cyan));
    pen.setWidth(2);
    series_->setPen(pen);
    time_axis_->setFormat(QStringLiteral("MM-dd HH:mm"));
    time_axis_->setTickCount(4);
    sol_axis_->setLabelFormat(QStringLiteral("%.3f"));
    style_axis(time_axis_);
    style_axis(sol_axis_);
    // The chart must hold the series and both axes before attachAxis can link them. It owns all
    // three from then on, and setChart gives the chart to the view.
    chart->addAxis(time_axis_, Qt::AlignBottom);
    chart->addAxis(sol_axis_, Qt::AlignLeft);
    series_->attachAxis(time_axis_);
    series_->attachAxis(sol_axis_);
    setChart(chart);
    setRenderHint(QPainter::Antialiasing);
    setBackgroundBrush(QColor(COLORS.bg_card));
    set_curve({});
}

// Expects the points in time order, each with the sum so far. Sums of 0.5 and then 0.3 SOL at t1
// and t2 give (t1, 0), (t1, 0.5), (t2, 0.5), (t2, 0.3) and a last point at the present.
void ProfitChart::set_curve(const std::vector<ProfitPoint>& curve)
{
    points_.clear();
    QList<QPointF> steps;
    // Starting both at 0 keeps the zero line in view even when every sum lies on one side of it.
    double low = 0;
    double high = 0;
    for (const ProfitPoint& point : curve) {
        const QPointF at(point.at * 1000.0, double(point.cumulative) / kLamportsPerSol);
        // Flat until the trade closes, then up or down to its new sum; from 0 before the first.
        steps.append(QPointF(at.x(), steps.isEmpty() ? 0.0 : steps.back().y()));
        steps.append(at);
        points_.append(at);
        low = std::min(low, at.y());
        high = std::max(high, at.y());
    }
    // Held until now: the sum stays what the last close made it.
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    if (!steps.isEmpty() && steps.back().x() < double(now_ms))
        steps.append(QPointF(double(now_ms), steps.back().y()));
    series_->replace(steps);
    // With no trades the axis covers the last hour. It spans at least a minute, so a trade closed
    // just now doesn't leave it without width. The padding is a twentieth on each side: 3 minutes
    // for an hour.
    const qint64 first = steps.isEmpty() ? now_ms - 3600 * 1000 : qint64(steps.front().x());
    const qint64 last = std::max<qint64>(now_ms, first + 60 * 1000);
    const qint64 pad = (last - first) / 20;
    time_axis_->setRange(QDateTime::fromMSecsSinceEpoch(first - pad), QDateTime::fromMSecsSinceEpoch(last + pad));
    // Ticks a few minutes apart would all read the same minute.
    const qint64 span = last - first;
    time_axis_->setFormat(span < 10 * 60 * 1000    ? QStringLiteral("HH:mm:ss")
                          : span < 20 * 3600 * 1000 ? QStringLiteral("HH:mm")
                                                    : QStringLiteral("MM-dd"));
    // A flat line at 0 still gets 0.01 SOL either way. Sums between 0 and 0.5 get 0.05, so -0.05
    // to 0.55 before the rounding to nice numbers.
    const double margin = std::max(0.01, (high - low) * 0.1);
    sol_axis_->setRange(low - margin, high + margin);
    sol_axis_->applyNiceNumbers();
}

}  // namespace panel
