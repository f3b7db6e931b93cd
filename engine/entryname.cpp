/*
 * Checks, splits and converts archive entry names as plain text, without touching the disk. The
 * check treats both separators alike on every host, while the splitting functions follow the host.
 */
#include "entryname.h"

#include "hostosinfo.h"

#include <QRegularExpression>

namespace {

const QRegularExpression &anySeparator()
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return separators;
}

int lastSeparator(const QString &name)
{
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return HostOsInfo::isWindowsHost() ? qMax(slash, name.lastIndexOf(QLatin1Char('\\'))) : slash;
}

} // namespace

bool isSafeEntryName(const QString &name)
{
    if (name.isEmpty()) {
        return false;
    }
    // Refuses "C:x" as well as "C:/x".
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':')) {
        return false;
    }
    for (const QString &part : name.split(anySeparator())) {
        // A leading, trailing or doubled separator shows up as an empty part, so "/a", "a/" and
        // "a//b" are all refused.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

QStringList entryNameComponents(const QString &name)
{
    return HostOsInfo::isWindowsHost() ? name.split(anySeparator()) : name.split(QLatin1Char('/'));
}

QString leafName(const QString &name)
{
    // Without a separator the index is -1, so the leaf is the whole name and the prefix is empty;
    // "a/b.txt" splits into "a/" and "b.txt".
    return name.mid(lastSeparator(name) + 1);
}

QString parentPrefix(const QString &name)
{
    return name.left(lastSeparator(name) + 1);
}

QString manifestKey(const QString &name)
{
    QString key = name;
    return key.replace(QLatin1Char('/'), QLatin1Char('\\'));
}
