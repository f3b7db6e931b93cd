#pragma once

class QWidget;

namespace QtLP_Private {

// Brings `window` back from minimised, shows it normal, raises and activates it.
void restoreAndRaise(QWidget *window);

// restoreAndRaise plus whatever the window system needs for the window to reach the
// front when another process has the focus.
void activateWindowSys(QWidget *window);

} // namespace QtLP_Private
