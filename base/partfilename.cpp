#include "partfilename.h"

QString partFileName(quint32 index)
{
    return QLatin1String(kPartFilePrefix) + QString::number(index) + QLatin1String(kPartFileSuffix);
}

bool isPartFileName(const QString &fileName)
{
    const QLatin1String prefix(kPartFilePrefix);
    const QLatin1String suffix(kPartFileSuffix);
    const int digits = fileName.size() - prefix.size() - suffix.size();
    if (digits <= 0 || !fileName.startsWith(prefix, Qt::CaseInsensitive)
        || !fileName.endsWith(suffix, Qt::CaseInsensitive)) {
        return false;
    }
    for (const QChar c : fileName.midRef(prefix.size(), digits)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

bool isInstallLockName(const QString &fileName)
{
    return fileName.compare(QLatin1String(kInstallLockName), Qt::CaseInsensitive) == 0;
}
