// Replays the kept inputs of one fuzz target (corpus/<name>/ and regressions/<name>/) through its checks,
// without libFuzzer: a broken property ends the program, after the name of the input it was running.
// Compiled once for every replay program; each names its target in wendarFuzzTarget.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern const char wendarFuzzTarget[];

namespace {

class FuzzReplay : public testing::Test {
public:
    void TestBody() override {
        const QString name = QString::fromUtf8(wendarFuzzTarget);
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
};

// The case is FuzzReplay.<name>, as ctest lists it.
const bool kRegistered = [] {
    testing::RegisterTest("FuzzReplay", wendarFuzzTarget, nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new FuzzReplay; });
    return true;
}();

}  // namespace
