#pragma once

#include <QString>

class QWidget;

// Asks for an existing folder; a null string when the user cancels. The path uses '/'.
QString pickFolder(QWidget *owner, const QString &caption);
