#pragma once

#include <QObject>
#include <QPointer>

class QVariantAnimation;
class QWidget;

namespace quorvane {

class FadingSnapshot;

// The cross-fade of a keyed child and of the theme: before the host changes,
// begin() lays a still picture of what it shows over it; the picture then
// fades out over the new content. A begin() during a fade first removes the
// running picture, so only one is ever shown and none is captured into the
// next. The picture lets the pointer through.
class CrossFade : public QObject {
public:
    explicit CrossFade(QWidget* host, int milliseconds = 200);
    ~CrossFade() override;

    void begin();
    bool isRunning() const;
    // The picture being faded out, if any.
    QWidget* snapshot() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finish();

    QWidget* m_host;
    QVariantAnimation* m_fade;
    QPointer<FadingSnapshot> m_snapshot;
};

} // namespace quorvane
