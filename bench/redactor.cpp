// Redacting hostile texts of 64 Ki to 1 Mi UTF-16 units: one word repeated that names a credential, starts
// a bearer credential or a web address, or a known secret repeated. Each run reports its time per text and
// the fitted growth (it must be linear: O(N)). Run it once more with QT_ENABLE_REGEXP_JIT=0: without
// PCRE2's JIT compiler a pattern that reads a run again from every name inside it shows its true cost.

#include "util/BuildSettings.h"
#include "util/Redactor.h"

#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

using namespace wendar;

namespace {

QString repeated(const QString& word, qsizetype units) {
    QString out;
    out.reserve(units + word.size());
    while (out.size() < units) out += word;
    return out;
}

// `word` empty: the Orv server's token prefix.
void BM_Redact(benchmark::State& state, const char* word, const char* known) {
    const QString unit = *word ? QString::fromUtf8(word) : BuildSettings::current().serverTokenPrefix;
    const QString text = repeated(unit, state.range(0));
    const QStringList secrets = known ? QStringList{QString::fromUtf8(known), repeated(QString::fromUtf8(known), 64)} : QStringList{};
    for (auto _ : state) benchmark::DoNotOptimize(Redactor::text(text, secrets));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * text.size() * 2);
}

#define WENDAR_REDACT(name, word, known) \
    BENCHMARK_CAPTURE(BM_Redact, name, word, known)->RangeMultiplier(4)->Range(1 << 16, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity()

WENDAR_REDACT(token_words, "token", nullptr);
WENDAR_REDACT(token_signs, "token=", nullptr);
WENDAR_REDACT(names_and_blanks, "password token\t", nullptr);
WENDAR_REDACT(hidden_lines_with_names, "cookie: token\n", nullptr);
WENDAR_REDACT(quoted_names, "\"x-api-key\"", nullptr);
WENDAR_REDACT(api_words, "apiXkey-", nullptr);
WENDAR_REDACT(bearer_words, "Bearer ", nullptr);
WENDAR_REDACT(bearer_glued, "bearer", nullptr);
WENDAR_REDACT(schemes, "https://", nullptr);
WENDAR_REDACT(server_token_prefix, "", nullptr);
WENDAR_REDACT(plain_letters, "a", nullptr);
WENDAR_REDACT(known_secret_everywhere, "a", "aa");

}  // namespace

BENCHMARK_MAIN();
