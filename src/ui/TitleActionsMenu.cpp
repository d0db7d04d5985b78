/*
 * Turns a title's state and the callbacks set for it into an ordered list of entries, and fills a
 * menu from such a list. An entry is offered only when its callback is set, so leaving one empty
 * hides that choice.
 */
#include "ui/TitleActionsMenu.h"

#include <QMenu>

#include "ui/Theme.h"

namespace qm::ui {

// Appends to what the menu already holds; it does not clear it first.
void fillMenu(QMenu& menu, const QList<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        if (entry.divider) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(entry.text);
        if (entry.symbol) {
            // A destructive item's symbol is red, so the item reads as one at a glance.
            const QColor colour = entry.destructive ? QColor(255, 69, 58) : Theme::primaryText();
            action->setIcon(
                QIcon(Icons::tinted(*entry.symbol, QSize(16, 16), colour, menu.devicePixelRatioF())));
        }
        if (entry.destructive) action->setProperty("destructive", true);
        // The action is copied into the connection, so the entry list may be gone by the time the
        // item is chosen. An empty action does nothing.
        QObject::connect(action, &QAction::triggered, &menu, [run = entry.action] {
            if (run) run();
        });
    }
}

QList<MenuEntry> TitleActions::entries() const {
    const auto item = [](const char16_t* text, Symbol symbol, const std::function<void()>& action,
                         bool destructive = false) {
        return MenuEntry{false, QString::fromUtf16(text), symbol, destructive, action};
    };
    std::optional<MenuEntry> first;
    // The two conditions exclude each other, so at most one of them fills the first place.
    if (isInPlex && onOpenInPlex) first = item(u"Open in Plex", Symbol::arrowUpForwardApp, onOpenInPlex);
    if (!isInPlex && onAddToPlex) first = item(u"Add to Plex", Symbol::plus, onAddToPlex);
    std::optional<MenuEntry> third;
    if (isShow && onPickEpisode) third = item(u"Pick an episode\u2026", Symbol::tv, onPickEpisode);
    if (!isShow && onChooseSource)
        third = item(hasSource ? u"Choose another source\u2026" : u"Choose source\u2026",
                     Symbol::listBulletRectangle, onChooseSource);
    std::optional<MenuEntry> subtitles;
    if (onAddSubtitles) subtitles = item(u"Add subtitles\u2026", Symbol::captionsBubble, onAddSubtitles);
    std::optional<MenuEntry> remove;
    if (isInPlex && onRemoveFromPlex)
        remove = item(u"Remove from Plex", Symbol::minusCircle, onRemoveFromPlex, true);

    QList<MenuEntry> entries;
    if (first) entries.append(*first);
    // A divider goes in only between groups that both have entries, so the menu never starts or
    // ends with one. With just open and remove the result is open, divider, remove; remove alone
    // gets no divider.
    if (first && (third || subtitles)) entries.append(MenuEntry::separator());
    if (third) entries.append(*third);
    if (subtitles) entries.append(*subtitles);
    if (remove && (first || third || subtitles)) entries.append(MenuEntry::separator());
    if (remove) entries.append(*remove);
    return entries;
}

} // namespace qm::ui
