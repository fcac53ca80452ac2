// ProfitChart: realised profit over time, from the journal's closed trades.
#pragma once

#include "panel/journal_reader.h"

#include <QChartView>

#include <vector>

class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

namespace panel {

class ProfitChart : public QChartView {
    Q_OBJECT
public:
    explicit ProfitChart(QWidget* parent = nullptr);

    // Draws the running sum as steps: it changes only when a trade closes.
    void set_curve(const std::vector<ProfitPoint>& curve);

    // The points last given: closing time (ms since the epoch, UTC) and SOL.
    const QList<QPointF>& points() const { return points_; }

private:
    QLineSeries* series_;
    QDateTimeAxis* time_axis_;
    QValueAxis* sol_axis_;
    QList<QPointF> points_;
};

}  // namespace panel
