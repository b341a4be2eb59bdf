#pragma once

#include "platform/SignedIdentity.h"
#include "platform/TrustedRoots.h"

#include <QList>
#include <QString>

namespace wendar::platform {

// A code requirement text, in the forms the system writes:
//
//   identifier "quorlen.orv.wendar.console"
//   anchor apple generic                       the signing key is one of the trusted root keys
//   certificate leaf[subject.OU] = "TEAM"      the signed team equals TEAM
//   certificate root = H"<40 hex digits>"      SHA-1 of the signing key (hex, any letter case)
//
// joined by "and" (at least one clause). Tokens are separated by white space; a quoted text holds any
// character except '"' and line breaks. Anything else — another clause, "or", parentheses, a missing or
// stray "and", an unterminated quote — fails closed with CodeIdentityError naming what was not understood.
class CodeRequirement {
public:
    enum class Kind { Identifier, AnchorAppleGeneric, LeafTeam, RootHash };
    struct Clause {
        Kind kind;
        QString value;  // identifier, team or lower-case hex digest; empty for AnchorAppleGeneric
    };

    // Throws CodeIdentityError for an empty or malformed text or an unknown clause.
    static CodeRequirement parse(const QString& text);

    const QString& text() const { return m_text; }
    const QList<Clause>& clauses() const { return m_clauses; }

    // Throws CodeIdentityError naming the first clause that `identity` does not satisfy.
    void check(const SignedIdentity& identity, const TrustedRoots& roots) const;
    bool isSatisfiedBy(const SignedIdentity& identity, const TrustedRoots& roots) const;

private:
    QString m_text;
    QList<Clause> m_clauses;
};

}  // namespace wendar::platform
