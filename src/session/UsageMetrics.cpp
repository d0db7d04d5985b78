#include "session/UsageMetrics.h"

#include "session/AuthCoordinator.h"
#include "engine/EngineStatusClient.h"

#include <QCoro/QCoroFuture>
#include <QLocale>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <filesystem>
#include <vector>

namespace qm {

std::optional<qint64> CacheUsage::total(std::optional<qint64> CachePoolUsage::*field) const {
    const auto& a = movies.*field;
    const auto& b = tv.*field;
    if (!a && !b) return std::nullopt;
    return a.value_or(0) + b.value_or(0);
}

namespace UsageMetrics {

qint64 diskBytesNow(const QString& folder) {
    namespace fs = std::filesystem;
    // Folder by folder rather than with one recursive iterator, which ends the whole walk at the first
    // folder it cannot open: such a folder (or item) adds nothing and the walk goes on.
    qint64 total = 0;
    std::vector<fs::path> folders{fs::path(folder.toStdString())};
    while (!folders.empty()) {
        const fs::path current = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, error);
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            if (entry.path().filename().string().starts_with('.')) continue; // hidden, folders too
            std::error_code statError;
            const fs::file_status status = entry.symlink_status(statError);
            if (statError) continue;
            if (fs::is_directory(status)) {
                folders.push_back(entry.path()); // a link to a folder is not entered
            } else if (fs::is_regular_file(status)) {
                const auto size = entry.file_size(statError);
                if (!statError) total += qint64(size); // links and the rest add nothing
            }
        }
    }
    return total;
}

QCoro::Task<qint64> diskBytes(QString folder) {
    // The future is a named local: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    QFuture<qint64> walk = QtConcurrent::run([path = folder] { return diskBytesNow(path); });
    const qint64 total = co_await walk;
    co_return total;
}

EngineUsage countTitles(const EngineStatusPayload& status) {
    QSet<QString> titles;
    QSet<QString> ready;
    for (const auto& entry : status.entries) {
        if (entry.name.toLower().endsWith(QLatin1String(".srt"))) continue;
        QString key = entry.name;
        if (!key.contains(QLatin1Char('/'))) {
            const auto brace = key.indexOf(QLatin1Char('}'));
            if (brace >= 0) key.truncate(brace + 1);
        }
        titles.insert(key);
        if (entry.probeReady == true) ready.insert(key);
    }
    return EngineUsage{ready.size(), titles.size()};
}

QCoro::Task<std::optional<EngineUsage>> engineUsage(std::optional<QUrl> controlURL) {
    const auto status = co_await EngineStatusClient::status(controlURL);
    if (!status) co_return std::nullopt;
    co_return countTitles(*status);
}

QCoro::Task<std::optional<RDUserInfo>> rdUser(QString key) {
    co_return co_await AuthCoordinator::checkRealDebridKey(key);
}

QString formatBytes(qint64 bytes) {
    constexpr double kMiB = 1024.0 * 1024.0;
    constexpr double kGiB = kMiB * 1024.0;
    const QLocale locale;
    const auto trimmed = [&](double value, int decimals) {
        QString text = locale.toString(value, 'f', decimals);
        const QString point = locale.decimalPoint();
        if (text.contains(point)) {
            while (text.endsWith(QLatin1Char('0')))
                text.chop(1);
            if (text.endsWith(point)) text.chop(point.size());
        }
        return text;
    };
    if (double(bytes) < kGiB) return trimmed(double(bytes) / kMiB, 1) + QStringLiteral(" MB");
    return trimmed(double(bytes) / kGiB, 2) + QStringLiteral(" GB");
}

} // namespace UsageMetrics

} // namespace qm
