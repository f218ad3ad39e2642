#include "theme/assets.h"

#include <QImageReader>

namespace quorvane {

QPixmap pngAsset(const QString& path) {
    // The format is named and detection is off: otherwise Qt loads every
    // image-format plugin installed, and the libraries behind them, to ask
    // each whether it reads the file before its own PNG decoder does, which
    // costs the first window tens of milliseconds.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

} // namespace quorvane
