/*
 * Builds the application font, choosing its families from those the font database reports as
 * installed.
 */
#include "installerfont.h"

#include <QFontDatabase>

namespace {

const char *const kPreferredFamilies[] = {
    "Microsoft YaHei UI", "Microsoft YaHei", "微软雅黑", "SimSun", "宋体", "SimSun-ExtB",
};
// fonts-wqy-microhei
const char kLinuxFallbackFamily[] = "WenQuanYi Micro Hei";

} // namespace

QStringList installerFontFamilies(const QStringList &installedFamilies)
{
    QStringList families;
    for (const char *family : kPreferredFamilies) {
        const QString name = QString::fromUtf8(family);
        // The order of the preferred list is kept, whatever the order of the installed one.
        if (installedFamilies.contains(name, Qt::CaseInsensitive)) {
            families.append(name);
        }
    }
    // Added without a check, so the list is never empty: with only SimSun installed it is SimSun,
    // then this one.
    families.append(QString::fromLatin1(kLinuxFallbackFamily));
    return families;
}

QFont installerApplicationFont()
{
    QFont font(QStringLiteral("微软雅黑"));
    font.setFamilies(installerFontFamilies(QFontDatabase().families()));
    return font;
}
