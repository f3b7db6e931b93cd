#include "qtsingleapplication_p.h"

namespace QtLP_Private {

// X11 and Wayland leave focus stealing to the window manager; asking is all we can do.
void activateWindowSys(QWidget *window)
{
    restoreAndRaise(window);
}

} // namespace QtLP_Private
