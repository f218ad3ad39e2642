#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quorvane {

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

} // namespace quorvane
