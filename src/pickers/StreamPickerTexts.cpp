/*
 * Turns the processor's records into the short texts, tables and card position that the picker
 * shows. The functions keep no state; apart from their arguments, only the locale matters, for
 * localized people counts. Missing values travel as empty strings or empty optionals: joined()
 * drops empty parts, so callers can list every possible fact unchecked, whereas detailRows() gives
 * each gap a phrase of its own. Some lines are chosen by matching the wording of the processor's
 * notes.
 */
#include "pickers/StreamPickerTexts.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace qm::pickers::pickerText {

namespace {
const QString kDot = QStringLiteral(" \u00B7 ");
}

// Empty parts leave no stray dot: "1080p", "" and "2.5 GB" give "1080p · 2.5 GB". With no part
// left the result is empty.
QString joined(const QStringList& parts) {
    QStringList present;
    for (const QString& p : parts)
        if (!p.isEmpty()) present << p;
    return present.join(kDot);
}

std::optional<QString> runtimeText(std::optional<int> minutes) {
    if (!minutes || *minutes <= 0) return std::nullopt;
    const int m = *minutes;
    if (m < 60) return QStringLiteral("%1m").arg(m);
    // 127 minutes give "2h 7m". Full hours keep their minutes, so 60 gives "1h 0m".
    return QStringLiteral("%1h %2m").arg(m / 60).arg(m % 60);
}

QString readyText(int cached) {
    return QStringLiteral("%1 source%2 ready now").arg(cached).arg(cached == 1 ? QString() : QStringLiteral("s"));
}

SourceName sourceName(const ReleaseInfo& info) {
    if (info.group) return {*info.group, true};
    if (info.source) return {*info.source, false};
    return {QStringLiteral("No name"), false};
}

QString pictureBadge(const ReleaseInfo& info) {
    // Remux is tested first and hides the HDR kind. Otherwise "Dolby Vision", matched exactly,
    // gives "DV" and every other HDR value "HDR".
    if (info.isRemux) return QStringLiteral("REMUX");
    if (!info.hdr) return {};
    return *info.hdr == QStringLiteral("Dolby Vision") ? QStringLiteral("DV") : QStringLiteral("HDR");
}

QString qualityLabel(const ReleaseInfo& info) {
    QString label = info.resolution.value_or(QString());
    if (info.hdr) label += *info.hdr == QStringLiteral("Dolby Vision") ? QStringLiteral(" DV") : QStringLiteral(" HDR");
    return label;
}

QString summaryFirstLine(const Choice& choice) {
    // qualityLabel() is asked only when there is a resolution, because its HDR suffix begins with
    // a space and is meant to follow one.
    return joined({sourceName(choice.info).text, choice.info.resolution ? qualityLabel(choice.info) : QString(),
                   choice.candidate.size.value_or(QString())});
}

std::optional<QString> summarySecondLine(const Choice& choice, const std::optional<QString>& pickError) {
    if (pickError) return pickError;
    // The first matching note wins, and the match is on how it begins, so rewording these notes in
    // the processor has to be repeated here and in verdict().
    for (const QString& note : choice.notes)
        if (note.startsWith(QStringLiteral("May pause")) || note.startsWith(QStringLiteral("Takes"))) return note;
    return std::nullopt;
}

QString sizeText(double bytes) {
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // sizes.
    if (!(bytes > 0)) return {};
    const double g = bytes / 1e9;
    // A gigabyte is 1e9 bytes here. From 10 up the fraction is cut, not rounded: 12.9e9 bytes give
    // "12", while 2.5e9 give "2.5".
    if (g >= 10) return QString::number(static_cast<qint64>(g));
    return QString::asprintf("%.1f", g);
}

QString seedersText(int n) {
    if (n <= 999) return QString::number(n);
    if (n < 10'000) return QString::asprintf("%.1fk", n / 1000.0);
    // Integer division drops the remainder: 15,999 gives "15k".
    return QStringLiteral("%1k").arg(n / 1000);
}

QString copiesText(int copies) {
    if (copies < 1) return {};
    // The count excludes the source itself, hence the 1 added.
    return QStringLiteral("\u00D7%1").arg(copies + 1);
}

QString otherTag(const Choice& choice) {
    const ReleaseInfo& info = choice.info;
    QStringList parts;
    if (info.resolution) parts << *info.resolution;
    if (info.extended) parts << QStringLiteral("EXT");
    if (info.directorsCut) parts << QStringLiteral("DC");
    QStringList languages;
    // English and the MULTI and DUAL markers are left out, so ENG, ITA and FRE give "ITA+FRE", and
    // ENG alone adds nothing to the tag.
    for (const QString& code : info.languages)
        if (code != QStringLiteral("ENG") && code != QStringLiteral("MULTI") && code != QStringLiteral("DUAL"))
            languages << code;
    if (!languages.isEmpty()) parts << languages.join(QLatin1Char('+'));
    return parts.join(QLatin1Char(' '));
}

QString firstNameLine(const QString& filename) {
    // Skipping empty parts also handles "\r\n", which splits into an empty piece between its two
    // characters.
    const QStringList lines = filename.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    return lines.isEmpty() ? filename : lines.first();
}

QString peopleText(int count, bool localized) {
    const QString number = localized ? QLocale().toString(count) : QString::number(count);
    return number + (count == 1 ? QStringLiteral(" person") : QStringLiteral(" people"));
}

QString providerName(StreamProviderKind kind) {
    return streamProviderKind::displayName(kind);
}

Verdict verdict(const Choice& choice, bool failed) {
    // The order is the priority: a failure just now outweighs everything, and a suspected
    // recording is reported even if it is cached. The notes on pausing count only for cached
    // sources.
    if (failed) return {QStringLiteral("Didn't play just now"), Tone::warning};
    if (choice.suspect) return {QStringLiteral("Probably a cinema recording"), Tone::warning};
    if (!choice.candidate.isCached) return {QStringLiteral("Real-Debrid downloads it first"), Tone::secondary};
    for (const QString& note : choice.notes)
        if (note.startsWith(QStringLiteral("May pause"))) return {note, Tone::warning};
    // This note must match in full, unlike the prefix test above it. A cached source with neither
    // note is simply "Ready now".
    if (choice.notes.contains(QStringLiteral("Plays without pausing")))
        return {QStringLiteral("Plays smoothly here"), Tone::good};
    return {QStringLiteral("Ready now"), Tone::good};
}

QString cardSummary(const Choice& choice) {
    return joined({choice.info.resolution.value_or(QString()), choice.candidate.size.value_or(QString()),
                   choice.mbps ? QString::asprintf("%.1f Mbps", *choice.mbps) : QString()});
}

QList<std::pair<QString, QString>> cardFacts(const Choice& choice) {
    const ReleaseInfo& info = choice.info;
    const QString picture = joined({info.hdr.value_or(QString()), info.codec.value_or(QString()),
                                    info.bitDepth ? QStringLiteral("%1-bit").arg(*info.bitDepth) : QString(),
                                    info.isRemux ? QStringLiteral("untouched disc") : info.source.value_or(QString())});
    QString languages;
    if (!info.languages.isEmpty())
        languages = StreamPickerProcessor::audioNote(info.languages).remove(QStringLiteral(" audio"));
    const QString sound = joined({info.audio.value_or(QString()), languages});
    const QString shared = choice.candidate.seeders ? peopleText(*choice.candidate.seeders, true) : QString();
    QList<std::pair<QString, QString>> facts;
    for (const auto& fact : {std::pair(QStringLiteral("Picture"), picture), std::pair(QStringLiteral("Sound"), sound),
                             std::pair(QStringLiteral("Shared"), shared)})
        if (!fact.second.isEmpty()) facts << fact;
    return facts;
}

QString unbreakableName(const QString& filename) {
    QString name = firstNameLine(filename);
    // U+2011 looks like a hyphen but allows no line break. The result is for display only, as it
    // no longer equals the real file name.
    return name.replace(QLatin1Char('-'), QChar(0x2011));
}

QPointF cardPlacement(QPointF pointer, QSizeF card, QSizeF area) {
    double x = pointer.x() + 14;
    // A card that would cross the right edge flips to the pointer's left: with an area 700 wide, a
    // card 300 wide and the pointer at 500, 514 + 300 exceeds 700, so x becomes 190. The same goes
    // for y at the bottom edge.
    if (x + card.width() > area.width()) x = pointer.x() - 10 - card.width();
    double y = pointer.y() + 20;
    if (y + card.height() > area.height()) y = pointer.y() - 10 - card.height();
    // If the flipped card doesn't fit either, it stays 4 pixels from the left or top edge and may
    // run over the opposite one.
    return {std::max(x, 4.0), std::max(y, 4.0)};
}

QList<std::pair<QString, QString>> detailRows(const Choice& c) {
    const QString notStated = QStringLiteral("Not stated");
    const ReleaseInfo& info = c.info;
    QString source = info.source.value_or(notStated);
    // Relies on isRecording() being true only when a source is set, since the source is read
    // without a check.
    if (info.isRecording()) source = QStringLiteral("Cinema recording (%1)").arg(*info.source);
    return {
        {QStringLiteral("Size"), c.candidate.size.value_or(QStringLiteral("Not listed"))},
        {QStringLiteral("Average bitrate"), c.mbps ? QString::asprintf("%.1f Mbps", *c.mbps) : QStringLiteral("Unknown")},
        {QStringLiteral("Resolution"), info.resolution.value_or(notStated)},
        {QStringLiteral("HDR"), info.hdr.value_or(QStringLiteral("No"))},
        {QStringLiteral("Video"), info.codec.value_or(notStated)},
        {QStringLiteral("Audio"), info.audio.value_or(notStated)},
        {QStringLiteral("Languages"),
         info.languages.isEmpty() ? notStated : StreamPickerProcessor::audioNote(info.languages)},
        {QStringLiteral("Source"), source},
        {QStringLiteral("Release group"), info.group.value_or(notStated)},
        {QStringLiteral("Shared by"), c.candidate.seeders ? peopleText(*c.candidate.seeders) : notStated},
        {QStringLiteral("Listed by"), providerName(c.candidate.provider)},
        {QStringLiteral("Ready"), c.candidate.isCached ? QStringLiteral("Now") : QStringLiteral("After Real-Debrid downloads it")},
    };
}

} // namespace qm::pickers::pickerText
