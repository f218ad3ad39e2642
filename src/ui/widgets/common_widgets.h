#pragma once

#include "theme/app_theme.h"

#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QVariantAnimation;
class QVBoxLayout;

namespace quorvane {

// A label whose colour follows the brightness of the installed theme.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, const QFont& font, QColor dark, QColor light,
                QWidget* parent = nullptr);
    ThemedLabel(const QString& text, const QFont& font, QColor color, QWidget* parent = nullptr)
        : ThemedLabel(text, font, color, color, parent) {}
    void setColors(QColor dark, QColor light);

protected:
    bool event(QEvent* event) override;

private:
    void applyColor();
    QColor m_dark;
    QColor m_light;
};

// One glyph of the icon font.
class GlyphLabel : public ThemedLabel {
public:
    GlyphLabel(char16_t glyph, qreal size, QColor dark, QColor light,
               IconStyle style = IconStyle::outlined, QWidget* parent = nullptr);
    GlyphLabel(char16_t glyph, qreal size, QColor color, QWidget* parent = nullptr)
        : GlyphLabel(glyph, size, color, color, IconStyle::outlined, parent) {}
    void setGlyph(char16_t glyph, IconStyle style);
    char16_t glyph() const { return m_glyph; }

private:
    char16_t m_glyph;
    qreal m_size;
};

// A box in the amber tint (fill and one-unit border) holding a row.
class TintBox : public QWidget {
public:
    TintBox(qreal radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

// The circular progress indicator in the accent colour; spins only while shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(36, 36); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* m_spin;
    qreal m_angle = 0;
};

// A spinner centred in the space it is given.
QWidget* centredSpinner(QWidget* parent = nullptr);

// A thumb-and-track switch in the accent colour.
class Switch : public QWidget {
public:
    explicit Switch(QWidget* parent = nullptr);
    bool isOn() const { return m_on; }
    void setOn(bool on);
    std::function<void(bool)> onToggled;
    QSize sizeHint() const override { return QSize(40, 22); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_on = false;
};

// A surface that remembers whether the pointer is over it (the fill follows
// over 200 ms), shows an ink ripple clipped to its shape when pressed, and
// calls onTap on a click.
class InkSurface : public QWidget {
public:
    explicit InkSurface(QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }
    std::function<void()> onTap;

protected:
    // 0 idle … 1 hovered, animated.
    qreal hoverProgress() const { return m_hover; }
    virtual QPainterPath shape() const;
    void paintRipple(QPainter& painter, QColor color) const;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setHovered(bool hovered);
    bool m_hovered = false;
    qreal m_hover = 0;
    QVariantAnimation* m_hoverAnim;
    QVariantAnimation* m_rippleAnim;
    QPointF m_rippleCentre;
    qreal m_ripple = -1; // progress, or -1 when none
};

// A caption in capitals and a figure already formatted, on a glass panel.
class KpiCard : public GlassPanel {
public:
    KpiCard(const QString& label, const QString& value, QWidget* parent = nullptr);
    void setContent(const QString& label, const QString& value);
    QString valueText() const;

private:
    ThemedLabel* m_label;
    ThemedLabel* m_value;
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

// A coloured status dot (pulsing or still) and a word, on the amber tint.
class StatusChip : public TintBox {
public:
    StatusChip(const QString& label, QColor color, bool pulse, QWidget* parent = nullptr);
    void setStatus(const QString& label, QColor color, bool pulse);
    QString label() const;
    QColor color() const { return m_color; }
    bool pulses() const { return m_pulse; }

private:
    QColor m_color;
    bool m_pulse;
    PulsingDot* m_pulsing;
    Dot* m_still;
    QLabel* m_label;
};

// The failure display of a page: the error's text form and, when a retry is
// given, a "Retry" button.
class LoadingError : public QWidget {
public:
    explicit LoadingError(QWidget* parent = nullptr);
    void setError(const QString& text, std::function<void()> onRetry = {});
    QString text() const;
    QPushButton* retryButton() const { return m_retry; }

private:
    QLabel* m_text;
    QPushButton* m_retry;
    std::function<void()> m_onRetry;
};

// A still picture of what a widget showed, laid over it while it fades out
// (page changes, theme changes).
class FadingSnapshot : public QWidget {
public:
    FadingSnapshot(QPixmap image, QWidget* parent);
    void setOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_image;
    qreal m_opacity = 1;
};

// A floating message at the bottom of the window of `anchor`, replacing any
// message still shown there.
void showTransientMessage(QWidget* anchor, const QString& text,
                          QColor background = argb(0xFF16131C), int milliseconds = 4000);
// The text of the message currently shown in that window, if any (tests).
std::optional<QString> transientMessageText(QWidget* anchor);

// A row: leading view, title and subtitle, trailing view; hover tint and tap.
class CursorListTile : public InkSurface {
public:
    CursorListTile(QWidget* leading, const QString& title, const QString& subtitle,
                   QWidget* trailing, std::function<void()> onTap, QWidget* parent = nullptr);
    // The same row with views of the caller's own as title and subtitle.
    CursorListTile(QWidget* leading, QWidget* title, QWidget* subtitle, QWidget* trailing,
                   std::function<void()> onTap, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvane
