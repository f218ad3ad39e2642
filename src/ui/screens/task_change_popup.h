#pragma once

#include "models/task.h"

#include <QStringList>
#include <QWidget>

class QAbstractButton;

namespace quorvane {

// The change popup of one timeline event: a card over a dimmed window, at
// most 560 × 500, listing the summary and every payload field as selectable
// text. It blocks the window underneath and closes with its close button,
// Escape, or a click beside the card.
class ChangePopup : public QWidget {
    Q_OBJECT

public:
    // Opens the popup over the window of `anchor` and returns at once.
    static ChangePopup* open(QWidget* anchor, const TaskTimelineEvent& event);

    QWidget* card() const { return m_card; }
    QAbstractButton* closeButton() const { return m_close; }
    // The body's texts in order: labels and values (tests).
    QStringList bodyTexts() const;
    // How many values are shown in a bordered box.
    int boxedValues() const { return m_boxed; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ChangePopup(QWidget* window, const TaskTimelineEvent& event);
    QWidget* buildHeader(const TaskTimelineEvent& event);
    QWidget* buildBody(const TaskTimelineEvent& event, int width);
    QWidget* field(const QString& label, const QString& value, bool upperCase, int boxHeight);
    void place();

    QWidget* m_card = nullptr;
    QWidget* m_header = nullptr;
    QWidget* m_bodyContent = nullptr;
    QAbstractButton* m_close = nullptr;
    int m_cardWidth = 560;
    int m_boxed = 0;
};

} // namespace quorvane
