// Fetching a chosen candidate's file into the subtitle cache folder as clean UTF-8 text.
#include "subtitles/sources/Providers.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/Files.h"
#include "platform/Json.h"
#include "subtitles/sources/SubtitleLimits.h"
#include "subtitles/sources/SubtitleText.h"

namespace qm::Providers {

namespace {

// The file's text when it is there and reads as UTF-8.
std::optional<QString> cachedText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(file.readAll());
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The short-lived link of an OpenSubtitles download reply; none when it has none or does not decode.
std::optional<QString> downloadLink(const QByteArray& body) {
    try {
        const auto link = json::optionalString(json::parseObject(body), QStringLiteral("link"));
        if (!link || link->isEmpty()) return std::nullopt;
        return link;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// The download step of an OpenSubtitles file (a plain function: g++ 12 cannot keep string literals in a
// coroutine's awaited expression).
QCoro::Task<QByteArray> requestDownload(qint64 fileId, CancelToken token) {
    return openSubtitlesRequest(QStringLiteral("/download"), QByteArrayLiteral("POST"),
                                QMap<QString, qint64>{{QStringLiteral("file_id"), fileId}}, {},
                                std::move(token));
}

} // namespace

QString downloadFileName(const QString& fileId) {
    QString safe = fileId;
    for (QChar& c : safe) {
        const bool kept = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                          c == u'_' || c == u'.' || c == u'-';
        if (!kept) c = u'_';
    }
    return QStringLiteral("sub_") + safe + QStringLiteral(".srt");
}

namespace {

// The fetched bytes as clean text, kept in the cache folder; or why they could not be kept.
struct Kept {
    QString text;
    std::optional<QString> failure;
};
Kept keep(const QByteArray& bytes, const QString& lang, const QString& path) {
    Kept kept{cleanSubtitleText(decodeSubtitleText(bytes, lang)), std::nullopt};
    try {
        writeFileAtomically(path, kept.text.toUtf8()); // makes a missing folder
    } catch (const FileError& error) {
        kept.failure = QString::fromUtf8(error.what());
    }
    return kept;
}

} // namespace

QCoro::Task<Download> download(Candidate candidate, QString folder, CancelToken token) {
    // The file's reading, decoding and writing are done on the thread pool.
    const QString path = QDir(folder).filePath(downloadFileName(candidate.fileId));
    QFuture<std::optional<QString>> reading = QtConcurrent::run(cachedText, path);
    if (auto text = co_await reading) co_return Download{*text, true};

    QByteArray bytes;
    if (candidate.provider != QLatin1String("osrest")) {
        const QString url = candidate.url.value_or(QString());
        bytes = co_await fetch(url, subtitleLimits::subtitleFile, token);
    } else {
        QString number = candidate.fileId;
        if (number.startsWith(QLatin1String("os:"))) number.remove(0, 3);
        bool ok = false;
        qint64 fileId = number.toLongLong(&ok);
        if (!ok) fileId = 0;
        const QByteArray reply = co_await requestDownload(fileId, token);
        const auto link = downloadLink(reply);
        if (!link) throw Err::noLink();
        bytes = co_await fetch(*link, subtitleLimits::subtitleFile, token);
    }

    QFuture<Kept> keeping = QtConcurrent::run(keep, bytes, candidate.lang, path);
    const Kept kept = co_await keeping;
    if (kept.failure) throw FileError(kept.failure->toStdString());
    co_return Download{kept.text, false};
}

} // namespace qm::Providers
