/*
 * Checks the packed product from two sides. The first tests read the archive and manifest held in
 * this executable as Qt resources; the others run the packer on product folders built in a
 * temporary directory. A refusal has to give exit code 1, a message on stderr and neither output
 * file. An accepted product is judged by the manifest, by unpacking the archive with the
 * installer's own reader, or by a listing that tells which block each file lies in. Each packing
 * test makes its own folders, so none depends on another's result.
 */
#include "payloadfixture.h"
#include "scopedstate.h"
#include "sevenziparchive.h"
#include "sevenziplisting.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The payload the build embeds, and the packer that makes it.
class tst_Payload : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs a slot once for each row added by the slot of the same name with _data at its
    // end, so the two must be renamed together.
    void embeddedUncompressed_data();
    void embeddedUncompressed();
    void manifestMatchesProduct();
    void packerRefuses_data();
    void packerRefuses();
    void packerRefusesNonUtf8Name();
    void packerAccepts();
    void packerCapsSolidBlocks();
    void packerPacksInPieces();
    void packerKeepsUnchangedApart();
    void packerRefusesPrevious_data();
    void packerRefusesPrevious();
};

namespace {

// The unpacked offsets at which an LZMA2 stream resets its dictionary, read from its chunk
// headers, and its unpacked size; false when `stream` is not one whole LZMA2 stream.
bool lzma2Resets(const QByteArray &stream, QList<qint64> *resets, qint64 *unpacked)
{
    // Reads 0 past the end, so a header cut short needs no check of its own: each size below is at
    // least 1 after its addition, pos moves past the end, and the loop leaves with false.
    const auto at = [&](int i) { return i < stream.size() ? int(quint8(stream.at(i))) : 0; };
    *unpacked = 0;
    int pos = 0;
    while (pos < stream.size()) {
        const int control = at(pos);
        if (control == 0x00) { // the end
            return pos + 1 == stream.size();
        }
        if (control == 0x01 || control == 0x02) { // stored; 0x01 resets the dictionary
            if (control == 0x01) {
                *resets << *unpacked;
            }
            // The field is big-endian and holds the size less one: 00 09 means 10 bytes, and the
            // next header is 13 bytes on.
            const int size = (at(pos + 1) << 8 | at(pos + 2)) + 1;
            *unpacked += size;
            pos += 3 + size;
        } else if (control >= 0x80) { // LZMA; from 0xE0 on with a dictionary reset
            if (control >= 0xE0) {
                *resets << *unpacked;
            }
            *unpacked += ((control & 0x1F) << 16 | at(pos + 1) << 8 | at(pos + 2)) + 1;
            // The unpacked size above takes its top five bits from the control byte, so E1 00 00
            // means 65,537 bytes. The header is 5 bytes long, or 6 from 0xC0 on, where a
            // properties byte follows the two sizes.
            pos += (control >= 0xC0 ? 6 : 5) + (at(pos + 3) << 8 | at(pos + 4)) + 1;
        } else {
            return false;
        }
    }
    return false;
}

// Decodes the archive with the installer's reader and compares it with the product folder:
// every file with its bytes and every folder, nothing else. Empty, or what differs.
QString differenceFromProduct(const QByteArray &archiveBytes, const QString &productDir)
{
    QBuffer device;
    device.setData(archiveBytes);
    SevenZipArchive archive;
    if (!archive.open(&device)) {
        return "cannot open the archive: " + archive.errorString();
    }
    // Folders get a trailing slash in both lists, so a file packed in place of a folder of the
    // same name shows as a difference.
    QStringList unpacked;
    for (quint32 i = 0; i < archive.entryCount(); ++i) {
        SevenZipEntry entry;
        const char *data = nullptr;
        QByteArray md5;
        if (!archive.entry(i, &entry) || !archive.extract(i, &data, &md5)) {
            return "cannot unpack entry " + QString::number(i) + ": " + archive.errorString();
        }
        unpacked << entry.name + (entry.isDirectory ? "/" : "");
        // Opened only for files. An entry the product does not have fails to open and is reported
        // as differing, so the lists are compared only once each packed file matches.
        QFile file(QDir(productDir).filePath(entry.name));
        if (!entry.isDirectory
            && (!file.open(QIODevice::ReadOnly)
                || file.readAll() != QByteArray(data, int(entry.size)))) {
            return entry.name + " differs from the product's";
        }
    }
    QStringList product;
    const QDir root(productDir);
    QDirIterator it(productDir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        product << root.relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? "/" : "");
    }
    // The archive and the file system each have an order of their own. Duplicates stay in the
    // lists, so an entry packed twice is a difference too.
    unpacked.sort();
    product.sort();
    return unpacked == product
        ? QString()
        : "the archive holds " + unpacked.join(", ") + "; the product " + product.join(", ");
}

} // namespace

void tst_Payload::embeddedUncompressed_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("archive") << ":/res/resource/mirvon_resource.7z";
    QTest::newRow("manifest") << ":/res/json/fileMd5.json";
}

// QResource shows how the data is stored. QFile would not do here, since it inflates a compressed
// resource without telling.
void tst_Payload::embeddedUncompressed()
{
    QFETCH(QString, path);
    // Read straight from the executable's image, never inflated.
    QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    QVERIFY(resource.size() > 0);
}

// Computes the manifest anew from the product folder and compares the two as JSON objects: a
// missing, extra or altered member fails, while order and spacing do not matter.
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
        expected.insert(
            key,
            QString::fromLatin1(
                QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex()));
    }
    // If the folder were empty, two empty objects would compare equal. A name at the root and one
    // two folders down show that the walk covered the tree.
    QVERIFY(expected.contains("tolva.exe"));
    QVERIFY(expected.contains("resources\\tolvaSdk\\tolvaSdk.exe"));
    QCOMPARE(manifest, expected);
}

// The first two rows leave out a required file. The others have both and add one thing to refuse,
// so the refusal has a single cause.
void tst_Payload::packerRefuses_data()
{
    QTest::addColumn<QStringList>("files"); // created in the product folder
    QTest::addColumn<QString>("link"); // a link made there, if not empty
    QTest::addColumn<QString>("linkTo"); // "nowhere", "folder", "file" or "fifo"
    QTest::addColumn<QString>("message");

    const QStringList required { "tolva.exe", "Uninstall.exe" };
    QTest::newRow("no tolva.exe") << QStringList { "Uninstall.exe" } << QString() << QString()
                                  << "has no tolva.exe at its root";
    QTest::newRow("no Uninstall.exe") << QStringList { "tolva.exe" } << QString() << QString()
                                      << "has no Uninstall.exe at its root";
    // Code that follows links would see nothing, a folder or a file in these three rows, yet all
    // get the same message, under the link's own name.
    QTest::newRow("link to nowhere")
        << required << "locales/gone.pak"
        << "nowhere"
        << "cannot pack locales/gone.pak: a symbolic link; the installer writes no links";
    QTest::newRow("link to a folder")
        << required << "resources"
        << "folder"
        << "cannot pack resources: a symbolic link; the installer writes no links";
    QTest::newRow("link to a file")
        << required << "locales/en-US.pak"
        << "file"
        << "cannot pack locales/en-US.pak: a symbolic link; the installer writes no links";
    // Opening a pipe for reading blocks until a writer comes, so a packer that tried it would run
    // into the time limit in packerRefuses().
    QTest::newRow("a pipe") << required << "locales/pipe"
                            << "fifo"
                            << "cannot pack locales/pipe: not a regular file";

    const QString forbids = "a character Windows forbids in names";
    // Device names count in either case, with one extension or several, and with a space before
    // the dot, as Com1.log, AUX.tar.gz and prn .txt show. The installer's own names are matched
    // regardless of case too, and also below the root.
    const QList<QPair<QString, QString>> names {
        { "locales/a:b.pak", "its name has \":\", " + forbids },
        { "what?.txt", "its name has \"?\", " + forbids },
        { "x<y", "its name has \"<\", " + forbids },
        { "x>y", "its name has \">\", " + forbids },
        { "say\"hi\"", "its name has \"\"\", " + forbids },
        { "pipe|name", "its name has \"|\", " + forbids },
        { "star*", "its name has \"*\", " + forbids },
        { "back\\slash", "its name has \"\\\", " + forbids },
        { "tab\tname", "its name has U+0009, " + forbids },
        { "CON", "its name is a device name reserved on Windows" },
        { "locales/nul.txt", "its name is a device name reserved on Windows" },
        { "Com1.log", "its name is a device name reserved on Windows" },
        { "lpt9", "its name is a device name reserved on Windows" },
        { "AUX.tar.gz", "its name is a device name reserved on Windows" },
        { "prn .txt", "its name is a device name reserved on Windows" },
        { "readme.", "its name ends with a dot or a space, which Windows drops" },
        { "readme ", "its name ends with a dot or a space, which Windows drops" },
        { ".mirvon-3.part", "its name is of the form of the installer's part files" },
        { "locales/.MIRVON-12.PART", "its name is of the form of the installer's part files" },
        { ".Mirvon-Install.lock",
          "its name is one the installer keeps for its lock and journal files" },
        { "data/.mirvon-7.old", "its name is of the form of the installer's backup files" },
        { ".mirvon-journal", "its name is one the installer keeps for its lock and journal files" },
    };
    for (const auto &n : names) {
        QTest::newRow(qPrintable("name " + n.first))
            << required + QStringList { n.first } << QString() << QString()
            << "cannot pack " + n.first + ": " + n.second;
    }
    // A folder's name counts as much as a file's.
    QTest::newRow("reserved folder")
        << required + QStringList { "locales/CON/x.pak" } << QString() << QString()
        << "cannot pack locales/CON: its name is a device name reserved on Windows";
    // Only the end of the message is given, so the row holds whichever of the two names the packer
    // reports.
    QTest::newRow("names differing in case")
        << required + QStringList { "locales/Readme.txt", "locales/README.txt" } << QString()
        << QString() << "only in case, and Windows keeps one of the two";
}

void tst_Payload::packerRefuses()
{
    QFETCH(QStringList, files);
    QFETCH(QString, link);
    QFETCH(QString, linkTo);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QDir product(dir.filePath("product"));
    QVERIFY(QDir().mkpath(product.filePath("locales")));
    for (const QString &name : files) {
        // A name may bring folders of its own, as locales/CON/x.pak does. The files stay empty,
        // since only names and kinds matter here.
        QVERIFY(QDir().mkpath(QFileInfo(product.filePath(name)).path()));
        QFile f(product.filePath(name));
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(name));
    }
    QVERIFY(QDir().mkpath(dir.filePath("elsewhere")));
    QFile outside(dir.filePath("elsewhere/x.pak"));
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.close();
    if (linkTo == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(product.filePath(link)).constData(), 0644) == 0);
    } else if (!link.isEmpty()) {
        // The folder called nowhere is never made, so that link dangles; the other targets lie
        // outside the product.
        const QString target = linkTo == "folder" ? dir.filePath("elsewhere")
            : linkTo == "file"                    ? dir.filePath("elsewhere/x.pak")
                                                  : dir.filePath("nowhere");
        QVERIFY(QFile::link(target, product.filePath(link)));
    }
    QProcess packer;
    packer.start(PACKER_PATH, { product.path(), dir.filePath("out.7z"), dir.filePath("out.json") });
    QVERIFY(packer.waitForFinished(60000));
    QCOMPARE(packer.exitCode(), 1);
    const QString stderrText = QString::fromUtf8(packer.readAllStandardError());
    QVERIFY2(stderrText.startsWith("mirvonpack: ") && stderrText.contains(message),
             qPrintable(stderrText));
    QVERIFY(!QFile::exists(dir.filePath("out.7z")));
    QVERIFY(!QFile::exists(dir.filePath("out.json")));
}

// Linux names are bytes: one that is not UTF-8 could be neither archived nor found in the
// manifest under its own name. The message shows the bytes it cannot show as text.
void tst_Payload::packerRefusesNonUtf8Name()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QDir product(dir.filePath("product"));
    QVERIFY(QDir().mkpath(product.filePath("locales")));
    for (const char *name : { "tolva.exe", "Uninstall.exe", "locales/en-US.pak" }) {
        QFile f(product.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Latin-1 "é", then a lone continuation byte and an overlong "/".
    const QByteArray raw
        = QFile::encodeName(product.filePath("locales")) + "/caf\xe9-\x80\xc0\xaf-\xe6\x97\xa5.pak";
    // QFile takes its name as a QString, which cannot carry these bytes through unchanged, so the
    // file is made with the system call.
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);

    QProcess packer;
    packer.start(PACKER_PATH, { product.path(), dir.filePath("out.7z"), dir.filePath("out.json") });
    QVERIFY(packer.waitForFinished(60000));
    QCOMPARE(packer.exitCode(), 1);
    const QString stderrText = QString::fromUtf8(packer.readAllStandardError());
    // Only bytes that do not decode are escaped: E9, 80, C0 and AF appear as hex, while E6 97 A5
    // is valid UTF-8 and stays 日.
    QVERIFY2(stderrText.contains(
                 QStringLiteral("cannot pack locales/caf\\xE9-\\x80\\xC0\\xAF-日.pak: its "
                                "name is not valid UTF-8")),
             qPrintable(stderrText));
    QVERIFY(!QFile::exists(dir.filePath("out.7z")));
    QVERIFY(!QFile::exists(dir.filePath("out.json")));
}

// Most names sit just beyond a rule that packerRefuses() tests: CONSOLE is not CON, COM10 has a
// digit too many, .mirvon-3.part.bak goes on after .part, and mirvon-3.part has no leading dot.
// The long name is 251 letters plus .pak, which makes the 255 bytes.
void tst_Payload::packerAccepts()
{
    // Names Windows takes that look like refused ones, and the longest name a Linux
    // folder holds (255 bytes).
    const QStringList names { "CONSOLE.txt",
                              "con2",
                              "COM10",
                              "a.b.c",
                              ".hidden",
                              "locales/.mirvon-3.part.bak",
                              "mirvon-3.part",
                              QString(251, 'n') + ".pak",
                              QString::fromUtf8("安装/说明.txt") };
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QDir product(dir.filePath("product"));
    for (const QString &name : QStringList { "tolva.exe", "Uninstall.exe" } + names) {
        QVERIFY(QDir().mkpath(QFileInfo(product.filePath(name)).path()));
        QFile f(product.filePath(name));
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(name));
        f.write(name.toUtf8());
    }
    QProcess packer;
    packer.start(PACKER_PATH, { product.path(), dir.filePath("out.7z"), dir.filePath("out.json") });
    QVERIFY(packer.waitForFinished(60000));
    QVERIFY2(packer.exitCode() == 0, packer.readAllStandardError().constData());
    QFile manifestFile(dir.filePath("out.json"));
    QVERIFY(manifestFile.open(QIODevice::ReadOnly));
    const QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    for (const QString &name : names) {
        QVERIFY2(manifest.contains(QString(name).replace('/', '\\')), qPrintable(name));
    }
}

// A block holds at most 64 MiB of unpacked data, unless a single file is larger. The sizes try
// both: huge.bin, at 70 MiB, is over the cap alone and must be the only file in its block, while
// of the five 20 MiB files three fit together (60 MiB) and a fourth does not (80 MiB).
void tst_Payload::packerCapsSolidBlocks()
{
    const qint64 kMiB = 1 << 20;
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QDir product(dir.filePath("product"));
    QVERIFY(QDir().mkpath(product.path()));
    // Zeros pack in seconds; the blocks are cut by unpacked size alone.
    QMap<QString, qint64> sizes { { "tolva.exe", 1 },
                                  { "Uninstall.exe", 1 },
                                  { "huge.bin", 70 * kMiB } };
    for (int i = 0; i < 5; ++i) {
        sizes.insert(QString("data/z%1.bin").arg(i), 20 * kMiB);
    }
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        QFile f(product.filePath(it.key()));
        QVERIFY(QDir().mkpath(QFileInfo(f).path()));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(it.value()));
    }
    QProcess packer;
    packer.start(PACKER_PATH, { product.path(), dir.filePath("out.7z"), dir.filePath("out.json") });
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
    // The five files come to 100 MiB, so they need two blocks or more. This also fails if the
    // listing names none of them.
    QVERIFY(dataBlocks.size() > 1);
}

// A large file is packed in independent LZMA2 pieces, which the installer can decode on
// several cores: its block's stream resets the dictionary at every piece, x86 code still
// gets 7zz's BCJ2 filter, and every file reads back as it was.
void tst_Payload::packerPacksInPieces()
{
    const qint64 kPiece = 1 << 20;
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString product = dir.filePath("product");
    // Numbers as text: LZMA chunks, where zeros or random bytes would be trivial or stored.
    QByteArray text;
    // The same text on every run: x starts at 1 and wraps at 32 bits, which is well defined for
    // unsigned types. The last number may overshoot, hence the cut to exactly 3 MiB below.
    for (quint32 x = 1; text.size() < 3 * kPiece; x = x * 1103515245u + 12345u) {
        text += QByteArray::number(x >> 20) + ' ';
    }
    // The head of this test program: an x86-64 ELF header and code.
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    // The files are three pieces, half a piece and, at 100,000 bytes, more than the block size set
    // below.
    QVERIFY(PayloadFixture::makeProduct(product,
                                        { { "data/text.bin", text.left(3 * kPiece) },
                                          { "bin/code.so", self.read(kPiece / 2) },
                                          { "a/first.txt", text.right(100000) } }));

    // With pieces of 1 MiB a 3 MiB file is enough to get three. Both settings must be in place
    // before fixture.pack() runs.
    ScopedEnv pieces("MIRVON_PIECE_BYTES", QByteArray::number(kPiece));
    // Small blocks, so that a/first.txt, first by name, is a block of its own.
    ScopedEnv blocks("MIRVON_SOLID_BLOCK_BYTES", "65536");
    PayloadFixture fixture(dir.path());
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(fixture.pack(product, &archive, &manifest), qPrintable(fixture.errorString()));
    // Also proves that all the files are in the archive. The loop below relies on that, since it
    // checks code.so only if it meets it.
    const QString difference = differenceFromProduct(archive, product);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));

    SevenZipListing listing;
    QVERIFY(listing.load(fixture.archivePath()));
    int textBlock = -1;
    for (const auto &e : listing.entries) {
        textBlock = e.path == "data/text.bin" ? e.block : textBlock;
        // BCJ2 splits x86 code into a main stream, packed with LZMA2, two streams of call and jump
        // targets, packed with LZMA, and a small one left as it is. The space and colon in the
        // counted text keep LZMA2 from being counted as LZMA.
        if (e.path == "bin/code.so") {
            QVERIFY2(e.method.startsWith("BCJ2 LZMA2:") && e.method.count(" LZMA:") == 2,
                     qPrintable(e.method));
        }
    }
    // A file of several pieces is packed first: the decoders start on the longest work.
    QCOMPARE(textBlock, 0);
    qint64 blockBytes = 0;
    for (const auto &e : listing.entries) {
        blockBytes += e.block == textBlock ? e.size : 0;
    }
    QList<qint64> resets;
    qint64 unpacked = 0;
    // A true result also confirms the offset and size taken from the listing, since the last byte
    // cut out has to be the end marker.
    QVERIFY(lzma2Resets(
        archive.mid(listing.blockOffset(textBlock), listing.packedSizes.value(textBlock)), &resets,
        &unpacked));
    QCOMPARE(unpacked, blockBytes);
    QList<qint64> expected;
    // For 3 MiB this gives 0, 1048576 and 2097152; one reset more, fewer or elsewhere fails.
    for (qint64 offset = 0; offset < blockBytes; offset += kPiece) {
        expected << offset;
    }
    QCOMPARE(resets, expected);
}

// With --previous, what an upgrade over that release leaves as it is never shares a block
// with what it writes. The names are ones a list file could take for something else: a
// leading space, switches, wildcard brackets, a name at the root that is also one deeper.
void tst_Payload::packerKeepsUnchangedApart()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString previous = dir.filePath("previous");
    const QString product = dir.filePath("product");
    // These have the same path and bytes in both releases. If brackets were read as a pattern,
    // x[ab].txt would also match xa.txt, which is written; readme.txt likewise has a namesake in
    // docs that changes.
    const QList<QPair<QString, QByteArray>> same {
        { " lead.txt", "kept 1" },
        { "-r.txt", "kept 2" },
        { "@list.txt", "kept 3" },
        { "x[ab].txt", "kept 4" },
        { "readme.txt", "kept 5" },
        { "with space/a b.txt", "kept 6" },
        { QString::fromUtf8("安装/说明.txt"), "kept 7" },
        { "empty.txt", "" },
    };
    QList<QPair<QString, QByteArray>> before = same;
    // Both old 1 and new 1 are 5 bytes, so sizes alone would make docs/readme.txt look unchanged.
    // The bytes of moved.txt stay, but its path does not, and gone.txt has no successor.
    before << qMakePair(QString("docs/readme.txt"), QByteArray("old 1"))
           << qMakePair(QString("-r.dat"), QByteArray("short"))
           << qMakePair(QString("moved.txt"), QByteArray("moved"))
           << qMakePair(QString("gone.txt"), QByteArray("gone"));
    QVERIFY(PayloadFixture::makeProduct(previous, before));
    // Changed with its size kept, changed in size, moved, new: all of them written anew.
    const QList<QPair<QString, QByteArray>> written {
        { "docs/readme.txt", "new 1" },
        { "-r.dat", "longer than it was" },
        { "lib/moved.txt", "moved" },
        { "xa.txt", "new 2" },
    };
    QVERIFY(PayloadFixture::makeProduct(product, same + written));
    QVERIFY(QDir().mkpath(product + "/empty folder"));

    PayloadFixture fixture(dir.path());
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(fixture.pack(product, &archive, &manifest, { "--previous", previous }),
             qPrintable(fixture.errorString()));
    const QString difference = differenceFromProduct(archive, product);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QStringList manifestNames = QJsonDocument::fromJson(manifest).object().keys();
    QStringList files;
    for (const auto &f : same + written) {
        files << QString(f.first).replace('/', '\\');
    }
    files << "tolva.exe"
          << "Uninstall.exe";
    manifestNames.sort();
    files.sort();
    QCOMPARE(manifestNames, files);

    // Both releases get these two from makeProduct() with the same content, so they count as kept.
    QStringList kept { "tolva.exe", "Uninstall.exe" };
    for (const auto &f : same) {
        kept << f.first;
    }
    SevenZipListing listing;
    QVERIFY(listing.load(fixture.archivePath()));
    QMap<int, QSet<bool>> kinds; // by block: whether its files are kept
    for (const auto &e : listing.entries) {
        if (e.block >= 0) {
            // Adds true for a kept file and false for a written one, so a block that mixes them
            // ends with a set of two.
            kinds[e.block].insert(kept.contains(e.path));
        }
    }
    // Files of both kinds exist, so at least two blocks must. With an empty map the loop below
    // would pass without checking anything.
    QVERIFY(kinds.size() >= 2);
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it) {
        QVERIFY2(it.value().size() == 1, qPrintable(listing.pathsInBlock(it.key()).join(", ")));
    }
}

void tst_Payload::packerRefusesPrevious_data()
{
    QTest::addColumn<QString>("previous"); // below the test's folder
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << "nowhere"
                             << "does not exist";
    QTest::newRow("a file") << "product/tolva.exe"
                            << "is not a folder";
    QTest::newRow("unreadable") << "locked"
                                << "cannot be read";
}

void tst_Payload::packerRefusesPrevious()
{
    QFETCH(QString, previous);
    QFETCH(QString, message);
    if (previous == "locked" && ::geteuid() == 0) {
        QSKIP("root reads any folder");
    }
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // The product is complete, so only the previous release can be at fault. It also supplies the
    // tolva.exe that one row names.
    QVERIFY(PayloadFixture::makeProduct(dir.filePath("product"), {}));
    QVERIFY(QDir().mkpath(dir.filePath("locked")));
    // Leaves the owner only the write bit: the folder exists, but its entries cannot be listed.
    QVERIFY(QFile::setPermissions(dir.filePath("locked"), QFileDevice::WriteOwner));

    QProcess packer;
    packer.start(PACKER_PATH,
                 { "--previous", dir.filePath(previous), dir.filePath("product"),
                   dir.filePath("out.7z"), dir.filePath("out.json") });
    QVERIFY(packer.waitForFinished(60000));
    QCOMPARE(packer.exitCode(), 1);
    const QString stderrText = QString::fromUtf8(packer.readAllStandardError());
    QVERIFY2(stderrText.contains("mirvonpack: the previous release " + dir.filePath(previous) + " "
                                 + message),
             qPrintable(stderrText));
    QVERIFY(!QFile::exists(dir.filePath("out.7z")));
    QVERIFY(!QFile::exists(dir.filePath("out.json")));
}

// Needs no display, yet creates the application object that packerPacksInPieces() relies on to
// find this program's path.
QTEST_GUILESS_MAIN(tst_Payload)
#include "tst_payload.moc"
