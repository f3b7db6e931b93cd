#pragma once

#include "agreementnotifydialog.h"
#include "direxistdialog.h"
#include "direxistdialogex.h"
#include "exitdialog.h"
#include "processexistdialogex.h"

#include <QMetaType>

#include <functional>

// Makes a prompt over `parent`; the test tables carry one as a column.
using DialogFactory = std::function<QDialog *(QWidget *parent)>;
Q_DECLARE_METATYPE(DialogFactory)

// The prompts as the main window makes them.
namespace prompts {

// The general notice (header mode 0) and the worker's message (header mode 1).
inline const DialogFactory notice = [](QWidget *parent) { return new direxistdialog(parent, 0); };
inline const DialogFactory message = [](QWidget *parent) { return new direxistdialog(parent, 1); };
inline const DialogFactory existingFolder
    = [](QWidget *parent) { return new direxistdialogex(parent); };
inline const DialogFactory productRunning
    = [](QWidget *parent) { return new processexistdialogex(parent); };
inline const DialogFactory exitQuestion = [](QWidget *parent) { return new ExitDialog(parent); };
inline const DialogFactory agreementReminder
    = [](QWidget *parent) { return new AgreementNotifyDialog(parent); };

} // namespace prompts
