#pragma once

// The room-page reader as it was first written: every document parsed whole with QJsonDocument, then walked.
// It is slow (each nested string is converted and parsed again) but plain enough to trust, so the one-pass
// reader in DouyinDetector is compared with it: by the differential test over generated pages and by
// bench_detector, which measures the new reader's speed against it. It reads by the same rules as
// DouyinDetector::parse and gives the same observation.

#include "core/broadcast/BroadcastGate.h"

#include <QString>

namespace wendar::test {

BroadcastObservation referenceParse(const QString& page, const QString& room, double at);

}  // namespace wendar::test
