/*
 * Turns candidates, fits and exceptions into the short texts of the job's lines, and does the
 * small conversions and checks a pass needs around its judging. The text builders feed one
 * another: a candidate's short name starts each note on why it was refused, and long releases and
 * reasons are cut so that a line stays readable. The check of a shared verdict returns a reason
 * instead of throwing. These functions keep no state between calls, so they need no order.
 */
#include "subtitles/run/Run.h"

#include <QDir>
#include <QLocale>

#include <cmath>

#include "platform/Http.h"
#include "subtitles/judge/ASR.h"
#include "subtitles/judge/LLM.h"
#include "subtitles/judge/Levels.h"
#include "subtitles/judge/Text.h"
#include "subtitles/sources/LanguageCodes.h"
#include "subtitles/sources/Probe.h"
#include "subtitles/sources/Relay.h"

namespace qm::Run {

QString shortestDouble(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // A whole number prints without a fraction, so 1.0 comes out as "1" and gains ".0" here. An
    // exponent form such as "1e+20" is left alone, and so are infinity and NaN, which would
    // otherwise read "inf.0".
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
    return text;
}

QString describe(const Providers::Candidate& c) {
    QString text = u'#' + QString::number(c.rank) + u' ' + c.lang + QStringLiteral(" rel=") +
                   shortestDouble(c.relScore) + QStringLiteral(" dl=") + QString::number(c.downloads);
    if (c.hashMatch) text += QStringLiteral(" HASH");
    if (c.hearingImpaired) text += QStringLiteral(" HI");
    return text;
}

QString windowCachePath(const QString& folder, const QString& asset, qint64 startS,
                        const std::optional<QString>& lang) {
    return QDir(folder).filePath(ASR::windowCacheKey(asset, double(startS), lang) + QStringLiteral(".json"));
}

QString named(const Providers::Candidate& candidate) {
    return candidate.lang + u'/' + leftPerceived(candidate.release, 40);
}

QString note(const Providers::Candidate& candidate, const QString& why) {
    return named(candidate) + QStringLiteral(": ") + leftPerceived(why, 120);
}

QString describeFit(const Work& work) {
    QString text = work.row.lang + u'#' + QString::number(work.row.rank) + u':';
    if (const auto& fit = work.physFit.fit) {
        text += QString::asprintf("%.5f", fit->scale) + u'/' + QString::number(fit->offsetMs);
        if (fit->provisional) text += QStringLiteral("~prov");
        if (fit->residMs >= 2001) text += QStringLiteral(" noisy\u00B1") + QString::number(fit->residMs);
    } else {
        text += u'(' + leftPerceived(work.physFit.why, 40) + u')';
    }
    return text;
}

std::vector<std::pair<qint64, qint64>> physicsPoints(const QMap<qint64, PhysicsMeasurement>& phys) {
    std::vector<std::pair<qint64, qint64>> points;
    // A QMap iterates by ascending key, so the points come in order of window start. The lag goes
    // from seconds to milliseconds: 1.5 becomes 1500.
    for (const PhysicsMeasurement& m : phys)
        if (m.usable) points.emplace_back(m.anchorCueMs, Levels::truncated(m.lagS * 1000));
    return points;
}

std::vector<Judge::Anchor> wordAnchors(const QList<EngineCue>& cues, const EngineWindow& window) {
    return Judge::segmentAnchors(cues, window, 0, Judge::searchSpanS(false, window.startS));
}

// The cheap checks come first: cues and fit must be present before either is dereferenced, and the
// scale and offset must be in range before they are used to map cue times.
std::optional<QString> checkSharedAsset(const AssetEntry& entry, double durationS) {
    const QString malformed = QStringLiteral("malformed");
    if (!entry.cues) return malformed;
    if (!entry.fit) return malformed;
    const double scale = entry.fit->scale;
    // A scale that is not a number fails both comparisons.
    if (!(scale > 0.5 && scale < 2.0)) return malformed;
    // The offset may be just under an hour in either direction.
    if (std::abs(entry.fit->offsetMs) > 3'599'999) return malformed;
    QList<EngineCue> cues;
    cues.reserve(entry.cues->size());
    for (const AssetEntry::Cue& cue : *entry.cues)
        cues.append(cue.toEngineCue());
    if (const auto reason = Providers::shapeGate(cues, durationS)) return reason;
    const qint64 durMs = Levels::truncated(durationS * 1000);
    for (const AssetEntry::Cue& cue : *entry.cues) {
        // Start and order are tested on the file's own times; only the end is mapped to the film,
        // with ten minutes of slack. An end of 6,000,000 ms at scale 1.25 and offset 7,300 maps to
        // 7,507,300, which is refused for a film of 6,600 s, where the limit is 7,200,000.
        const qint64 mappedEnd = Levels::truncated(double(cue.end) * scale) + entry.fit->offsetMs;
        if (cue.start < 0 || cue.end < cue.start || mappedEnd > durMs + 600'000)
            return QStringLiteral("cue ") + QString::number(cue.n) + QStringLiteral(" outside the film");
    }
    return std::nullopt;
}

QString unusableFilesLead() {
    return QStringLiteral(" \u2014 and no file found could be used: ");
}

// Rethrowing is how the stored exception's type is recovered, so the pointer must not be null. The
// specific handlers stay ahead of std::exception, which would otherwise take any type derived from
// it and lose its own wording.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Providers::Err& e) {
        return e.description();
    } catch (const Relay::Err& e) {
        return e.description();
    } catch (const ASR::Err& e) {
        return e.text();
    } catch (const Probe::Err& e) {
        return e.description();
    } catch (const LLM::Err& e) {
        return e.description();
    } catch (const HttpError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString trimmedBlanks(const QString& text) {
    qsizetype from = 0, to = text.size();
    while (from < to && (text[from] == u' ' || text[from] == u'\t'))
        ++from;
    // The bound on `from` matters for text that is all blanks: the first loop has already met
    // `to`, so the result is empty.
    while (to > from && (text[to - 1] == u' ' || text[to - 1] == u'\t'))
        --to;
    return text.mid(from, to - from);
}

QString languageName(const QString& code) {
    const QString three = ASR::iso3(code).toLower();
    // The code is both the key and the fallback, so a language missing from the table still gets a
    // readable label.
    return ASR::languageNames().value(three, three);
}

} // namespace qm::Run
