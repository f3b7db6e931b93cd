#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Receives what the code under test hands to the desktop's URL handler
// (QDesktopServices::setUrlHandler(scheme, &recorder, "openUrl")).
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void openUrl(const QUrl &url) { urls.append(url); }
};
