#include "platform/CodeRequirement.h"

#include "platform/CodeIdentityError.h"

namespace wendar::platform {

namespace {

struct Token {
    enum Kind { Word, Text, Hash, Equals } kind;
    QString value;
};

[[noreturn]] void notUnderstood(const QString& text, const QString& why) {
    throw CodeIdentityError(QStringLiteral("code requirement not understood (%1): %2").arg(why, text));
}

bool isWordChar(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('_') ||
           c == QLatin1Char('-') || c == QLatin1Char('[') || c == QLatin1Char(']');
}

QList<Token> tokenize(const QString& text) {
    QList<Token> tokens;
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto quoted = [&](qsizetype start) {  // start: index of the opening quote
        const qsizetype end = text.indexOf(QLatin1Char('"'), start + 1);
        if (end < 0) notUnderstood(text, QStringLiteral("unterminated quotation"));
        const QString inner = text.mid(start + 1, end - start - 1);
        if (inner.contains(QLatin1Char('\n')) || inner.contains(QLatin1Char('\r')))
            notUnderstood(text, QStringLiteral("line break inside a quotation"));
        i = end + 1;
        // A quotation must be followed by a separator or the end, so that "a"and is not taken apart.
        if (i < n && text[i] != QLatin1Char(' ') && text[i] != QLatin1Char('\t') && text[i] != QLatin1Char('\n') &&
            text[i] != QLatin1Char('\r'))
            notUnderstood(text, QStringLiteral("text directly after a quotation"));
        return inner;
    };
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            ++i;
        } else if (c == QLatin1Char('=')) {
            tokens.append({Token::Equals, QStringLiteral("=")});
            ++i;
        } else if (c == QLatin1Char('"')) {
            tokens.append({Token::Text, quoted(i)});
        } else if (c == QLatin1Char('H') && i + 1 < n && text[i + 1] == QLatin1Char('"')) {
            tokens.append({Token::Hash, quoted(i + 1)});
        } else if (isWordChar(c)) {
            const qsizetype start = i;
            while (i < n && isWordChar(text[i])) ++i;
            tokens.append({Token::Word, text.mid(start, i - start)});
        } else {
            notUnderstood(text, QStringLiteral("unexpected character \"%1\"").arg(c));
        }
    }
    return tokens;
}

bool isHexDigest(const QString& value) {
    if (value.size() != 40) return false;
    for (const QChar c : value)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    return true;
}

QString describeToken(const Token& t) {
    switch (t.kind) {
    case Token::Text: return QLatin1Char('"') + t.value + QLatin1Char('"');
    case Token::Hash: return QStringLiteral("H\"") + t.value + QLatin1Char('"');
    case Token::Equals: return QStringLiteral("=");
    case Token::Word: break;
    }
    return t.value;
}

}  // namespace

CodeRequirement CodeRequirement::parse(const QString& text) {
    const QList<Token> tokens = tokenize(text);
    if (tokens.isEmpty()) notUnderstood(text, QStringLiteral("empty requirement"));
    CodeRequirement requirement;
    requirement.m_text = text;
    qsizetype i = 0;
    auto isWord = [&](qsizetype at, const char* word) {
        return at < tokens.size() && tokens[at].kind == Token::Word && tokens[at].value == QLatin1String(word);
    };
    auto is = [&](qsizetype at, Token::Kind kind) { return at < tokens.size() && tokens[at].kind == kind; };
    for (;;) {
        if (i >= tokens.size()) notUnderstood(text, QStringLiteral("a clause is missing after \"and\""));
        if (isWord(i, "identifier") && is(i + 1, Token::Text)) {
            requirement.m_clauses.append({Kind::Identifier, tokens[i + 1].value});
            i += 2;
        } else if (isWord(i, "anchor") && isWord(i + 1, "apple") && isWord(i + 2, "generic")) {
            requirement.m_clauses.append({Kind::AnchorAppleGeneric, QString()});
            i += 3;
        } else if (isWord(i, "certificate") && isWord(i + 1, "leaf[subject.OU]") && is(i + 2, Token::Equals) &&
                   is(i + 3, Token::Text)) {
            requirement.m_clauses.append({Kind::LeafTeam, tokens[i + 3].value});
            i += 4;
        } else if (isWord(i, "certificate") && isWord(i + 1, "root") && is(i + 2, Token::Equals) &&
                   is(i + 3, Token::Hash)) {
            if (!isHexDigest(tokens[i + 3].value))
                notUnderstood(text, QStringLiteral("a root hash must be 40 hexadecimal digits"));
            requirement.m_clauses.append({Kind::RootHash, tokens[i + 3].value.toLower()});
            i += 4;
        } else {
            notUnderstood(text, QStringLiteral("unknown clause at \"%1\"").arg(describeToken(tokens[i])));
        }
        if (i == tokens.size()) break;
        if (!isWord(i, "and")) notUnderstood(text, QStringLiteral("expected \"and\" at \"%1\"").arg(describeToken(tokens[i])));
        ++i;
    }
    return requirement;
}

void CodeRequirement::check(const SignedIdentity& identity, const TrustedRoots& roots) const {
    for (const Clause& clause : m_clauses) {
        switch (clause.kind) {
        case Kind::Identifier:
            if (identity.identifier != clause.value)
                throw CodeIdentityError(QStringLiteral("code requirement not satisfied: identifier is \"%1\", not \"%2\"")
                                            .arg(identity.identifier, clause.value));
            break;
        case Kind::AnchorAppleGeneric:
            if (!roots.contains(identity.key))
                throw CodeIdentityError(QStringLiteral(
                    "code requirement not satisfied: anchor apple generic (the signing key is not a trusted root)"));
            break;
        case Kind::LeafTeam:
            if (identity.team != clause.value)
                throw CodeIdentityError(QStringLiteral("code requirement not satisfied: team is \"%1\", not \"%2\"")
                                            .arg(identity.team, clause.value));
            break;
        case Kind::RootHash:
            if (identity.key.size() != 32 || identity.rootHash() != clause.value)
                throw CodeIdentityError(QStringLiteral("code requirement not satisfied: certificate root is H\"%1\", not H\"%2\"")
                                            .arg(identity.rootHash(), clause.value));
            break;
        }
    }
}

bool CodeRequirement::isSatisfiedBy(const SignedIdentity& identity, const TrustedRoots& roots) const {
    try {
        check(identity, roots);
        return true;
    } catch (const CodeIdentityError&) {
        return false;
    }
}

}  // namespace wendar::platform
