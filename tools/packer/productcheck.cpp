/*
 * Walks a product folder and stops at the first entry that could not be installed on Windows under
 * its own name. checkProductTree drives the work: on Unix a first pass reads the raw directory
 * bytes and rejects names that are not UTF-8, and then Qt's iterator, which sees names already
 * decoded, tests entry type, name and case clashes. That order matters, because a byte lost in
 * decoding can no longer be reported. The name rules return their reason as text, empty when there
 * is no problem, and the caller puts the path in front.
 */
#include "productcheck.h"

#include "partfilename.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace {

// Compared with QString::size(), so a character above U+FFFF uses up two of these units.
const int kMaxNameUnits = 255;

bool isReservedDeviceName(const QString &name)
{
    // The part before the first dot counts, whatever follows ("nul.txt" is NUL too),
    // and so do trailing blanks before it.
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    // "nul .txt" is first cut to "nul " and here to "nul", which matches once upper-cased.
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
    // The size test has to come first, since at(3) needs four characters. It also lets "COM10"
    // through, which has five.
    return stem.size() == 4
        && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && digits.contains(stem.at(3));
}

// Length of the well-formed UTF-8 sequence at `i`, or 0: no overlong forms, no surrogates,
// nothing above U+10FFFF.
int utf8SequenceLength(const QByteArray &bytes, int i)
{
    // Reading past the end gives 0, which fails every continuation and range test below, so a
    // sequence cut off by the end of the name returns 0.
    const auto at = [&bytes](int k) { return k < bytes.size() ? uchar(bytes.at(k)) : 0; };
    const uchar c = at(i);
    const auto cont = [&at](int k) { return (at(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        return 1;
    }
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
    // them may lead and they fall through to the final 0.
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(i + 1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate, as ED A0 80 does for U+D800.
        const uchar lo = c == 0xE0 ? 0xA0 : 0x80;
        const uchar hi = c == 0xED ? 0x9F : 0xBF;
        return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one allowed.
        const uchar lo = c == 0xF0 ? 0x90 : 0x80;
        const uchar hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

#ifdef Q_OS_UNIX
// Names on Linux are bytes; the archive and the manifest hold Unicode, and a name that is not
// UTF-8 would come out of them as another name, which no manifest key matches. Walks the
// folders itself, since the toolkit's listing hands out names already decoded.
bool checkUtf8Names(const QByteArray &folder, const QString &relative, QString *message)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir) {
        return true; // the checks after this one report what cannot be read
    }
    bool ok = true;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        bool valid = true;
        const QString shown = escapedName(name, &valid);
        const QString path = relative.isEmpty() ? shown : relative + QLatin1Char('/') + shown;
        if (!valid) {
            *message = QStringLiteral("cannot pack %1: its name is not valid UTF-8, which the "
                                      "archive and the manifest need (other bytes are shown "
                                      "as \\xNN)")
                           .arg(path);
            ok = false;
            break;
        }
        // The path to open is built from raw bytes, while the escaped text serves only the
        // message.
        const QByteArray child = folder + '/' + name;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems do not fill in the type. lstat does not follow links, so a link to a
        // folder is not entered and cannot lead out of the tree or round in a loop.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = ::lstat(child.constData(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        // Leaves by break, not return, so that the directory is closed on failure too. Each level
        // of nesting keeps its directory open while its subfolders are walked.
        if (isFolder && !checkUtf8Names(child, path, message)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}
#endif

} // namespace

QString escapedName(const QByteArray &name, bool *valid)
{
    *valid = true;
    QString shown;
    for (int i = 0; i < name.size();) {
        const int length = utf8SequenceLength(name, i);
        if (length == 0) {
            *valid = false;
            shown += QStringLiteral("\\x")
                + QString::number(uchar(name.at(i)), 16)
                      .toUpper()
                      .rightJustified(2, QLatin1Char('0'));
            // Skips just the one byte and tries again at the next: E2 82 61 comes out as
            // "\xE2\x82a".
            ++i;
            continue;
        }
        shown += QString::fromUtf8(name.constData() + i, length);
        i += length;
    }
    return shown;
}

// The first rule that matches gives the reason, so a name that breaks several reports one.
QString windowsNameProblem(const QString &name)
{
    if (name.size() > kMaxNameUnits) {
        return QStringLiteral("its name is %1 UTF-16 units long, Windows allows %2")
            .arg(name.size())
            .arg(kMaxNameUnits);
    }
    for (const QChar c : name) {
        // Control characters are shown by code, a tab as U+0009, because they would be invisible
        // in the message.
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
    // This test and the two after it refuse names for the installer's sake, not because of
    // Windows' own naming rules.
    if (isPartFileName(name)) {
        return QStringLiteral("its name is of the form of the installer's part files "
                              "(%1<number>%2)")
            .arg(QLatin1String(kPartFilePrefix), QLatin1String(kPartFileSuffix));
    }
    if (isBackupFileName(name)) {
        return QStringLiteral("its name is of the form of the installer's backup files "
                              "(%1<number>%2)")
            .arg(QLatin1String(kPartFilePrefix), QLatin1String(kBackupFileSuffix));
    }
    if (isInstallerOwnName(name)) {
        return QStringLiteral("its name is one the installer keeps for its lock and journal files");
    }
    return QString();
}

bool checkProductTree(const QString &root, QString *message)
{
#ifdef Q_OS_UNIX
    if (!checkUtf8Names(QFile::encodeName(root), QString(), message)) {
        return false;
    }
#endif
    const QDir base(root);
    // Per folder, the names in Windows' case-blind form, for the first one seen.
    QHash<QString, QString> seen;
    // Hidden and System bring in dot files, pipes, sockets and dangling links, which would
    // otherwise go unchecked. Links to folders are listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        QString problem;
        // Must be asked first, since isDir and isFile describe the target of a link.
        if (info.isSymLink()) {
            problem = QStringLiteral("a symbolic link; the installer writes no links, put what "
                                     "it points to in the folder instead");
        } else if (!info.isDir() && !info.isFile()) {
            problem = QStringLiteral("not a regular file (a device, a pipe or a socket)");
        } else {
            problem = windowsNameProblem(info.fileName());
        }
        if (problem.isEmpty()) {
            // The key is the whole relative path, so "a/x" and "b/x" do not clash, while
            // "docs/Readme" and "docs/README" both become "docs/readme".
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
    // On success `message` is left as the caller passed it.
    return true;
}
