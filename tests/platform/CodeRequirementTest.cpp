/*
 * Exercises the code-requirement grammar and its evaluator. CodeRequirement::parse turns
 * requirement text into an ordered list of clauses of a few known kinds, and throws
 * CodeIdentityError for anything outside that small grammar. isSatisfiedBy and check then judge
 * those clauses against a SignedIdentity and a set of trusted root keys. The parse cases fix which
 * clause kinds each accepted form yields and in what order. The rejection cases fix the message
 * each failure carries, and the evaluation cases pair the boolean verdict with the message check
 * throws for the same input.
 */
#include "platform/CodeIdentityError.h"
#include "platform/CodeRequirement.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::platform;

namespace {

// The key is 32 copies of keyByte. Per the evaluation cases, the anchor clause is met only when
// the roots hold that same 32-byte value.
SignedIdentity identity(const QString& identifier, const QString& team, char keyByte) {
    return SignedIdentity{identifier, team, QByteArray(32, keyByte)};
}

}  // namespace

TEST(CodeRequirement, ParsesTheFormsTheSystemWrites) {
    const SignedIdentity id = identity("x", "T", 'k');
    // The identity exists only to supply a well-formed hash; the rejection cases show a root hash
    // must be 40 hexadecimal digits.
    const QString hash = id.rootHash();
    // Each input is paired with the clause kinds it must yield, in order. The spaced and tabbed
    // form shows that any whitespace separates words. The bare "=" form shows no spaces are needed
    // around it.
    struct Case {
        QString text;
        QList<CodeRequirement::Kind> kinds;
    } cases[] = {
        {R"(identifier "org.bitbrowser.BitBrowser" and anchor apple generic and certificate leaf[subject.OU] = "2CQ66R3KJQ")",
         {CodeRequirement::Kind::Identifier, CodeRequirement::Kind::AnchorAppleGeneric, CodeRequirement::Kind::LeafTeam}},
        {R"(identifier "quorlen.orv.wendar" and certificate root = H")" + hash.toUpper() + R"(")",
         {CodeRequirement::Kind::Identifier, CodeRequirement::Kind::RootHash}},
        {"  anchor   apple\tgeneric\n", {CodeRequirement::Kind::AnchorAppleGeneric}},
        {R"(certificate leaf[subject.OU]="T")", {CodeRequirement::Kind::LeafTeam}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const CodeRequirement r = CodeRequirement::parse(c.text);
        QList<CodeRequirement::Kind> kinds;
        // Collecting the kinds and comparing the whole list makes an extra, missing or reordered
        // clause fail, not just a wrong first one.
        for (const auto& clause : r.clauses()) kinds.append(clause.kind);
        EXPECT_EQ(kinds, c.kinds);
    }
    // Hashes compare in lower case whatever case the text used.
    EXPECT_EQ(CodeRequirement::parse(R"(certificate root = H")" + hash.toUpper() + "\"").clauses()[0].value, hash);
}

// Each case names a substring the description must contain, and every rejection must also start
// with the common prefix that callers can match. Note that ">=" is refused by the character scan
// before any clause is recognised. An unquoted identifier and a root hash without the H prefix
// both fall through to "unknown clause".
TEST(CodeRequirement, AnythingNotUnderstoodFailsClosed) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "empty requirement"},
        {"   ", "empty requirement"},
        {R"(identifier "a" or identifier "b")", "expected \"and\" at \"or\""},
        {R"(info [CFBundleVersion] >= "1")", "unexpected character \">\""},
        {R"(info [CFBundleVersion] = "1")", "unknown clause at \"info\""},
        {R"(anchor apple)", "unknown clause at \"anchor\""},
        {R"(anchor trusted)", "unknown clause at \"anchor\""},
        {R"(certificate leaf[subject.CN] = "x")", "unknown clause at \"certificate\""},
        {R"(certificate 1[field.1.2.840.113635.100.6.2.6] exists)", "unknown clause at \"certificate\""},
        {R"(identifier "a" and)", "a clause is missing after \"and\""},
        {R"(and identifier "a")", "unknown clause at \"and\""},
        {R"(identifier "a" identifier "b")", "expected \"and\" at \"identifier\""},
        {R"(identifier a)", "unknown clause at \"identifier\""},
        {R"(identifier "a)", "unterminated quotation"},
        {R"(identifier "a"and anchor apple generic)", "text directly after a quotation"},
        {R"((identifier "a"))", "unexpected character \"(\""},
        {R"(!identifier "a")", "unexpected character \"!\""},
        {R"(certificate root = H"abc")", "40 hexadecimal digits"},
        {R"(certificate root = "0123456789012345678901234567890123456789")", "unknown clause at \"certificate\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // If parse returns, ADD_FAILURE records it and the loop moves on to the next case instead
        // of aborting the test.
        try {
            CodeRequirement::parse(QString::fromUtf8(c.text));
            ADD_FAILURE() << "parsed";
        } catch (const CodeIdentityError& e) {
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.says))) << e.what();
            EXPECT_TRUE(e.description().startsWith("code requirement not understood")) << e.what();
        }
    }
}

// The signer's key matches only the trusted roots, so the anchor clause fails under other roots
// and under empty roots. The identifier comparison is case-sensitive. A root-hash clause is met by
// the signer's own hash, even in upper case and even when the anchor roots do not trust the key.
TEST(CodeRequirement, EvaluatesEveryClause) {
    const SignedIdentity signer = identity("quorlen.orv.wendar", "Q7RLN2WNDR", 'k');
    const TrustedRoots trusted({QByteArray(32, 'k')});
    const TrustedRoots other({QByteArray(32, 'o')});
    const QString designated = R"(identifier "quorlen.orv.wendar" and anchor apple generic and certificate leaf[subject.OU] = "Q7RLN2WNDR")";
    struct Case {
        QString text;
        TrustedRoots roots;
        bool satisfied;
        const char* says;
    } cases[] = {
        {designated, trusted, true, ""},
        {designated, other, false, "anchor apple generic"},
        {designated, TrustedRoots(), false, "anchor apple generic"},
        {R"(identifier "quorlen.orv.wendar.console")", trusted, false, "identifier is \"quorlen.orv.wendar\""},
        {R"(identifier "QUORLEN.orv.wendar")", trusted, false, "identifier"},
        {R"(certificate leaf[subject.OU] = "Q7RLN2WNDX")", trusted, false, "team is \"Q7RLN2WNDR\""},
        {R"(identifier "quorlen.orv.wendar" and certificate root = H")" + signer.rootHash().toUpper() + "\"", other, true, ""},
        {R"(certificate root = H")" + identity("", "", 'o').rootHash() + "\"", trusted, false, "certificate root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const CodeRequirement r = CodeRequirement::parse(c.text);
        EXPECT_EQ(r.isSatisfiedBy(signer, c.roots), c.satisfied);
        // Only refused cases call check, which must throw a message naming the failing clause or
        // the signer's actual identifier or team.
        if (c.satisfied) continue;
        try {
            r.check(signer, c.roots);
            ADD_FAILURE() << "satisfied";
        } catch (const CodeIdentityError& e) {
            EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.says))) << e.what();
        }
    }
}
