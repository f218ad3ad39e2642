#pragma once

#include "theme/app_theme.h"

#include <QColor>
#include <QString>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace quorvane {

class ThemedLabel;
class TintBox;

// A caption in capitals and a figure already formatted, on a glass panel.
// Each line of the figure that is wider than the card is cut with an
// ellipsis; the card's tooltip then holds the whole figure.
class KpiCard : public GlassPanel {
public:
    KpiCard(const QString& label, const QString& value, QWidget* parent = nullptr);
    void setContent(const QString& label, const QString& value);
    QString valueText() const { return m_fullValue; }
    // The figure as drawn, after cutting.
    QString shownValueText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitValue();
    ThemedLabel* m_label;
    ThemedLabel* m_value;
    QString m_fullValue;
};

// A key figure that counts up to each new value over 600 ms, with an optional
// delta against the previous period, LIVE badge and coloured top edge.
class LiveKpiCard : public GlassPanel {
public:
    struct Props {
        QString label;
        double value = 0;
        std::optional<double> previous;
        std::function<QString(double)> format;
        QString suffix;
        int decimals = 0;
        QString deltaLabel;
        bool live = false;
        bool refreshing = false;
        bool highlight = false;
        std::optional<QColor> valueColor;
        std::optional<QColor> borderColor;
        std::optional<QString> footnote;
    };

    explicit LiveKpiCard(Props props, QWidget* parent = nullptr);
    // A rebuild with new inputs; a numerically different value starts a count-up
    // from the number shown at this moment.
    void setProps(Props props);

    // `_format` of the card for a number.
    QString formatNumber(double x) const;
    double shownValue() const { return m_shown; }
    QString shownText() const;
    double startValue() const { return m_start; }
    bool isCounting() const;
    // The delta line's text, or empty when none is shown.
    QString deltaText() const;
    QString footnoteText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyProps();
    void showNumber(double x);

    Props m_props;
    double m_start;
    double m_shown;
    QVariantAnimation* m_run;
    ThemedLabel* m_label;
    TintBox* m_badge;
    PulsingDot* m_badgeDot;
    ThemedLabel* m_figure;
    QWidget* m_deltaRow;
    ThemedLabel* m_arrow;
    ThemedLabel* m_delta;
    ThemedLabel* m_deltaLabel;
    ThemedLabel* m_footnote;
};

} // namespace quorvane
