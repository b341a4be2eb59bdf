/*
 * Tests for BroadcastGate, which turns a stream of timed live/offline/unknown observations into an
 * answer. The table test feeds each sequence to a fresh gate and checks the answer after every
 * step. The bookkeeping test looks at the offline run's start and count. The JSON test checks the
 * saved form, its round trip and which documents are rejected.
 */
#include "core/broadcast/BroadcastGate.h"
#include "util/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace wendar;

namespace {

// Base time in seconds; each step's time is T plus its offset.
constexpr double T = 1'750'000'000;
const auto L = BroadcastState::Live;
const auto O = BroadcastState::Offline;
const auto U = BroadcastState::Unknown;

struct Step {
    BroadcastState seen;
    double at;  // offset from T
    BroadcastState expected;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

TEST(BroadcastGate, AnswersSequencesOfObservations) {
    // The expectations require at least three offline observations spanning at least 45 s, with no
    // gap over 90 s. In the first case, the third offline at 40 s still answers unknown (span 40),
    // and the fourth at 60 s answers offline.
    const Sequence cases[] = {
        {"20 s apart: the fourth offline answers", {{O, 0, U}, {O, 20, U}, {O, 40, U}, {O, 60, O}}},
        {"30 s apart: the third answers", {{O, 0, U}, {O, 30, U}, {O, 60, O}}},
        {"two over 50 s, then a third", {{O, 0, U}, {O, 50, U}, {O, 100, O}}},
        {"span inclusive at exactly 45 s", {{O, 0, U}, {O, 15, U}, {O, 30, U}, {O, 45, O}}},
        {"gap of exactly 90 s continues", {{O, 0, U}, {O, 90, U}, {O, 180, O}}},
        {"gap of 90.001 s restarts", {{O, 0, U}, {O, 30, U}, {O, 120.001, U}, {O, 150, U}, {O, 170, O}}},
        {"live clears at once", {{O, 0, U}, {O, 30, U}, {O, 60, O}, {L, 70, L}, {O, 80, U}}},
        {"unknown ends a run", {{O, 0, U}, {O, 30, U}, {U, 40, U}, {O, 50, U}, {O, 80, U}, {O, 95, O}}},
        {"offline stays offline within 90 s", {{O, 0, U}, {O, 30, U}, {O, 60, O}, {O, 140, O}}},
        {"pause over 90 s after offline rebuilds", {{O, 0, U}, {O, 30, U}, {O, 60, O}, {O, 151, U}}},
        {"older and equal times are ignored", {{L, 10, L}, {O, 10, L}, {O, 5, L}}},
    };
    for (const auto& c : cases) {
        // A fresh gate per case, so one case's run cannot carry into the next.
        BroadcastGate gate;
        int i = 0;
        for (const auto& s : c.steps) {
            EXPECT_EQ(gate.observe(BroadcastObservation(s.seen, QStringLiteral("r"), T + s.at)), s.expected)
                << c.name << " step " << i;
            // Invariant checked after every step: a run start is recorded exactly when the run has
            // at least one observation.
            EXPECT_EQ(gate.offlineSince.has_value(), gate.offlineCount > 0) << c.name << " step " << i;
            ++i;
        }
    }
}

TEST(BroadcastGate, RunBookkeeping) {
    BroadcastGate gate;
    for (double t : {0.0, 20.0, 40.0, 60.0}) gate.observe(BroadcastObservation(O, {}, T + t));
    EXPECT_EQ(gate.offlineSince, T);
    EXPECT_EQ(gate.offlineCount, 4);
    // A gap of 100 s exceeds 90 s, so the run restarts with count 1 and the answer falls back to
    // unknown.
    gate.observe(BroadcastObservation(O, {}, T + 160));  // gap 100: a new run
    EXPECT_EQ(gate.offlineSince, T + 160);
    EXPECT_EQ(gate.offlineCount, 1);
    EXPECT_EQ(gate.state, U);

    // A full copy, so the comparison below covers every field.
    const BroadcastGate before = gate;
    EXPECT_EQ(gate.observe(BroadcastObservation(L, {}, std::nan(""))), U);
    EXPECT_EQ(gate, before);  // a time that does not compare is ignored, lastAt included
}

TEST(BroadcastGate, JsonForm) {
    // An empty gate writes no offlineSince key.
    EXPECT_EQ(json::write(BroadcastGate().toJson().toObject()),
              QByteArray(R"({"lastAt":0,"offlineCount":0,"state":"unknown"})"));
    BroadcastGate g;
    g.observe(BroadcastObservation(O, {}, T));
    EXPECT_EQ(BroadcastGate::fromJson(g.toJson()), g);

    struct Case { const char* doc; bool ok; };
    // Extra keys are accepted, but offlineCount must be present and whole, lastAt numeric and
    // state one of the known names.
    const Case cases[] = {
        {R"({"lastAt":5,"offlineCount":0,"state":"live"})", true},
        {R"({"lastAt":5,"offlineCount":1,"offlineSince":5,"state":"offline","extra":1})", true},
        {R"({"lastAt":5,"state":"live"})", false},
        {R"({"lastAt":5,"offlineCount":0,"state":"paused"})", false},
        {R"({"lastAt":"5","offlineCount":0,"state":"live"})", false},
        {R"({"lastAt":5,"offlineCount":0.5,"state":"live"})", false},
    };
    for (const auto& c : cases) {
        bool ok = true;
        try {
            BroadcastGate::fromJson(json::parse(c.doc));
        } catch (const std::exception&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.doc;
    }
    const auto obs = BroadcastObservation::fromJson(json::parse(R"({"state":"live","at":3,"reason":"x"})"));
    EXPECT_EQ(obs, BroadcastObservation(L, QStringLiteral("x"), 3));
}

}  // namespace
