#include "folderpicker.h"

#include <QDir>
#include <QWidget>

#include <objbase.h>
#include <shobjidl.h>

namespace {

// Releases a COM interface when it leaves scope.
template<typename T> struct ComPtr {
    T *p = nullptr;
    ~ComPtr()
    {
        if (p) {
            p->Release();
        }
    }
};

} // namespace

// The shell's own folder dialog, as QFileDialog shows on Windows, called directly: the
// widget-based fallback QFileDialog carries (views, models, completer) would be most of a
// megabyte of every download.
QString pickFolder(QWidget *owner, const QString &caption)
{
    // Qt has initialised COM on the window's thread already; this only balances.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    QString folder;
    {
        ComPtr<IFileOpenDialog> dialog;
        ComPtr<IShellItem> item;
        FILEOPENDIALOGOPTIONS options = 0;
        PWSTR path = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IFileOpenDialog, reinterpret_cast<void **>(&dialog.p)))
            && SUCCEEDED(dialog.p->GetOptions(&options))
            && SUCCEEDED(dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM
                                              | FOS_PATHMUSTEXIST))
            && SUCCEEDED(dialog.p->SetTitle(reinterpret_cast<LPCWSTR>(caption.utf16())))
            && SUCCEEDED(
                dialog.p->Show(owner ? reinterpret_cast<HWND>(owner->window()->winId()) : nullptr))
            && SUCCEEDED(dialog.p->GetResult(&item.p))
            && SUCCEEDED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
            folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
            CoTaskMemFree(path);
        }
    }
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }
    return folder;
}
