#pragma once

#include "agreementnotifydialog.h"
#include "direxistdialog.h"
#include "direxistdialogex.h"
#include "exitdialog.h"
#include "processexistdialogex.h"

#include <QString>

// Makes a dialog as the main window does, by a name the test tables use:
// "direxistdialog 0", "direxistdialog 1", "direxistdialogex", "processexistdialogex",
// "ExitDialog" or "AgreementNotifyDialog".
inline QDialog *makeDialog(const QString &kind, QWidget *parent)
{
    if (kind == QLatin1String("direxistdialog 0")) {
        return new direxistdialog(parent, 0);
    }
    if (kind == QLatin1String("direxistdialog 1")) {
        return new direxistdialog(parent, 1);
    }
    if (kind == QLatin1String("direxistdialogex")) {
        return new direxistdialogex(parent, 1);
    }
    if (kind == QLatin1String("processexistdialogex")) {
        return new processexistdialogex(parent, 0);
    }
    if (kind == QLatin1String("ExitDialog")) {
        return new ExitDialog(parent);
    }
    if (kind == QLatin1String("AgreementNotifyDialog")) {
        return new AgreementNotifyDialog(parent);
    }
    return nullptr;
}
