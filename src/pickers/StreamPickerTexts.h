#pragma once

#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <utility>

#include "release/ReleaseInfo.h"
#include "release/StreamPickerProcessor.h"

// The words and figures the stream picker shows for a film and its sources, worked out from the
// processor's records alone. Pure functions; the sheet's widgets only lay them out.
namespace qm::pickers::pickerText {

using Choice = StreamPickerProcessor::Choice;

// " · ": short facts on one line.
QString joined(const QStringList& parts);

// "45m", "2h 7m"; nothing for an unknown runtime or one of 0 minutes or less.
std::optional<QString> runtimeText(std::optional<int> minutes);
// "3 sources ready now", "1 source ready now".
QString readyText(int cached);

// How a release is named in a cell, a summary or the card: its group, else its source, else "No name";
// `plain` is false for the two fall-backs, which are drawn in italics.
struct SourceName {
    QString text;
    bool plain = true;
};
SourceName sourceName(const ReleaseInfo& info);

// "REMUX", "DV", "HDR" or empty.
QString pictureBadge(const ReleaseInfo& info);
// The resolution with " DV" or " HDR" after it.
QString qualityLabel(const ReleaseInfo& info);

// The footer's two lines for the selected source: the name, the quality and the size; then the pick's
// error, or the note on stalls or on Real-Debrid downloading it first, or nothing.
QString summaryFirstLine(const Choice& choice);
std::optional<QString> summarySecondLine(const Choice& choice, const std::optional<QString>& pickError);

// Sizes in gigabytes without a unit ("2.5", "12"); empty for no size.
QString sizeText(double bytes);
// "999", "1.2k", "15k".
QString seedersText(int seeders);
// "×2" for one further copy; empty for none.
QString copiesText(int copies);
// "1080p EXT ITA+FRE": the short tag of a source in the "Other" list.
QString otherTag(const Choice& choice);

// The first non-empty line of a file name, or the whole name when no line holds a character.
QString firstNameLine(const QString& filename);
// "1 person", "0 people"; `localized` writes the count in the user's locale.
QString peopleText(int count, bool localized = false);
QString providerName(StreamProviderKind kind);

// The hover card's verdict on how the source will play.
enum class Tone { warning, secondary, good };
struct Verdict {
    QString text;
    Tone tone = Tone::good;
};
Verdict verdict(const Choice& choice, bool failed);
// The card's line under the name: resolution, size text and bit rate.
QString cardSummary(const Choice& choice);
// The card's table: "Picture", "Sound", "Shared", each only with a value.
QList<std::pair<QString, QString>> cardFacts(const Choice& choice);
// The card's file name: hyphens that never break a line.
QString unbreakableName(const QString& filename);
// Where the card's top-left corner goes for a pointer, a card size and the area it lives in.
QPointF cardPlacement(QPointF pointer, QSizeF card, QSizeF area);

// The details panel's table, in display order.
QList<std::pair<QString, QString>> detailRows(const Choice& choice);

} // namespace qm::pickers::pickerText
