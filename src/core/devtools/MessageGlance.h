#pragma once

#include <QByteArray>

#include <cstdint>

namespace wendar {

// What a quick read of one DevTools message tells without parsing it into an object.
//
// A command waits for its answer and throws every other message away once it has seen that the
// message is a JSON object (a malformed one ends the command). Most of those messages are events, and
// parsing each just to drop it costs as much as the answer itself. The glance walks the text once
// and vouches only for a strict subset of JSON that the JSON parser certainly accepts: objects and
// arrays nested at most 64 deep, strings of printable ASCII with the short escapes, integers of at
// most 15 digits, true, false and null. Whatever leaves that subset is `Unsure`, and the parser decides.
struct MessageGlance {
    enum class Kind {
        Unsure,     // not vouched for: parse it
        Object,     // a JSON object inside the subset without a numeric top-level "id"
        Numbered,   // the same with one top-level "id" that is an integer: `id`
    };
    Kind kind = Kind::Unsure;
    std::int64_t id = 0;
    // The top-level "error" and "result" members (each at most once, or the glance is unsure): whether
    // there is an "error", and where the text of a "result" that is an object lies (size 0: none).
    bool error = false;
    qsizetype resultStart = 0;
    qsizetype resultSize = 0;

    static MessageGlance of(const QByteArray& message);
};

}  // namespace wendar
