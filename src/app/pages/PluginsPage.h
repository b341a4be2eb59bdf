#pragma once

#include "app/pages/Page.h"

namespace wendar::app {

// "插件": the Orv catalog, one card per plugin, with one row per managed window to assign it there.
class PluginsPage : public Page {
    Q_OBJECT

public:
    explicit PluginsPage(MainWindow& window);

private:
    void rebuild();
    QVBoxLayout* m_cards;
};

}  // namespace wendar::app
