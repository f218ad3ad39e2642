#include "theme/assets.h"

#include <QImageReader>
#include <QPixmapCache>

namespace quorvane {

QPixmap pngAsset(const QString& path) {
    // Decoded once: a list of tasks shows the same few icons in every row.
    QPixmap pixmap;
    if (QPixmapCache::find(path, &pixmap))
        return pixmap;
    // The format is named and detection is off: otherwise Qt loads every
    // image-format plugin installed, and the libraries behind them, to ask
    // each whether it reads the file before its own PNG decoder does, which
    // costs the first window tens of milliseconds.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    pixmap = QPixmap::fromImage(reader.read());
    if (!pixmap.isNull())
        QPixmapCache::insert(path, pixmap);
    return pixmap;
}

} // namespace quorvane
