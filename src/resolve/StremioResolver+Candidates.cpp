#include "resolve/StremioResolver.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

#include "release/ReleaseParser.h"
#include "release/StreamPickerProcessor.h"
#include "release/StreamRanker.h"
#include "release/UnrecognizedReleaseWords.h"

namespace qm {

namespace {

constexpr int kEarlyReleaseRecordings = 3;
constexpr int kEarlyReleaseRatio = 4;

std::optional<QString> firstNonEmptyLine(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    for (const QString& line : text->split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        return line;
    return std::nullopt;
}

// The release's file name as a row gives it: its filename when present (even empty), else the first
// non-empty line of its title.
std::optional<QString> rowFileName(const CachedStream& row) {
    if (row.filename) return row.filename;
    return firstNonEmptyLine(row.title);
}

QString pathExtension(const QString& fileName) {
    const QString last = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot + 1).toLower();
}

bool isCachedRow(const CachedStream& row, StreamProviderKind kind) {
    const QString name = row.name.value_or(QString()).replace(QLatin1Char('\n'), QLatin1Char(' '));
    switch (kind) {
    case StreamProviderKind::torrentio:
        return name.contains(QLatin1String("[RD+]"));
    case StreamProviderKind::comet:
        return !name.contains(QStringLiteral("\u2B07\uFE0F"));
    case StreamProviderKind::mediafusion:
        return !name.contains(QStringLiteral("\u23F3"));
    }
    return false;
}

// A size as the addons write it in their texts: "💾 9.8 GB", MediaFusion's "📦 33.70 GB" (a torrent's
// size) and "💾 2.38 GB / 💾 19.84 GB" (the file's, then the torrent's).
const QRegularExpression& sizePattern() {
    static const QRegularExpression re = [] {
        QRegularExpression p(QStringLiteral("(?:💾|📦)\\s*([\\d.]+)\\s*(TB|GB|MB|KB|kB)"),
                             QRegularExpression::UseUnicodePropertiesOption);
        if (!p.isValid()) qFatal("invalid built-in size pattern");
        p.optimize();
        return p;
    }();
    return re;
}

// Bytes of a size text. The three addons write binary multiples under the decimal names ("9.8 GB" is
// 9.8 × 1024³ bytes, as their byte counts show); only those counts are exact.
std::optional<double> textBytes(const QRegularExpressionMatch& m) {
    bool ok = false;
    const double number = m.captured(1).toDouble(&ok);
    if (!ok || !(number > 0)) return std::nullopt;
    const QString unit = m.captured(2).toUpper();
    const int power = unit == QLatin1String("TB")   ? 4
                      : unit == QLatin1String("GB") ? 3
                      : unit == QLatin1String("MB") ? 2
                                                    : 1;
    return number * std::pow(1024.0, power);
}

QString sizeLabel(double bytes) {
    return QString::asprintf("%.2f GB", bytes / 1e9);
}

// The size of a row's file and whether it is a whole pack's. Byte counts from the hints and sizes in
// the texts become one decimal display form.
struct RowSize {
    std::optional<QString> text;
    bool pack = false;
    bool unsure = false;         // the file's own or its pack's: only its real size tells
    std::optional<int> episodes; // the pack's, when its name counts them
};

// How far above the rate even a lean file of its kind runs (StreamRanker::expectedMbps) a single file still
// goes: generous encodes of one episode reach about three times it, while the torrent of a season, spread
// over one episode's runtime, comes to eight times and more. The same factor below it bounds what a file
// of the kind can be: lean encodes of short episodes run at half the rate and less.
constexpr double kSingleFileRateRoom = 5.0;

// What a torrent's size says of one episode's file: its own size (the name is one episode's, and that size
// over the episode's runtime is a rate a single file of its resolution and codec can have), a pack's (a
// rate no single file has; or no runtime to tell), or either: the same size spread over the season's
// episodes (when their count is known) is a rate their files have too, as with lean encodes and short
// seasons, and the row alone cannot tell which.
enum class TorrentSize { fileOwn, pack, either };

// Whether a torrent's size, spread over the season's episodes (when their count is known), is a rate their
// files have: the torrent may be the season's pack of a file that holds `fileEpisodes` of them.
bool fitsTheSeasonAsAPack(const ReleaseInfo& info, double bytes, std::optional<int> runtimeMinutes,
                          std::optional<int> seasonEpisodes, int fileEpisodes) {
    if (!runtimeMinutes || !seasonEpisodes || *seasonEpisodes <= fileEpisodes) return false;
    const double rate = StreamRanker::mbps(bytes, runtimeMinutes);
    return rate / *seasonEpisodes >= StreamRanker::expectedMbps(info) / kSingleFileRateRoom;
}

TorrentSize torrentSizeReading(const ReleaseInfo& info, double bytes, std::optional<int> runtimeMinutes,
                               std::optional<int> seasonEpisodes) {
    if (!info.season || !info.episode || info.isComplete || !runtimeMinutes) return TorrentSize::pack;
    const double rate = StreamRanker::mbps(bytes, runtimeMinutes);
    if (rate > kSingleFileRateRoom * StreamRanker::expectedMbps(info)) return TorrentSize::pack;
    return fitsTheSeasonAsAPack(info, bytes, runtimeMinutes, seasonEpisodes, 1) ? TorrentSize::either
                                                                                : TorrentSize::fileOwn;
}

RowSize rowSize(const CachedStream& row, StreamProviderKind kind, const QString& fileName,
                const ReleaseInfo& info, const std::optional<int>& fileIndex,
                std::optional<int> runtimeMinutes, std::optional<int> seasonEpisodes) {
    RowSize size;
    std::vector<double> texts; // every size in the text, in order
    bool fileThenTorrent = false;
    if (row.title) {
        auto it = sizePattern().globalMatch(*row.title);
        qsizetype lastEnd = -1;
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            if (const auto bytes = textBytes(m)) {
                if (lastEnd >= 0 &&
                    QStringView(*row.title).sliced(lastEnd, m.capturedStart() - lastEnd).trimmed() ==
                        QLatin1String("/"))
                    fileThenTorrent = texts.size() == 1;
                texts.push_back(*bytes);
            }
            lastEnd = m.capturedEnd();
        }
    }
    const std::optional<double> hinted =
        row.bytes && *row.bytes > 0 ? std::optional<double>(double(*row.bytes)) : std::nullopt;
    const std::optional<int> rangeEpisodes = StremioResolver::rangeEpisodeCount(fileName);
    bool rangeUnsure = false; // the torrent of a file of several episodes may be the season's pack
    if (kind == StreamProviderKind::mediafusion) {
        // MediaFusion gives its torrent's size (in the hints and after 📦) for every file of it; the
        // file's own only beside it ("💾 file / 💾 torrent"), or as a byte count below the torrent's.
        const std::optional<double> largestText =
            texts.empty() ? std::nullopt : std::optional(*std::max_element(texts.begin(), texts.end()));
        if (fileThenTorrent) {
            size.text = sizeLabel(texts.front());
        } else if (hinted && largestText && *largestText > *hinted * 1.05) {
            size.text = sizeLabel(*hinted);
        } else if (const auto torrent = hinted ? hinted : largestText) {
            size.text = sizeLabel(*torrent);
            // A row that names a file of its torrent may be one of many, the first included (a season
            // pack's first episode is file 0); but a torrent of one file is named too, as file 0. One
            // episode's file whose torrent size fits a single file keeps it as its own; anything else has
            // the torrent's, and a size that fits either is left for the file's real size to decide.
            if (fileIndex) {
                const TorrentSize reading =
                    torrentSizeReading(info, *torrent, runtimeMinutes, seasonEpisodes);
                size.pack = reading != TorrentSize::fileOwn;
                size.unsure = reading == TorrentSize::either;
                rangeUnsure = rangeEpisodes && fitsTheSeasonAsAPack(info, *torrent, runtimeMinutes,
                                                                    seasonEpisodes, *rangeEpisodes);
            }
        }
    } else if (hinted) {
        size.text = sizeLabel(*hinted);
    } else if (!texts.empty()) {
        size.text = sizeLabel(texts.front());
    }
    // A pack's name (a season's, or a range of episodes): the row stands for the pack (Comet's uncached
    // rows), and so does its size; a range says how many episodes share it, unless the size may be the
    // season's pack that holds the range's file: then only that file's real size tells.
    if (size.text && (rangeEpisodes || (info.season && !info.episode) || info.isComplete)) {
        size.pack = true;
        size.unsure = rangeUnsure;
        size.episodes = rangeEpisodes;
    }
    return size;
}

// The file's place in its torrent: the addon's own field, else where each addon's link carries it
// (Torrentio: …/<infoHash>/null/<index>/<name>; Comet: …/playback/<infoHash>/<service>/<index>/…; an "n"
// there means not known yet).
std::optional<int> rowFileIndex(const CachedStream& row, StreamProviderKind kind) {
    if (row.fileIdx) {
        if (*row.fileIdx >= 0 && *row.fileIdx <= std::numeric_limits<int>::max()) return int(*row.fileIdx);
        return std::nullopt;
    }
    if (kind == StreamProviderKind::mediafusion || !row.url) return std::nullopt;
    const QStringList segments = QUrl(*row.url).path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const auto isInfoHash = [](const QString& segment) {
        return segment.size() == 40 && std::all_of(segment.begin(), segment.end(), [](QChar c) {
                   return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f');
               });
    };
    for (qsizetype i = 0; i + 2 < segments.size(); ++i) {
        if (!isInfoHash(segments[i])) continue;
        bool ok = false;
        const int index = segments[i + 2].toInt(&ok);
        if (ok && index >= 0) return index;
        return std::nullopt;
    }
    return std::nullopt;
}

// Trackers whose releases are dubbed in one language, named on the addons' source line (⚙️, 🔎, 🔗):
// the audio of a release that names none itself.
const QHash<QString, QString>& providerLanguages() {
    static const QHash<QString, QString> table{
        {QStringLiteral("rutor"), QStringLiteral("RUS")},
        {QStringLiteral("rutracker"), QStringLiteral("RUS")},
        {QStringLiteral("nnmclub"), QStringLiteral("RUS")},
        {QStringLiteral("kinozal"), QStringLiteral("RUS")},
        {QStringLiteral("ilcorsaronero"), QStringLiteral("ITA")},
        {QStringLiteral("mejortorrent"), QStringLiteral("SPA")},
        {QStringLiteral("wolfmax4k"), QStringLiteral("SPA")},
        {QStringLiteral("cinecalidad"), QStringLiteral("LAT")},
        {QStringLiteral("comando"), QStringLiteral("POR")},
        {QStringLiteral("bludv"), QStringLiteral("POR")},
    };
    return table;
}

// The country a flag stands for (a pair of regional indicators), as two letters.
QString flagCountry(char32_t first, char32_t second) {
    constexpr char32_t kIndicatorA = 0x1F1E6;
    const QChar letters[] = {QChar(char16_t(u'A' + (first - kIndicatorA))),
                             QChar(char16_t(u'A' + (second - kIndicatorA)))};
    return QString(letters, 2);
}

// Countries whose one flag the addons give releases of several languages: India's stands for Hindi,
// Tamil and Telugu alike, so it names Hindi only when the row names none of them.
const QHash<QString, QStringList>& foldedFlagLanguages() {
    static const QHash<QString, QStringList> table{
        {QStringLiteral("IN"), {QStringLiteral("HIN"), QStringLiteral("TAM"), QStringLiteral("TEL")}},
    };
    return table;
}

// The language a flag's country stands for, among the codes of release names; nothing for a country
// whose language they do not name.
std::optional<QString> flagLanguage(const QString& country) {
    static const QHash<QString, QString> byCountry{
        {QStringLiteral("GB"), QStringLiteral("ENG")}, {QStringLiteral("US"), QStringLiteral("ENG")},
        {QStringLiteral("AU"), QStringLiteral("ENG")}, {QStringLiteral("IT"), QStringLiteral("ITA")},
        {QStringLiteral("FR"), QStringLiteral("FRE")}, {QStringLiteral("ES"), QStringLiteral("SPA")},
        {QStringLiteral("MX"), QStringLiteral("LAT")}, {QStringLiteral("DE"), QStringLiteral("GER")},
        {QStringLiteral("AT"), QStringLiteral("GER")}, {QStringLiteral("PT"), QStringLiteral("POR")},
        {QStringLiteral("BR"), QStringLiteral("POR")}, {QStringLiteral("CZ"), QStringLiteral("CZE")},
        {QStringLiteral("RU"), QStringLiteral("RUS")}, {QStringLiteral("UA"), QStringLiteral("UKR")},
        {QStringLiteral("DK"), QStringLiteral("DAN")}, {QStringLiteral("PL"), QStringLiteral("POL")},
        {QStringLiteral("HU"), QStringLiteral("HUN")}, {QStringLiteral("TR"), QStringLiteral("TUR")},
        {QStringLiteral("IN"), QStringLiteral("HIN")}, {QStringLiteral("JP"), QStringLiteral("JPN")},
        {QStringLiteral("KR"), QStringLiteral("KOR")},
    };
    const auto it = byCountry.constFind(country);
    if (it == byCountry.cend()) return std::nullopt;
    return *it;
}

bool isRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// The languages the torrent's name at the head of a row's title names, when that line is a name (not the
// file's own, nor a line of sizes and seeders): "📂 Film 2024 Tamil 1080p…" or Torrentio's bare first line.
QStringList torrentNameLanguages(const QString& line, const QString& fileName) {
    QString name = line.trimmed();
    for (const QString& mark : {QStringLiteral("📂"), QStringLiteral("📄")})
        if (name.startsWith(mark)) name = name.mid(mark.size()).trimmed();
    if (name.isEmpty() || name == fileName || name.contains(QStringLiteral("👤")) ||
        name.contains(QStringLiteral("💾")) || name.contains(QStringLiteral("📦")))
        return {};
    return ReleaseParser::parse(name).languages;
}

// What the lines of a row say beside its file name: a recording source (a torrent's name, a quality line
// such as "CAM" or "TeleSync"), the audio languages of a flags line ("🇷🇺 / 🇬🇧"), of a language line
// ("🌐 French + English", "🌎 🇬🇧/🇫🇷") or of audio words ("Multi Audio", "Dual Audio", "Dubbed"), and,
// when nothing names a language, the language of a tracker that only publishes dubs.
ReleaseFacts rowFacts(const CachedStream& row, const QString& fileName, const ReleaseInfo& fileInfo) {
    ReleaseFacts facts;
    QStringList lines;
    for (const std::optional<QString>* text : {&row.title, &row.name})
        if (*text) lines << (*text)->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The torrent's name heads the title (Torrentio's first line, MediaFusion's 📂 line) and may name
    // languages the file's name and the flags do not.
    QStringList languages =
        row.title ? torrentNameLanguages(
                        row.title->section(QLatin1Char('\n'), 0, 0, QString::SectionSkipEmpty), fileName)
                  : QStringList();
    QStringList flagCountries;
    std::optional<QString> provider;
    static const QString kSourceMarks[] = {QStringLiteral("⚙️"), QStringLiteral("🔎"),
                                           QStringLiteral("🔗")};
    for (const QString& line : lines) {
        if (line == fileName) continue;
        const bool statistics = line.contains(QStringLiteral("👤")) || line.contains(QStringLiteral("💾")) ||
                                line.contains(QStringLiteral("📦"));
        if (statistics || line.startsWith(QStringLiteral("🔗"))) {
            for (const QString& mark : kSourceMarks) {
                const qsizetype at = line.indexOf(mark);
                if (at < 0) continue;
                const QString rest = line.mid(at + mark.size()).trimmed();
                provider = rest.section(QLatin1Char(' '), 0, 0).toLower();
            }
            continue;
        }
        if (!facts.recordingSource)
            if (const auto source = ReleaseParser::sourceOf(line)) {
                static const QSet<QString> recordings{QStringLiteral("CAM"), QStringLiteral("TS"),
                                                      QStringLiteral("TC"), QStringLiteral("SCR")};
                if (recordings.contains(*source)) facts.recordingSource = source;
            }
        const QString upper = line.toUpper();
        if (upper.contains(QLatin1String("MULTI AUDIO"))) languages << QStringLiteral("MULTI");
        if (upper.contains(QLatin1String("DUAL AUDIO"))) languages << QStringLiteral("DUAL");
        if (upper.contains(QLatin1String("DUBBED"))) facts.dubbed = true;
        const QList<uint> points = line.toUcs4();
        for (qsizetype i = 0; i + 1 < points.size(); ++i)
            if (isRegionalIndicator(points[i]) && isRegionalIndicator(points[i + 1])) {
                flagCountries << flagCountry(points[i], points[i + 1]);
                ++i;
            }
        if (line.startsWith(QStringLiteral("🌐")) || line.startsWith(QStringLiteral("🌎"))) {
            const ReleaseParser::PreparedText words(ReleaseParser::normalized(line));
            for (const ReleaseParser::LabelRow& r : ReleaseParser::languageNamePatterns())
                if (r.pattern.matches(words)) languages << r.label;
        }
    }
    // A folded flag gives its country's first language only where no language of that country is named.
    for (const QString& country : flagCountries) {
        const QStringList folded = foldedFlagLanguages().value(country);
        const auto named = [&](const QString& code) {
            return languages.contains(code) || fileInfo.languages.contains(code);
        };
        if (std::any_of(folded.begin(), folded.end(), named)) continue;
        if (const auto code = flagLanguage(country)) languages << *code;
    }
    facts.languages = mergedLanguages(languages, {});
    if (facts.languages.isEmpty() && fileInfo.languages.isEmpty() && provider)
        if (const auto it = providerLanguages().constFind(*provider); it != providerLanguages().cend())
            facts.languages = QStringList{*it};
    return facts;
}

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

std::vector<CachedStream> StremioResolver::h264First(const std::vector<CachedStream>& rows) {
    std::vector<CachedStream> first, rest;
    for (const auto& row : rows) {
        const QString name = row.filename.value_or(QString()).toLower();
        const bool h264 = name.contains(QLatin1String("h264")) || name.contains(QLatin1String("x264")) ||
                          name.contains(QLatin1String("avc"));
        (h264 ? first : rest).push_back(row);
    }
    first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return first;
}

std::optional<int> StremioResolver::seeders(const std::optional<QString>& title) {
    if (!title) return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("👤\\s*(\\d+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const auto m = pattern.match(*title);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const int value = m.captured(1).toInt(&ok);
    if (!ok) return std::nullopt;
    return value;
}

std::optional<int> StremioResolver::rangeEpisodeCount(const QString& fileName) {
    static const QRegularExpression marked(
        QStringLiteral("(?<![A-Za-z0-9])(?:S\\d{1,2}\\s*)?E(\\d{1,3})"
                       "\\s*[-~]\\s*(?:S\\d{1,2})?E?(\\d{1,3})(?![A-Za-z0-9])"),
        QRegularExpression::CaseInsensitiveOption);
    // Bare numbers only between spaces or brackets: a date ("2024-01-12") or a codec ("x264-10") is no
    // range.
    static const QRegularExpression bare(
        QStringLiteral("(?<![A-Za-z0-9.\\-])(\\d{2,3})\\s*[-~]\\s*(\\d{2,3})(?![A-Za-z0-9\\-]|\\.\\d)"));
    const QString name = ReleaseParser::cutToNameLength(fileName);
    for (const QRegularExpression* re : {&marked, &bare}) {
        if (!re->isValid()) qFatal("invalid built-in episode range pattern");
        auto it = re->globalMatch(name);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const int first = m.captured(1).toInt();
            const int last = m.captured(2).toInt();
            if (last > first) return last - first + 1;
        }
    }
    return std::nullopt;
}

bool StremioResolver::namesOtherYear(const QString& fileName, const QString& year, const QString& title) {
    bool ok = false;
    const int expected = year.left(4).toInt(&ok);
    if (year.left(4).isEmpty() || !ok) return false;

    const QString line = firstNonEmptyLine(fileName).value_or(fileName).toLower();
    QList<int> years;
    for (qsizetype i = 0; i < line.size();) {
        if (!isAsciiDigit(line[i])) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < line.size() && isAsciiDigit(line[end]))
            ++end;
        const bool letterBefore = i > 0 && line[i - 1].isLetter();
        const bool letterAfter = end < line.size() && line[end].isLetter();
        if (end - i == 4 && !letterBefore && !letterAfter) {
            const int value = line.mid(i, 4).toInt();
            if (value >= 1900 && value <= 2099) years << value;
        }
        i = end;
    }
    years.removeIf([&](int y) { return title.contains(QString::number(y)); });
    if (years.isEmpty()) return false;
    for (int y : years)
        if (std::abs(y - expected) <= 1) return false;
    return true;
}

StremioResolver::CandidateSet StremioResolver::buildCandidates(const std::vector<CachedStream>& rows,
                                                               const std::optional<QString>& year,
                                                               const QString& title,
                                                               std::optional<int> runtimeMinutes,
                                                               std::optional<int> seasonEpisodes) const {
    QStringList names;
    for (const auto& row : rows)
        if (const auto name = rowFileName(row)) names << *name;
    UnrecognizedReleaseWords::shared().record(names);

    CandidateSet set;
    int otherSourced = 0;
    for (const CachedStream& row : h264First(rows)) {
        const StreamProviderKind kind = rowKind(row);
        if (!isDebridPlayable(row, kind)) continue;
        const QString fileName = rowFileName(row).value_or(QString());
        if (ReleaseParser::junkExtensions().contains(pathExtension(fileName))) {
            ++set.fakes;
            continue;
        }
        StreamCandidate c;
        c.filename = fileName.isEmpty() ? QStringLiteral("stream") : fileName;
        const ReleaseInfo fileInfo = ReleaseParser::parse(fileName);
        c.facts = rowFacts(row, fileName, fileInfo);
        const ReleaseInfo info = releaseInfo(c);
        const bool cached = isCachedRow(row, kind);
        if (info.isRecording()) {
            ++set.recordings;
            if (info.group) set.recordingGroups.insert(info.group->toUpper());
            if (!allowTS) {
                if (cached) set.droppedRecordings.push_back(info);
                continue;
            }
        } else if (info.source) {
            ++otherSourced;
        }
        c.url = *row.url;
        c.fileIndex = rowFileIndex(row, kind);
        const RowSize size =
            rowSize(row, kind, fileName, fileInfo, c.fileIndex, runtimeMinutes, seasonEpisodes);
        c.size = size.text;
        c.packSize = size.pack;
        c.packEpisodes = size.episodes;
        c.fileSizeUnsure = size.unsure;
        c.isCached = cached;
        c.infoHash = row.infoHash;
        c.provider = kind;
        c.seeders = seeders(row.title);
        set.streams.push_back(std::move(c));
    }

    if (year) {
        std::vector<StreamCandidate> kept;
        for (const auto& c : set.streams)
            if (!namesOtherYear(c.filename, *year, title)) kept.push_back(c);
        if (!kept.empty()) set.streams = std::move(kept);
    }
    set.earlyRelease =
        set.recordings >= kEarlyReleaseRecordings && set.recordings >= kEarlyReleaseRatio * otherSourced;
    return set;
}

QList<StreamCandidate> StremioResolver::Resolution::rankableStreams() const {
    QList<StreamCandidate> pool;
    for (const auto& c : streams) {
        if (earlyRelease) {
            const auto group = releaseInfo(c).group;
            if (!group || recordingGroups.contains(group->toUpper())) continue;
        }
        pool << c;
    }

    QList<ReleaseInfo> cachedInfos;
    for (const auto& c : streams)
        if (c.isCached) cachedInfos << releaseInfo(c);
    for (const auto& info : droppedRecordings)
        cachedInfos << info;
    const auto tag = StreamPickerProcessor::dominantAudioTag(cachedInfos, originalLanguage);
    if (!tag) return pool;
    pool.removeIf([&](const StreamCandidate& c) {
        return StreamPickerProcessor::foreignAudioTag(releaseInfo(c), originalLanguage) != *tag;
    });
    return pool;
}

} // namespace qm
