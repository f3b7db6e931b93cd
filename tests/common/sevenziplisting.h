#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// What 7zz lists of an archive, in archive order: each entry's path, size, solid block
// and methods, and each block's packed size. Read with 7zz rather than the installer's own
// decoder, so that tests do not check the decoder against itself.
struct SevenZipListing {
    struct Entry {
        QString path;
        qint64 size = 0;
        int block = -1; // -1: a folder or an empty file, in no block
        QString packedSize; // given at a block's first file only
        QString method; // as 7zz shows it: "BCJ2 LZMA2:24m LZMA:20:lc0:lp2 LZMA:20:lc0:lp2"
    };

    QList<Entry> entries;
    QList<qint64> packedSizes; // by block

    bool load(const QString &archive)
    {
        QProcess list;
        list.start(QStringLiteral("7zz"), { QStringLiteral("l"), QStringLiteral("-slt"), archive });
        if (!list.waitForFinished(60000) || list.exitCode() != 0) {
            return false;
        }
        bool inEntries = false;
        for (const QString &line : QString::fromUtf8(list.readAllStandardOutput()).split('\n')) {
            const QString value = line.section(QStringLiteral(" = "), 1);
            if (line.startsWith(QStringLiteral("----------"))) {
                inEntries = true;
            } else if (!inEntries) {
                continue;
            } else if (line.startsWith(QStringLiteral("Path = "))) {
                entries.append(Entry());
                entries.last().path = value;
            } else if (line.startsWith(QStringLiteral("Size = "))) {
                entries.last().size = value.toLongLong();
            } else if (line.startsWith(QStringLiteral("Packed Size = "))) {
                entries.last().packedSize = value;
            } else if (line.startsWith(QStringLiteral("Method = "))) {
                entries.last().method = value;
            } else if (line.startsWith(QStringLiteral("Block = ")) && !value.isEmpty()) {
                entries.last().block = value.toInt();
                if (!entries.last().packedSize.isEmpty()) {
                    packedSizes.append(entries.last().packedSize.toLongLong());
                }
            }
        }
        return !entries.isEmpty();
    }

    // Where a block's packed data starts: blocks follow the 32-byte signature header
    // in order.
    qint64 blockOffset(int block) const
    {
        qint64 offset = 32;
        for (int b = 0; b < block; ++b) {
            offset += packedSizes.value(b);
        }
        return offset;
    }

    QStringList pathsInBlock(int block) const
    {
        QStringList paths;
        for (const Entry &e : entries) {
            if (e.block == block) {
                paths << e.path;
            }
        }
        return paths;
    }

    int blockCount() const { return packedSizes.size(); }
};
