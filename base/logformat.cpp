#include "logformat.h"

QString formatLogTimestamp(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.z"));
}

QString logFunctionName(const char *function)
{
    QString sig = QString::fromUtf8(function);
    // GCC and Clang append the template arguments of the instance.
    const int with = sig.indexOf(QLatin1String(" [with "));
    if (with >= 0) {
        sig.truncate(with);
    }
    const int close = sig.lastIndexOf(QLatin1Char(')'));
    // Lambdas ("f()::<lambda()>") are left as the compiler names them.
    if (close < 0 || sig.endsWith(QLatin1Char('>'))) {
        return sig;
    }
    int depth = 0;
    int open = -1;
    for (int i = close; i >= 0; --i) {
        if (sig[i] == QLatin1Char(')')) {
            ++depth;
        } else if (sig[i] == QLatin1Char('(') && --depth == 0) {
            open = i;
            break;
        }
    }
    if (open <= 0) {
        return sig;
    }
    // Walk back over the name to the space that ends the return type, skipping
    // spaces inside template argument lists.
    int angle = 0;
    int start = 0;
    for (int i = open - 1; i >= 0; --i) {
        const QChar c = sig[i];
        if (c == QLatin1Char('>')) {
            ++angle;
        } else if (c == QLatin1Char('<')) {
            --angle;
        } else if (c == QLatin1Char(' ') && angle <= 0) {
            start = i + 1;
            break;
        }
    }
    QString name = sig.mid(start, open - start);
    while (name.startsWith(QLatin1Char('*')) || name.startsWith(QLatin1Char('&'))) {
        name.remove(0, 1);
    }
    return name.isEmpty() ? sig : name;
}

QString formatLogLine(const QDateTime &time, const char *file, int line, const char *function,
                      const QString &text)
{
    return QStringLiteral("%1 File:(%2) Line:(%3) Function:(%4) Info:%5\n")
        .arg(formatLogTimestamp(time), QString::fromUtf8(file), QString::number(line),
             logFunctionName(function), text);
}
