// BacktestChart: each set's running profit over the replayed time, on one chart.
#pragma once

#include "panel/backtest_report.h"

#include <QChartView>

#include <vector>

class QDateTimeAxis;
class QValueAxis;

namespace panel {

class BacktestChart : public QChartView {
    Q_OBJECT
public:
    explicit BacktestChart(QWidget* parent = nullptr);

    // One series a set, named "Set N", drawn as steps from 0 across the time all the
    // curves span; no sets: an empty chart.
    void set_curves(const std::vector<SetReport>& sets);

private:
    QDateTimeAxis* time_axis_;
    QValueAxis* sol_axis_;
};

}  // namespace panel
