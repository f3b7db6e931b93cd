#pragma once

#include <QProcessEnvironment>
#include <QString>

// The environment of an installer a test starts: its registry store and home folder
// (where shortcuts go) below `root`, and its temporary folder at `tmp`, where, with no
// $XDG_RUNTIME_DIR, the single-instance lock lives, so it never touches the user's own
// files nor meets an installer started elsewhere.
inline QProcessEnvironment installerEnvironment(const QString &root, const QString &tmp)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRVON_REGISTRY_DIR"), root + QStringLiteral("/registry"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), tmp);
    for (const char *name :
         { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR", "XDG_RUNTIME_DIR" }) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}
