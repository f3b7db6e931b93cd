#include "productcheck.h"

#include "partfilename.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

namespace {

const int kMaxNameUnits = 255;

bool isReservedDeviceName(const QString &name)
{
    // The part before the first dot counts, whatever follows ("nul.txt" is NUL too),
    // and so do trailing blanks before it.
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' '))) {
        stem.chop(1);
    }
    stem = stem.toUpper();
    static const QStringList fixed { QStringLiteral("CON"),    QStringLiteral("PRN"),
                                     QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                     QStringLiteral("CONIN$"), QStringLiteral("CONOUT$") };
    if (fixed.contains(stem)) {
        return true;
    }
    // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits Windows accepts.
    static const QString digits = QStringLiteral("123456789\u00B9\u00B2\u00B3");
    return stem.size() == 4
        && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && digits.contains(stem.at(3));
}

} // namespace

QString windowsNameProblem(const QString &name)
{
    if (name.size() > kMaxNameUnits) {
        return QStringLiteral("its name is %1 UTF-16 units long, Windows allows %2")
            .arg(name.size())
            .arg(kMaxNameUnits);
    }
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c)) {
            const QString shown = c.unicode() < 0x20
                ? QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper()
                : QStringLiteral("\"%1\"").arg(c);
            return QStringLiteral("its name has %1, a character Windows forbids in names")
                .arg(shown);
        }
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) {
        return QStringLiteral("its name ends with a dot or a space, which Windows drops");
    }
    if (isReservedDeviceName(name)) {
        return QStringLiteral("its name is a device name reserved on Windows");
    }
    if (isPartFileName(name)) {
        return QStringLiteral("its name is of the form of the installer's part files "
                              "(%1<number>%2)")
            .arg(QLatin1String(kPartFilePrefix), QLatin1String(kPartFileSuffix));
    }
    if (isInstallLockName(name)) {
        return QStringLiteral("its name is the installer's lock file (%1)")
            .arg(QLatin1String(kInstallLockName));
    }
    return QString();
}

bool checkProductTree(const QString &root, QString *message)
{
    const QDir base(root);
    // Per folder, the names in Windows' case-blind form, for the first one seen.
    QHash<QString, QString> seen;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        QString problem;
        if (info.isSymLink()) {
            problem = QStringLiteral("a symbolic link; the installer writes no links, put what "
                                     "it points to in the folder instead");
        } else if (!info.isDir() && !info.isFile()) {
            problem = QStringLiteral("not a regular file (a device, a pipe or a socket)");
        } else {
            problem = windowsNameProblem(info.fileName());
        }
        if (problem.isEmpty()) {
            const QString key = relative.toCaseFolded();
            const auto other = seen.constFind(key);
            if (other != seen.constEnd()) {
                problem = QStringLiteral("its name differs from %1 only in case, and Windows "
                                         "keeps one of the two")
                              .arg(other.value());
            } else {
                seen.insert(key, relative);
            }
        }
        if (!problem.isEmpty()) {
            *message = QStringLiteral("cannot pack %1: %2").arg(relative, problem);
            return false;
        }
    }
    return true;
}
