/*
 * Tests PlistValue, a typed property-list value. parse reads XML or binary property lists into
 * dictionaries, arrays and scalars. Its typed accessors return std::nullopt when the stored type
 * differs instead of converting. Equality compares types but ignores dictionary order, and toXml,
 * writeFile and readFile serialise it. Binary input comes either from libplist, converting the XML
 * form, or from hand-built byte strings that place NUL characters inside strings and keys; parse
 * must reject those with PlatformError.
 */
#include "platform/PlistValue.h"

#include "util/Errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>

using namespace wendar;
using namespace wendar::platform;

namespace {

// The body goes straight inside the plist element, and the parse cases show no DOCTYPE line is
// needed.
QByteArray xmlOf(const char* body) {
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">") + body + "</plist>";
}

// A binary property list of one dictionary {key: value}, both given as encoded string objects.
QByteArray binaryOf(const QByteArray& key, const QByteArray& value) {
    QByteArray out("bplist00");
    // Each object's offset is stored as a single byte, so the whole output must stay under 256
    // bytes for the table to be right.
    QList<int> offsets;
    offsets.append(int(out.size()));
    out.append("\xd1\x01\x02", 3);  // a dictionary of one pair: key object 1, value object 2
    offsets.append(int(out.size()));
    out.append(key);
    offsets.append(int(out.size()));
    out.append(value);
    const int tableAt = int(out.size());
    for (const int offset : offsets) out.append(char(offset));
    QByteArray trailer(32, '\0');
    trailer[6] = 1;   // offset width
    trailer[7] = 1;   // object reference width
    trailer[15] = 3;  // objects
    // Only the last byte of the table-offset field is set, which is enough while the output is
    // under 256 bytes.
    trailer[31] = char(tableAt);
    return out + trailer;
}

// The length shares the marker byte's low four bits, so this form holds only texts shorter than 15
// bytes, as with the short UTF-16 form below.
QByteArray ascii(const QByteArray& text) { return char(0x50 | text.size()) + text; }
// A UTF-16 string object; longer than 14 code units its length follows the marker as an integer object.
QByteArray utf16(const QString& text) {
    QByteArray out = text.size() < 15 ? QByteArray(1, char(0x60 | text.size()))
                                      : QByteArray("\x6f\x10", 2) + char(text.size());
    // Each code unit is written big-endian, high byte first.
    for (const QChar c : text) {
        out.append(char(c.unicode() >> 8));
        out.append(char(c.unicode() & 0xff));
    }
    return out;
}

}  // namespace

namespace wendar::platform {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must live in PlistValue's
// namespace. Failed comparisons then print readable XML.
void PrintTo(const PlistValue& value, std::ostream* os) { *os << value.toXml().toStdString(); }
}  // namespace wendar::platform

// Each accessor returns a value only for its own stored type. So the string "true", the integer 1
// and the real 1.5 answer nullopt to the other typed accessors.
TEST(PlistValue, ReadsEachTypeStrictly) {
    const PlistValue v = PlistValue::parse(xmlOf(
        "<dict><key>b</key><true/><key>s</key><string>true</string><key>i</key><integer>1</integer>"
        "<key>n</key><integer>-7</integer><key>r</key><real>1.5</real><key>d</key><data>AAEC</data>"
        "<key>t</key><date>2020-01-02T03:04:05Z</date><key>a</key><array><string>x</string><false/></array>"
        "<key>o</key><dict/></dict>"));
    const PlistValue::Dictionary d = *v.toDictionary();
    EXPECT_EQ(d.value("b").toBoolean(), true);
    // A string "true" and the integer 1 are not Booleans.
    EXPECT_EQ(d.value("s").toBoolean(), std::nullopt);
    EXPECT_EQ(d.value("s").toString(), QStringLiteral("true"));
    EXPECT_EQ(d.value("i").toBoolean(), std::nullopt);
    EXPECT_EQ(d.value("i").toInteger(), 1);
    EXPECT_EQ(d.value("i").toReal(), std::nullopt);
    EXPECT_EQ(d.value("n").toInteger(), -7);
    EXPECT_EQ(d.value("r").toReal(), 1.5);
    EXPECT_EQ(d.value("b").toString(), std::nullopt);
    EXPECT_EQ(d.value("d").toData(), QByteArray("\x00\x01\x02", 3));
    // The date reads back in UTC, so ISO output ends in Z rather than a local offset.
    EXPECT_EQ(d.value("t").toDate()->toString(Qt::ISODate), QStringLiteral("2020-01-02T03:04:05Z"));
    EXPECT_EQ(d.value("a"), PlistValue(PlistValue::Array{PlistValue("x"), PlistValue(false)}));
    EXPECT_EQ(d.value("o"), PlistValue(PlistValue::Dictionary{}));
    EXPECT_NE(PlistValue("true"), PlistValue(true));
    EXPECT_NE(PlistValue(1), PlistValue(1.0));
    EXPECT_NE(PlistValue(1), PlistValue(true));
}

TEST(PlistValue, RoundTripsThroughXmlAndBinary) {
    // -9000000000 does not fit in 32 bits, so it checks 64-bit integers. 1700000000000 ms is
    // exactly 1700000000 s, so the date survives XML's whole-second precision.
    const PlistValue original(PlistValue::Dictionary{
        {"Label", "quorlen.orv.wendar.permission-host"},
        {"ProgramArguments", PlistValue::Array{"/home/u/Applications/Orv Wendar.app/Contents/MacOS/OrvDeviceHost",
                                               "--service"}},
        {"MachServices", PlistValue::Dictionary{{"quorlen.orv.wendar.permission-host", true}}},
        {"Text", "<&>\"' 中文"},
        {"Count", qint64(-9000000000)},
        {"Ratio", 0.25},
        {"Blob", PlistValue::data(QByteArray("\x00\xff", 2))},
        // XML property lists keep whole seconds.
        {"When", PlistValue::date(QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC))},
    });
    const QByteArray xml = original.toXml();
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // The text escapes <, & and >, leaves both quote characters as they are, and writes the
    // non-ASCII text as UTF-8.
    EXPECT_TRUE(xml.contains("<string>&lt;&amp;&gt;\"' 中文</string>"));
    EXPECT_EQ(PlistValue::parse(xml), original);

    // Binary input too (libplist writes it here; the system reads whatever the platform wrote).
    plist_t node = nullptr;
    // libplist converts the XML into its own tree and then into binary. The binary buffer is
    // released with plist_to_bin_free only after it has been copied into a QByteArray.
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &node);
    ASSERT_NE(node, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    const QByteArray binary(bin, length);
    plist_to_bin_free(bin);
    plist_free(node);
    EXPECT_EQ(PlistValue::parse(binary), original);
}

// Dictionaries a and b differ only in key order; c changes one value's type from string to
// integer; d adds a key.
TEST(PlistValue, DictionariesCompareWithoutOrderButWithTypes) {
    const PlistValue a = PlistValue::parse(xmlOf("<dict><key>x</key><true/><key>y</key><string>1</string></dict>"));
    const PlistValue b = PlistValue::parse(xmlOf("<dict><key>y</key><string>1</string><key>x</key><true/></dict>"));
    const PlistValue c = PlistValue::parse(xmlOf("<dict><key>y</key><integer>1</integer><key>x</key><true/></dict>"));
    const PlistValue d = PlistValue::parse(xmlOf("<dict><key>x</key><true/><key>y</key><string>1</string><key>z</key><false/></dict>"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
}

// The reader hands these to the library only when they hold no NUL character: the library aborts the
// process on a NUL inside a string or a key. Each input with a NUL has a twin without one that must parse.
TEST(PlistValue, ANulCharacterInAStringOrKeyIsAnErrorNotACrash) {
    const QString nul(QChar(0));
    const struct {
        const char* name;
        QByteArray withNul;
        QByteArray without;
    } cases[] = {
        {"xml string", xmlOf("<dict><key>k</key><string>a@b</string></dict>").replace('@', QByteArray(1, '\0')),
         xmlOf("<dict><key>k</key><string>ab</string></dict>")},
        {"xml key", xmlOf("<dict><key>k@</key><string>ab</string></dict>").replace('@', QByteArray(1, '\0')),
         xmlOf("<dict><key>k</key><string>ab</string></dict>")},
        {"binary utf-16 string", binaryOf(ascii("k"), utf16("a" + nul + "b")), binaryOf(ascii("k"), utf16("ab"))},
        {"binary utf-16 key", binaryOf(utf16(nul), ascii("v")), binaryOf(utf16("k"), ascii("v"))},
        {"binary long utf-16 string", binaryOf(ascii("k"), utf16(QString(20, QLatin1Char('x')) + nul)),
         binaryOf(ascii("k"), utf16(QString(21, QLatin1Char('x'))))},
        {"binary ascii string", binaryOf(ascii("k"), ascii(QByteArray("a\0b", 3))), binaryOf(ascii("k"), ascii("a b"))},
        {"binary ascii key", binaryOf(ascii(QByteArray("\0", 1)), ascii("v")), binaryOf(ascii("k"), ascii("v"))},
    };
    // The twin without a NUL must parse. This proves the rejection comes from the NUL alone, not
    // from a mistake in the hand-made encoding. The long UTF-16 cases use 21 units, which takes
    // the long length form.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(PlistValue::parse(c.without));
        EXPECT_THROW(PlistValue::parse(c.withNul), PlatformError);
    }
}

TEST(PlistValue, MalformedInputFails) {
    for (const QByteArray& bad : {QByteArray(), QByteArray("garbage<"), xmlOf("<dict><key>a</key>"),
                                  QByteArray("bplist00\x01\x02", 10)}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(PlistValue::parse(bad), PlatformError);
    }
}

// The old file has mode 0604. After writeFile it must be exactly 0600 and be the only file in the
// folder, so the mode is the given one rather than inherited, and no temporary file remains. A
// missing file or a missing target folder throws PlatformError.
TEST(PlistValue, WritesAtomicallyWithTheGivenMode) {
    QTemporaryDir dir;
    const QString path = dir.filePath("agent.plist");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    const PlistValue value(PlistValue::Dictionary{{"Label", "x"}});
    value.writeFile(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(PlistValue::readFile(path), value);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);  // no temporary left
    EXPECT_THROW(PlistValue::readFile(dir.filePath("missing.plist")), PlatformError);
    EXPECT_THROW(value.writeFile(dir.filePath("no/such/folder/x.plist"), QFileDevice::ReadOwner), PlatformError);
}
