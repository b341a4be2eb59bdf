#include "app/EngineOperations.h"

#include "core/engine/Engine.h"

namespace wendar::app {

EngineOperations EngineOperations::available() {
    EngineOperations operations;
    // Bound as the engine gains them: adopt, assign, create, resume, rollbackPlugin, selfTest,
    // startMonitoring.
    return operations;
}

}  // namespace wendar::app
