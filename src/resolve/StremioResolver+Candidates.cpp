#include "resolve/StremioResolver.h"

#include <QRegularExpression>

#include "release/ReleaseParser.h"
#include "release/StreamPickerProcessor.h"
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

const QRegularExpression& sizePattern() {
    static const QRegularExpression re = [] {
        QRegularExpression p(QStringLiteral("💾\\s*([\\d.]+\\s*(?:TB|GB|MB))"),
                             QRegularExpression::UseUnicodePropertiesOption);
        if (!p.isValid()) qFatal("invalid built-in size pattern");
        p.optimize();
        return p;
    }();
    return re;
}

std::optional<QString> sizeText(const CachedStream& row) {
    if (row.bytes && *row.bytes > 0) return QString::asprintf("%.2f GB", double(*row.bytes) / 1e9);
    if (!row.title) return std::nullopt;
    const auto m = sizePattern().match(*row.title);
    if (!m.hasMatch()) return std::nullopt;
    QString size = m.captured(1);
    qsizetype start = 0, end = size.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(size[start]))
        ++start;
    while (end > start && blank(size[end - 1]))
        --end;
    return size.mid(start, end - start);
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
                                                               const QString& title) const {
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
        const ReleaseInfo info = ReleaseParser::parse(fileName);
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
        StreamCandidate c;
        c.filename = fileName.isEmpty() ? QStringLiteral("stream") : fileName;
        c.url = *row.url;
        c.size = sizeText(row);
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
            const auto group = ReleaseParser::parse(c.filename).group;
            if (!group || recordingGroups.contains(group->toUpper())) continue;
        }
        pool << c;
    }

    QList<ReleaseInfo> cachedInfos;
    for (const auto& c : streams)
        if (c.isCached) cachedInfos << ReleaseParser::parse(c.filename);
    for (const auto& info : droppedRecordings)
        cachedInfos << info;
    const auto tag = StreamPickerProcessor::dominantAudioTag(cachedInfos, originalLanguage);
    if (!tag) return pool;
    pool.removeIf([&](const StreamCandidate& c) {
        return StreamPickerProcessor::foreignAudioTag(ReleaseParser::parse(c.filename), originalLanguage) !=
               *tag;
    });
    return pool;
}

} // namespace qm
