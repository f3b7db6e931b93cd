/*
 * Strips the native frame once, then handles three window messages: a move restores the remembered
 * size, a hit test on a caption area starts a drag, and a DPI change takes over the suggested
 * rectangle. Other messages go to the base class.
 */
#include "cframelesswindow.h"

#include "framelesshittest.h"

#include <windows.h>

#include <dwmapi.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

void CFramelessWindow::setUpNativeWindow()
{
    const HWND hwnd = reinterpret_cast<HWND>(winId());
    const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
    // WS_CAPTION includes the border bits, so these go with the title bar.
    SetWindowLongW(hwnd, GWL_STYLE, style & ~(WS_CAPTION | WS_MAXIMIZEBOX));
    // A one-sided negative margin keeps the DWM shadow and animations of a framed
    // window although the frame itself is gone.
    const MARGINS margins = { -1, 0, 0, 0 };
    DwmExtendFrameIntoClientArea(hwnd, &margins);
}

bool CFramelessWindow::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    const MSG *msg = static_cast<const MSG *>(message);
    switch (msg->message) {
    case WM_MOVE:
        restoreRememberedSize();
        return false;
    case WM_NCHITTEST: {
        const QPoint cursor
            = framelessCursorPosition(static_cast<qint64>(msg->lParam), devicePixelRatioF());
        // The hit test works in window coordinates, hence the mapping; false leaves the answer to
        // Qt.
        if (!isCaptionAt(mapFromGlobal(cursor))) {
            return false;
        }
        *result = HTCAPTION;
        // True ends the handling, so Windows receives HTCAPTION and moves the window itself.
        return true;
    }
    case WM_DPICHANGED: {
        const RECT *suggested = reinterpret_cast<const RECT *>(msg->lParam);
        const HWND hwnd = reinterpret_cast<HWND>(winId());
        // The rectangle gives edges, so a left of 100 and a right of 700 make a width of 600.
        SetWindowPos(hwnd, HWND_NOTOPMOST, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_SHOWWINDOW);
        UpdateWindow(hwnd);
        return false;
    }
    default:
        return QMainWindow::nativeEvent(eventType, message, result);
    }
}
