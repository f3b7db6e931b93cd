// Draws the installer's pictures and its window icon into a res/ folder:
//   mirvon_art <res folder>
// The output is committed; run this again after changing a picture.

#include "artwork.h"
#include "icowriter.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>

#include <cstdio>
#include <functional>

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: mirvon_art <res folder>\n");
        return 2;
    }
    if (!QFontDatabase().families().contains(QStringLiteral("WenQuanYi Micro Hei"))) {
        std::fprintf(stderr,
                     "mirvon_art: the font \"WenQuanYi Micro Hei\" is not installed "
                     "(Debian package fonts-wqy-microhei)\n");
        return 1;
    }

    const QDir res(args.at(1));
    if (!res.mkpath(QStringLiteral("images"))) {
        std::fprintf(stderr, "mirvon_art: cannot create %s/images\n", qPrintable(res.path()));
        return 1;
    }

    const QImage page = artwork::pageBackground();
    const QList<QPair<QString, std::function<QImage()>>> pictures = {
        { QStringLiteral("background1.png"), artwork::welcomeBackground },
        { QStringLiteral("background2.png"), [&] { return page; } },
        { QStringLiteral("background3.png"), [&] { return page; } },
        { QStringLiteral("cb_check.png"), artwork::checkBoxSprite },
        { QStringLiteral("close_normal.png"), [] { return artwork::closeButton(false); } },
        { QStringLiteral("close_hover.png"), [] { return artwork::closeButton(true); } },
        { QStringLiteral("min_normal.png"), [] { return artwork::minimiseButton(false); } },
        { QStringLiteral("min_hover.png"), [] { return artwork::minimiseButton(true); } },
        { QStringLiteral("folder_normal.png"), [] { return artwork::folderButton(false); } },
        { QStringLiteral("folder_hover.png"), [] { return artwork::folderButton(true); } },
        { QStringLiteral("toast.png"), artwork::toastCard },
        { QStringLiteral("exitDialogIco.png"), artwork::noticeIcon },
    };
    for (const auto &picture : pictures) {
        const QString path = res.filePath(QStringLiteral("images/") + picture.first);
        // Backgrounds have no transparency; storing them as RGB keeps the files small.
        QImage image = picture.second();
        if (!image.hasAlphaChannel() || picture.first.startsWith(QLatin1String("background"))) {
            image = image.convertToFormat(QImage::Format_RGB32);
        } else {
            image = image.convertToFormat(QImage::Format_ARGB32);
        }
        if (!image.save(path, "PNG", 9)) {
            std::fprintf(stderr, "mirvon_art: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }

    IcoWriter icon;
    // Every size Windows shows the icon at on the usual scales, from the title bar's 16
    // to Explorer's 256, so that none is scaled from another.
    for (int size : { 16, 20, 24, 32, 40, 48, 64, 72, 96, 128, 256 }) {
        icon.addImage(artwork::appIcon(size));
    }
    const QString iconPath = res.filePath(QStringLiteral("QMirvonInstaller.ico"));
    if (!icon.write(iconPath)) {
        std::fprintf(stderr, "mirvon_art: %s\n", qPrintable(icon.errorString()));
        return 1;
    }
    return 0;
}
