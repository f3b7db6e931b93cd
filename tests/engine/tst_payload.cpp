#include "sevenziplisting.h"

#include <QtTest>

// The payload the build embeds, and the packer that makes it.
class tst_Payload : public QObject
{
    Q_OBJECT

private slots:
    void embeddedUncompressed_data();
    void embeddedUncompressed();
    void manifestMatchesProduct();
    void packerRefuses_data();
    void packerRefuses();
    void packerCapsSolidBlocks();
};

void tst_Payload::embeddedUncompressed_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("archive") << ":/res/resource/mirvon_resource.7z";
    QTest::newRow("manifest") << ":/res/json/fileMd5.json";
}

void tst_Payload::embeddedUncompressed()
{
    QFETCH(QString, path);
    // Read straight from the executable's image, never inflated.
    QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    QVERIFY(resource.size() > 0);
}

void tst_Payload::manifestMatchesProduct()
{
    QFile file(":/res/json/fileMd5.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();

    QJsonObject expected;
    const QDir root(PRODUCT_DIR);
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString key = root.relativeFilePath(f.fileName()).replace('/', '\\');
        expected.insert(key, QString::fromLatin1(
                                 QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5)
                                     .toHex()));
    }
    QVERIFY(expected.contains("tolva.exe"));
    QVERIFY(expected.contains("resources\\tolvaSdk\\tolvaSdk.exe"));
    QCOMPARE(manifest, expected);
}

void tst_Payload::packerRefuses_data()
{
    QTest::addColumn<QStringList>("files");     // created in the product folder
    QTest::addColumn<QString>("brokenLink");    // a link to nowhere, if not empty
    QTest::addColumn<QString>("message");

    QTest::newRow("no tolva.exe") << QStringList{"Uninstall.exe"} << QString()
                                  << "has no tolva.exe at its root";
    QTest::newRow("no Uninstall.exe") << QStringList{"tolva.exe"} << QString()
                                      << "has no Uninstall.exe at its root";
    QTest::newRow("unreadable file")
        << QStringList{"tolva.exe", "Uninstall.exe"} << "locales/gone.pak"
        << "cannot read locales/gone.pak: not a regular file";
}

void tst_Payload::packerRefuses()
{
    QFETCH(QStringList, files);
    QFETCH(QString, brokenLink);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QDir product(dir.filePath("product"));
    QVERIFY(QDir().mkpath(product.filePath("locales")));
    for (const QString &name : files) {
        QFile f(product.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    if (!brokenLink.isEmpty()) {
        // Root reads every file whatever its mode; a dangling link is unreadable to all.
        QVERIFY(QFile::link(dir.filePath("nowhere"), product.filePath(brokenLink)));
    }
    QProcess packer;
    packer.start(PACKER_PATH, {product.path(), dir.filePath("out.7z"), dir.filePath("out.json")});
    QVERIFY(packer.waitForFinished(60000));
    QCOMPARE(packer.exitCode(), 1);
    const QString stderrText = QString::fromUtf8(packer.readAllStandardError());
    QVERIFY2(stderrText.startsWith("mirvonpack: ") && stderrText.contains(message),
             qPrintable(stderrText));
    QVERIFY(!QFile::exists(dir.filePath("out.7z")));
    QVERIFY(!QFile::exists(dir.filePath("out.json")));
}

void tst_Payload::packerCapsSolidBlocks()
{
    const qint64 kMiB = 1 << 20;
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QDir product(dir.filePath("product"));
    QVERIFY(QDir().mkpath(product.path()));
    // Zeros pack in seconds; the blocks are cut by unpacked size alone.
    QMap<QString, qint64> sizes{{"tolva.exe", 1}, {"Uninstall.exe", 1}, {"huge.bin", 70 * kMiB}};
    for (int i = 0; i < 5; ++i) {
        sizes.insert(QString("data/z%1.bin").arg(i), 20 * kMiB);
    }
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        QFile f(product.filePath(it.key()));
        QVERIFY(QDir().mkpath(QFileInfo(f).path()));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(it.value()));
    }
    QProcess packer;
    packer.start(PACKER_PATH, {product.path(), dir.filePath("out.7z"), dir.filePath("out.json")});
    QVERIFY(packer.waitForFinished(300000));
    QCOMPARE(packer.exitCode(), 0);

    SevenZipListing listing;
    QVERIFY(listing.load(dir.filePath("out.7z")));
    QMap<int, qint64> blockBytes;
    QMap<int, int> blockFiles;
    int hugeBlock = -1;
    QSet<int> dataBlocks;
    for (const auto &e : listing.entries) {
        blockBytes[e.block] += e.size;
        ++blockFiles[e.block];
        hugeBlock = e.path == "huge.bin" ? e.block : hugeBlock;
        if (e.path.startsWith("data/")) {
            dataBlocks.insert(e.block);
        }
    }
    QVERIFY(hugeBlock >= 0);
    QCOMPARE(blockFiles.value(hugeBlock), 1);
    for (int block = 0; block < listing.blockCount(); ++block) {
        QVERIFY2(block == hugeBlock || blockBytes.value(block) <= 64 * kMiB,
                 qPrintable(QString::number(block)));
    }
    QVERIFY(dataBlocks.size() > 1);
}

QTEST_GUILESS_MAIN(tst_Payload)
#include "tst_payload.moc"
