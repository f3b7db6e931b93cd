#include "channeltag.h"

#include <QtTest>

#include <cstring>

using channeltag::Outcome;
Q_DECLARE_METATYPE(channeltag::Outcome)

namespace {

const int kPeOffset = 0x80;
const int kTableOffset = 0x200;

void putLe32(QByteArray *data, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i) {
        (*data)[at + i] = char(value >> (8 * i));
    }
}

int optionalHeader()
{
    return kPeOffset + 4 + 20;
}

int certificateEntry(bool pe32)
{
    return optionalHeader() + (pe32 ? 96 : 112) + 4 * 8;
}

// A signature as osslsigncode writes it with -addUnauthenticatedBlob, reduced to what the
// reader looks at: the WIN_CERTIFICATE header, some DER before the blob attribute, the
// attribute's head and its 1024-byte blob with `tag` after the blob's opening text.
QByteArray signature(const QByteArray &tag)
{
    QByteArray pkcs7
        = QByteArray("\x30\x82\x09\xd8\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 15)
        + QByteArray(300, '\x5a');
    pkcs7 += QByteArray("\x06\x0b\x2b\x06\x01\x04\x01\x82\xcf\x29\x01\x02\x01"
                        "\x31\x82\x04\x04\x0c\x82\x04\x00",
                        21);
    QByteArray blob = "---BEGIN_BLOB---" + tag;
    blob += QByteArray(1024 - 15 - blob.size(), '\0');
    blob += QByteArray("---END_BLOB---\0", 15);
    pkcs7 += blob;
    QByteArray table(8, '\0');
    putLe32(&table, 0, quint32(8 + pkcs7.size()));
    table[4] = '\x00';
    table[5] = '\x02'; // revision 2.0
    table[6] = '\x02'; // PKCS#7 signed data
    table += pkcs7;
    table += QByteArray((8 - table.size() % 8) % 8, '\0');
    return table;
}

// A PE32+ (or PE32) file whose certificate table is `table`, placed after the headers.
QByteArray signedPe(const QByteArray &table, bool pe32 = false)
{
    QByteArray file(kTableOffset, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    putLe32(&file, 0x3C, kPeOffset);
    file.replace(kPeOffset, 4, QByteArray("PE\0\0", 4));
    file[kPeOffset + 4 + 16] = char(pe32 ? 0xE0 : 0xF0); // size of the optional header
    file[optionalHeader()] = 0x0b;
    file[optionalHeader() + 1] = char(pe32 ? 0x01 : 0x02);
    putLe32(&file, optionalHeader() + (pe32 ? 92 : 108), 16); // data directories
    if (!table.isEmpty()) {
        putLe32(&file, certificateEntry(pe32), kTableOffset);
        putLe32(&file, certificateEntry(pe32) + 4, quint32(table.size()));
    }
    return file + table;
}

QByteArray tag(const QByteArray &code)
{
    const std::string encoded = channeltag::encodeTag(code.toStdString());
    return QByteArray(encoded.data(), int(encoded.size()));
}

QByteArray withTableSize(QByteArray file, quint32 size)
{
    putLe32(&file, certificateEntry(false) + 4, size);
    return file;
}

// The file with its signature ending `bytes` early, its lengths made to agree.
QByteArray cutShort(const QByteArray &file, int bytes)
{
    QByteArray cut = withTableSize(file.left(file.size() - bytes),
                                   quint32(file.size() - bytes - kTableOffset));
    putLe32(&cut, kTableOffset, quint32(cut.size() - kTableOffset));
    return cut;
}

QByteArray tagBytes(const QByteArray &code, char length)
{
    QByteArray t = tag(code);
    t[16] = length;
    return t;
}

} // namespace

class tst_ChannelTag : public QObject {
    Q_OBJECT

private slots:
    void readTag_data();
    void readTag();
    void tagWrittenWhereItIsRead();
};

void tst_ChannelTag::readTag_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QByteArray>("code");

    const QByteArray good = signedPe(signature(tag("baidu_sem")));
    QTest::newRow("tagged") << good << Outcome::Tagged << QByteArray("baidu_sem");
    QTest::newRow("tagged PE32") << signedPe(signature(tag("a.b-c_9")), true) << Outcome::Tagged
                                 << QByteArray("a.b-c_9");
    QTest::newRow("23 bytes") << signedPe(signature(tag(QByteArray(23, 'z')))) << Outcome::Tagged
                              << QByteArray(23, 'z');
    QTest::newRow("area reserved, no tag")
        << signedPe(signature(QByteArray())) << Outcome::Untagged << QByteArray();

    QTest::newRow("unsigned") << signedPe(QByteArray()) << Outcome::Unsigned << QByteArray();
    QTest::newRow("ELF") << QByteArray("\x7f"
                                       "ELF")
            + QByteArray(4000, '\0')
                         << Outcome::NotPe << QByteArray();
    QTest::newRow("shorter than a DOS header")
        << QByteArray("MZ") << Outcome::NotPe << QByteArray();
    QByteArray farHeader = good;
    putLe32(&farHeader, 0x3C, 0xFFFFFFF0);
    QTest::newRow("PE header past the headers read") << farHeader << Outcome::NotPe << QByteArray();

    // Bad tags: the buffer's channel is used.
    QByteArray wrongMagic = tag("baidu_sem");
    wrongMagic[0] = 'X';
    QTest::newRow("wrong magic") << signedPe(signature(wrongMagic)) << Outcome::WrongMagic
                                 << QByteArray();
    QTest::newRow("too long") << signedPe(signature(tagBytes(QByteArray(23, 'z') + "z", 24)))
                              << Outcome::BadLength << QByteArray();
    QTest::newRow("empty code") << signedPe(signature(tagBytes("", 0))) << Outcome::BadLength
                                << QByteArray();
    QTest::newRow("byte outside the set")
        << signedPe(signature(tag("ab/cd"))) << Outcome::ByteOutsideSet << QByteArray();
    QTest::newRow("non-ASCII byte")
        << signedPe(signature(tag("ab\xe6\xb8\xa0"))) << Outcome::ByteOutsideSet << QByteArray();
    QTest::newRow("bytes after the code")
        << signedPe(signature(tagBytes("abcdef", 3))) << Outcome::BytesAfterCode << QByteArray();
    QTest::newRow("tag area cut short")
        << cutShort(good, 100) << Outcome::AreaCutShort << QByteArray();
    QTest::newRow("certificate table past the end of the file")
        << good.left(good.size() - 8) << Outcome::TablePastEnd << QByteArray();
    QByteArray wrapping = good;
    putLe32(&wrapping, certificateEntry(false), 0xFFFFFFF0);
    QTest::newRow("table offset near 4 GiB") << wrapping << Outcome::TablePastEnd << QByteArray();
    QTest::newRow("table larger than a signature")
        << withTableSize(good + QByteArray(2 * 1024 * 1024, '\0'), 2 * 1024 * 1024)
        << Outcome::TableTooLarge << QByteArray();
    QByteArray notPkcs7 = good;
    notPkcs7[kTableOffset + 6] = '\x01';
    QTest::newRow("X.509 entry") << notPkcs7 << Outcome::NotAuthenticode << QByteArray();
    QByteArray longEntry = good;
    putLe32(&longEntry, kTableOffset, quint32(good.size()));
    QTest::newRow("entry longer than the table")
        << longEntry << Outcome::NotAuthenticode << QByteArray();
    QByteArray noArea = good;
    noArea.replace("---BEGIN_BLOB---", "---BEGIN_BLOC---");
    QTest::newRow("signed without the area") << noArea << Outcome::NoTagArea << QByteArray();
}

// Every outcome comes from reads inside the file and within the reader's bounds.
void tst_ChannelTag::readTag()
{
    QFETCH(QByteArray, file);
    QFETCH(Outcome, outcome);
    QFETCH(QByteArray, code);

    int reads = 0;
    const channeltag::Result result = channeltag::readTag(
        [&](std::uint64_t offset, std::size_t size, unsigned char *out) {
            ++reads;
            if (offset > quint64(file.size()) || size > quint64(file.size()) - offset
                || size > channeltag::kMaxCertificateTable) {
                qWarning("read of %zu bytes at %llu", size,
                         static_cast<unsigned long long>(offset));
                return false;
            }
            std::memcpy(out, file.constData() + offset, size);
            return true;
        },
        quint64(file.size()));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(QByteArray::fromStdString(result.code), code);
    QVERIFY(reads <= 2);
}

// The writer's offset is where the reader finds the tag, and the checksum is the one the
// signing tool wrote for the same bytes.
void tst_ChannelTag::tagWrittenWhereItIsRead()
{
    QByteArray file = signedPe(signature(QByteArray()));
    const auto readAt = [&file](std::uint64_t offset, std::size_t size, unsigned char *out) {
        std::memcpy(out, file.constData() + offset, size);
        return true;
    };
    const channeltag::Result blank = channeltag::readTag(readAt, quint64(file.size()));
    QCOMPARE(blank.outcome, Outcome::Untagged);
    file.replace(int(blank.tagOffset), int(channeltag::kTagBytes), tag("partner_77"));
    const channeltag::Result tagged = channeltag::readTag(readAt, quint64(file.size()));
    QCOMPARE(tagged.outcome, Outcome::Tagged);
    QCOMPARE(tagged.code, std::string("partner_77"));
    QCOMPARE(tagged.checksumOffset, quint64(optionalHeader() + 64));

    // Words summed with end-around carry, the checksum field skipped, the length added.
    const QByteArray words("\xff\xff\x02\x00\xaa\xbb\xcc\xdd\x01", 9);
    QCOMPARE(channeltag::peChecksum(reinterpret_cast<const unsigned char *>(words.constData()),
                                    std::size_t(words.size()), 4),
             quint32(0x0002 + 0x0001 + 9));
}

QTEST_GUILESS_MAIN(tst_ChannelTag)
#include "tst_channeltag.moc"
