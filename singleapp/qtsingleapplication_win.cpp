#include "qtsingleapplication_p.h"

#include <QWidget>

#include <windows.h>

namespace QtLP_Private {

namespace {

DWORD foregroundThread()
{
    return GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
}

DWORD foregroundProcess()
{
    DWORD process = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &process);
    return process;
}

// Looks for a visible window of the wanted process (children included) that Windows
// lets us bring to the front; stops at the first one that makes it.
BOOL CALLBACK raiseProcessWindow(HWND window, LPARAM wantedProcess)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != DWORD(wantedProcess)) {
        return TRUE;
    }
    const DWORD ownThread = GetCurrentThreadId();
    const DWORD fgThread = foregroundThread();
    AttachThreadInput(ownThread, fgThread, TRUE);
    if (IsWindowVisible(window) && SetForegroundWindow(window)) {
        const DWORD fgProcess = foregroundProcess();
        if (fgProcess == 0 || fgProcess == DWORD(wantedProcess)) {
            AttachThreadInput(ownThread, fgThread, FALSE);
            return FALSE;
        }
    }
    AttachThreadInput(ownThread, fgThread, FALSE);
    EnumChildWindows(window, raiseProcessWindow, wantedProcess);
    return TRUE;
}

} // namespace

// Windows refuses a foreground change to a process without the input focus; sharing
// the foreground thread's input state makes the request count as its own.
void activateWindowSys(QWidget *window)
{
    const DWORD ownThread = GetCurrentThreadId();
    const DWORD fgThread = foregroundThread();
    if (ownThread && fgThread && ownThread != fgThread) {
        AttachThreadInput(ownThread, fgThread, TRUE);
    }
    restoreAndRaise(window);

    const HWND handle = reinterpret_cast<HWND>(window->winId());
    SetForegroundWindow(handle);
    DWORD windowProcess = 0;
    GetWindowThreadProcessId(handle, &windowProcess);
    const DWORD fgProcess = foregroundProcess();
    AttachThreadInput(ownThread, fgThread, FALSE);

    if (windowProcess && fgProcess && windowProcess != fgProcess) {
        EnumWindows(raiseProcessWindow, LPARAM(windowProcess));
    }
}

} // namespace QtLP_Private
