#include "chromeresources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares its function where it is used, so it must stand outside any
// namespace.
static bool registerImages()
{
    Q_INIT_RESOURCE(images);
    return true;
}

void initChromeResources()
{
    static const bool registered = registerImages();
    Q_UNUSED(registered);
}
