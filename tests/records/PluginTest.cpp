/*
 * Checks Plugin's JSON form by a round trip and by a table of documents that must or must not
 * decode. It then checks that equality and hashing both see the version, so two plugins that
 * differ only there stay distinct.
 */
#include "core/records/Plugin.h"
#include "util/Json.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace wendar;

TEST(Plugin, JsonFormIsStrictAndEqualityCoversAllFields) {
    const Plugin p(QStringLiteral("live-seat"), QStringLiteral("直播席位 · Orv"), QStringLiteral("1.2.3"));
    EXPECT_EQ(Plugin::fromJson(p.toJson()), p);
    struct Case { const char* doc; bool ok; };
    const Case cases[] = {
        {R"({"id":"a","name":"n","version":""})", true},
        {R"({"id":"a","name":"n","version":"1","extra":true})", true},
        {R"({"id":"a","name":"n"})", false},
        {R"({"id":"a","name":"n","version":1})", false},
        {R"({"id":null,"name":"n","version":"1"})", false},
    };
    for (const auto& c : cases) {
        bool ok = true;
        try { Plugin::fromJson(json::parse(c.doc)); } catch (const std::exception&) { ok = false; }
        EXPECT_EQ(ok, c.ok) << c.doc;
    }
    const Plugin newer(p.id, p.name, QStringLiteral("1.2.4"));
    EXPECT_NE(p, newer);
    // p is inserted twice and newer once; a set of two means the copies of p merge and newer stays
    // apart.
    EXPECT_EQ((QSet<Plugin>{p, newer, p}).size(), 2);
}
