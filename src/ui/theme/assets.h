#pragma once

#include <QPixmap>
#include <QString>

namespace quorvane {

// An embedded PNG asset (":/assets/…"); null when it is missing or unreadable.
QPixmap pngAsset(const QString& path);

} // namespace quorvane
