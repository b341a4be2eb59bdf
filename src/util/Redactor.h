#pragma once

#include <QString>
#include <QStringList>

namespace wendar {

// Hides secrets in every text before it is logged, shown as an error or returned by the device service.
class Redactor {
public:
    static constexpr qsizetype kMaxCharacters = 1200;

    // Hides the known secrets (plain text, longest first), every line that names a credential, key-value
    // credentials, the Orv server's own tokens, bearer credentials and web addresses with a query or a
    // fragment; returns at most the first 1200 user-perceived characters. Every rule is matched on the
    // same text, from every position (a credential may begin inside another one's match), and what any
    // of them finds is hidden, so no rule can undo another. Linear in the length of the text. Never fails.
    static QString text(const QString& text, const QStringList& secrets);

    static QString secretReplacement();     // "[已隐藏]"
    static QString sensitiveReplacement();  // "[敏感内容已隐藏]"
};

}  // namespace wendar
