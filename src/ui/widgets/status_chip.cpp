/*
 * Builds a chip from two dots and a label and switches between states by showing one dot and
 * hiding the other. The constructor lays the parts out and leaves their first state to setStatus,
 * the path later changes take too.
 */
#include "widgets/status_chip.h"

#include <QHBoxLayout>

namespace quorvane {

// ---- StatusChip ---------------------------------------------------------------

StatusChip::StatusChip(const QString& label, QColor color, bool pulse, QWidget* parent)
    : TintBox(6, parent), m_color(color), m_pulse(pulse) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(6);
    m_pulsing = animatedDot(color, 6);
    m_still = new Dot(color, 6);
    // The text colour of the brightness: the dark value would vanish on the light amber tint.
    m_label = new ThemedLabel(QString(), AppTheme::uiFont(11), argb(0xFFF3EEE6), argb(0xFF211A12));
    row->addWidget(m_pulsing, 0, Qt::AlignVCenter);
    row->addWidget(m_still, 0, Qt::AlignVCenter);
    row->addWidget(m_label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Must follow the addWidget calls: showing a dot that has no parent yet would open it as its
    // own window.
    setStatus(label, color, pulse);
}

void StatusChip::setStatus(const QString& label, QColor color, bool pulse) {
    m_color = color;
    m_pulse = pulse;
    m_label->setText(label);
    m_pulsing->setColor(color);
    m_still->setColor(color);
    m_pulsing->setVisible(pulse);
    m_still->setVisible(!pulse);
}

QString StatusChip::label() const {
    return m_label->text();
}

} // namespace quorvane
