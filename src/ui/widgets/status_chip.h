#pragma once

#include "widgets/labels.h"

class QLabel;

namespace quorvane {

class Dot;
class PulsingDot;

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

} // namespace quorvane
