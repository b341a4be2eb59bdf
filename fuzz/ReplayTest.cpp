// Replays the kept inputs of one fuzz target (corpus/<name>/ and regressions/<name>/) through its checks,
// without libFuzzer: a broken property ends the program, after the name of the input it was running.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define WENDAR_FUZZ_TEXT_(x) #x
#define WENDAR_FUZZ_TEXT(x) WENDAR_FUZZ_TEXT_(x)

TEST(FuzzReplay, WENDAR_FUZZ_NAME) {
    const QString name = QStringLiteral(WENDAR_FUZZ_TEXT(WENDAR_FUZZ_NAME));
    int replayed = 0;
    for (const QString& folder : {QStringLiteral("corpus"), QStringLiteral("regressions")}) {
        QDir dir(QStringLiteral(WENDAR_FUZZ_DIR) + u'/' + folder + u'/' + name);
        for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::Name)) {
            QFile file(entry.filePath());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.filePath().toStdString();
            const QByteArray bytes = file.readAll();
            std::fprintf(stderr, "replaying %s\n", entry.filePath().toUtf8().constData());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size()));
            ++replayed;
        }
    }
    // A target without kept inputs checks nothing here.
    EXPECT_GT(replayed, 0) << "no kept inputs for " << name.toStdString();
}
