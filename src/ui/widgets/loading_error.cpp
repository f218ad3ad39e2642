/*
 * Shows a centred error glyph, a message and a Retry button. The constructor builds the view and
 * connects the button once; setError then swaps the message and the callback, and the click
 * handler calls whichever callback is stored at that moment.
 */
#include "widgets/loading_error.h"

#include "widgets/labels.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace quorvane {

// ---- LoadingError -------------------------------------------------------------

LoadingError::LoadingError(QWidget* parent) : QWidget(parent) {
    AppTheme::applyStyleSheet(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    // This stretch and the one at the end share the spare height, which keeps the content in the
    // middle.
    layout->addStretch();
    layout->addWidget(new GlyphLabel(glyph::error, 40, argb(palette::red)), 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    m_text = new ThemedLabel(QString(), AppTheme::uiFont(13), argb(palette::caption));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_text);
    m_retry = new QPushButton(QStringLiteral("Retry"));
    m_retry->setProperty("variant", QStringLiteral("filled"));
    m_retry->setFont(AppTheme::uiFont(13, QFont::DemiBold));
    m_retry->setCursor(Qt::PointingHandCursor);
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_onRetry)
            m_onRetry();
    });
    layout->addSpacing(16);
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);
    layout->addStretch();
}

void LoadingError::setError(const QString& text, std::function<void()> onRetry) {
    m_text->setText(text);
    m_onRetry = std::move(onRetry);
    // An empty function hides the button, so an error without a retry action offers none.
    m_retry->setVisible(static_cast<bool>(m_onRetry));
}

QString LoadingError::text() const {
    return m_text->text();
}

} // namespace quorvane
