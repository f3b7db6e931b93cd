/*
 * Builds part and backup names from an entry number and tests names for those forms through one
 * shared matcher, which the broadest test combines with the fixed lock and journal names.
 */
#include "partfilename.h"

QString partFileName(quint32 index)
{
    return QLatin1String(kPartFilePrefix) + QString::number(index) + QLatin1String(kPartFileSuffix);
}

namespace {

// ".mirvon-<digits><suffix>", in any case.
bool isNumberedName(const QString &fileName, QLatin1String suffix)
{
    const QLatin1String prefix(kPartFilePrefix);
    // For ".mirvon-12.part" this is 15 - 8 - 5 = 2; requiring at least 1 also keeps prefix and
    // suffix from overlapping.
    const int digits = fileName.size() - prefix.size() - suffix.size();
    if (digits <= 0 || !fileName.startsWith(prefix, Qt::CaseInsensitive)
        || !fileName.endsWith(suffix, Qt::CaseInsensitive)) {
        return false;
    }
    // ASCII digits only, with no range check: leading zeros and numbers beyond quint32 match too.
    for (const QChar c : fileName.midRef(prefix.size(), digits)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isPartFileName(const QString &fileName)
{
    return isNumberedName(fileName, QLatin1String(kPartFileSuffix));
}

QString backupFileName(quint32 index)
{
    return QLatin1String(kPartFilePrefix) + QString::number(index)
        + QLatin1String(kBackupFileSuffix);
}

bool isBackupFileName(const QString &fileName)
{
    return isNumberedName(fileName, QLatin1String(kBackupFileSuffix));
}

bool isInstallLockName(const QString &fileName)
{
    return fileName.compare(QLatin1String(kInstallLockName), Qt::CaseInsensitive) == 0;
}

bool isInstallerOwnName(const QString &fileName)
{
    // The journal's part name needs its own comparison: "journal" stands where isPartFileName
    // requires digits.
    return isPartFileName(fileName) || isBackupFileName(fileName) || isInstallLockName(fileName)
        || fileName.compare(QLatin1String(kJournalName), Qt::CaseInsensitive) == 0
        || fileName.compare(QLatin1String(kJournalPartName), Qt::CaseInsensitive) == 0;
}
