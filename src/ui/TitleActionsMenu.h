#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "ui/Icons.h"

class QMenu;

namespace qm::ui {

// One line of a context menu: an item (text, symbol, action; destructive items are drawn as such) or
// a divider.
struct MenuEntry {
    bool divider = false;
    QString text;
    std::optional<Symbol> symbol;
    bool destructive = false;
    std::function<void()> action;

    static MenuEntry separator() { return MenuEntry{true, {}, {}, false, {}}; }
};

// Adds the entries to the menu, in order; each item runs its action and nothing else.
void fillMenu(QMenu& menu, const QList<MenuEntry>& entries);

// A title's context menu: up to six items, each present only when its action is given, chosen and
// worded by three flags. A divider stands only between two present groups, so none leads, trails or
// doubles. Exactly one of open/add is considered (by isInPlex), and one of episode/source (by isShow).
struct TitleActions {
    bool isInPlex = false;
    bool isShow = false;
    bool hasSource = false;
    std::function<void()> onOpenInPlex;
    std::function<void()> onAddToPlex;
    std::function<void()> onChooseSource;
    std::function<void()> onAddSubtitles;
    std::function<void()> onPickEpisode;
    std::function<void()> onRemoveFromPlex;

    QList<MenuEntry> entries() const;
};

} // namespace qm::ui
