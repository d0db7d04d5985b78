#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "subtitles/judge/Judge.h"
#include "subtitles/judge/Physics.h"
#include "subtitles/sources/AssetEntry.h"
#include "subtitles/sources/Cues.h"
#include "subtitles/sources/JudgeVerdict.h"
#include "subtitles/sources/LagFit.h"
#include "subtitles/sources/Providers.h"

// The records a subtitle job and its pass share, and the small texts and checks of the pass.
namespace qm::Run {

// One job as the job model hands it to the pass.
struct Request {
    QString url; // the film's stream, http(s); probed and listened to
    QString imdb;
    QString kind = QStringLiteral("movie");
    QString lang1;
    QString lang2;                  // the only language written when merged is false
    std::optional<QString> srclang; // the audio language the user pinned; none: detect it
    std::optional<QString> release;
    std::optional<QString> title;
    std::optional<QString> year;
    std::optional<int> audioIndex; // none: the first audio track
    bool retry = false;            // remembered verdicts are ignored
    bool merged = false;           // both languages in one file

    friend bool operator==(const Request&, const Request&) = default;
};

// One downloaded candidate file.
struct Fetched {
    Providers::Candidate row;
    QList<EngineCue> cues;
    std::optional<QString> why; // why it was refused (download or shape gate); none when it passed
    bool wasCached = false;     // read from the cache folder (a failed download counts here too)
    bool failedToArrive = false;
    // The gate's reason for a file that passed every check but the coverage, ending before most of the
    // film: it is judged all the same, and called partial only against the film's speech as heard.
    std::optional<QString> endsEarly;
};

// One candidate under judgement. The pass changes it in place; its cues never change.
struct Work {
    struct PhysFit {
        std::optional<LagFit> fit;
        QString why;
    };

    Providers::Candidate row;
    QList<EngineCue> cues;
    QMap<qint64, PhysicsMeasurement> phys; // by window start, whole seconds
    PhysFit physFit;
    QMap<qint64, Judge::Row> parts; // by window start, whole seconds
    // By window start, whole seconds: the window's lines found among the cues by their words alone.
    QMap<qint64, std::vector<Judge::Anchor>> wordAnchors;
    // Window starts whose lines' words put the file at a lag no measurement of the window found.
    QSet<qint64> unmeasured;
    bool dead = false;
    std::optional<QString> endsEarly; // as in Fetched
};
using WorkRef = std::shared_ptr<Work>;

// What a pass returns to the job.
struct Outcome {
    // "ok", "none" (every provider answered and no file fits), "no-match" (no file fits what was
    // heard), "no-audio" (the stream or the speech-to-text service did not answer, before anything or
    // too little was heard to name a winner), "no-asr-key" (the audio came, but there was nothing to
    // transcribe it with: no speech-to-text key and no relay), "asr-key-refused" and "asr-no-credit" (the
    // speech-to-text service refused the key, or wanted credit, before a winner could be named, at the
    // first listening or later), "stopped", and the failures that keep the job from looking: "unreadable"
    // (the stream), "providers-down" (nothing found, or no file found usable, while a provider did not
    // answer), "download-failed" (no file found usable, and one or more could not be downloaded).
    QString outcome;
    QString why;
    QString srt;
    std::optional<Providers::Candidate> winner;
    std::optional<Judge::Verdict> verdict;
    bool timingSettled = false;
    bool cacheHit = false;
    double coverage = 1.0;
    QStringList log;

    static Outcome with(QString code, QString why = QString()) {
        Outcome o;
        o.outcome = std::move(code);
        o.why = std::move(why);
        return o;
    }
};

// A double in its shortest form that reads back the same, always with a fraction ("1.0", "1.0427").
QString shortestDouble(double value);

// "#3 eng rel=0.5 dl=120 HASH HI"
QString describe(const Providers::Candidate& candidate);
// The window cache's file for what was heard at `startS` of the file `asset` (in `lang`, when asked for):
// keyed by the file (its size and hash), not the address, so a later pass through another link finds it.
QString windowCachePath(const QString& folder, const QString& asset, qint64 startS,
                        const std::optional<QString>& lang);
// "eng/<the first 40 characters of its release>": a file in the job's lines.
QString named(const Providers::Candidate& candidate);
// The named file, ": " and the first 120 characters of why it was not taken.
QString note(const Providers::Candidate& candidate, const QString& why);
// "eng#1:1.00002/7300~prov", with " noisy±2500" past 2000 ms, or "eng#1:(<why>)" without a fit.
QString describeFit(const Work& work);
// (anchor cue ms, lag ms) of every usable measurement, in the map's order.
std::vector<std::pair<qint64, qint64>> physicsPoints(const QMap<qint64, PhysicsMeasurement>& phys);

// The window's lines found among the cues by their words, as far either side as the judge searches
// without a line to go by: where the file puts each line the window heard, whatever its timing.
std::vector<Judge::Anchor> wordAnchors(const QList<EngineCue>& cues, const EngineWindow& window);

// Why a verdict from the shared cache cannot be used on a film of that length, or none.
std::optional<QString> checkSharedAsset(const AssetEntry& entry, double durationS);

// In the reason of a "providers-down" end, what follows this names the files the providers that did
// answer offered, none of which could be used; in that of a "download-failed" end, the files that came
// and were turned away.
QString unusableFilesLead();

// The text an error of the outside services gives the job's lines.
QString errorText(std::exception_ptr error);

// The text without spaces and tabs at either end (line breaks stay).
QString trimmedBlanks(const QString& text);

// The English name of a language code (any case, two or three letters), or the lower-cased
// three-letter code when the table has none.
QString languageName(const QString& code);

} // namespace qm::Run
