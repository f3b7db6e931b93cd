#pragma once

#include <QImage>
#include <QString>
#include <QVector>

// Writes a Windows icon file holding one 32-bit image per entry, the 256 pixel one as
// PNG. Qt's own ICO writer stores a single image, while the window icon carries a set
// of sizes.
class IcoWriter {
public:
    void addImage(const QImage &image);
    bool write(const QString &path);
    QString errorString() const { return m_errorString; }

private:
    QVector<QImage> m_images;
    QString m_errorString;
};
