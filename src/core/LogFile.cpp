#include "core/LogFile.h"

#include <QDir>
#include <QLocale>

#include <algorithm>

#include "core/DataFolder.h"
#include "platform/Files.h"

namespace qm {

namespace {

QRegularExpression caseInsensitive(const char* pattern, QRegularExpression::PatternOptions extra = {}) {
    QRegularExpression re(QString::fromLatin1(pattern), QRegularExpression::CaseInsensitiveOption | extra);
    if (!re.isValid()) qFatal("invalid redaction pattern %s", pattern);
    re.optimize();
    return re;
}

constexpr auto kLogFolderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool isControl(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString LogFile::escapeControls(const QString& line) {
    if (std::none_of(line.cbegin(), line.cend(), [](QChar c) { return isControl(c.unicode()); })) return line;
    QString out;
    out.reserve(line.size() + 8);
    for (const QChar qc : line) {
        const char16_t c = qc.unicode();
        if (!isControl(c)) {
            out.append(qc);
        } else if (c == u'\n') {
            out.append(u"\\n");
        } else if (c == u'\r') {
            out.append(u"\\r");
        } else if (c == u'\t') {
            out.append(u"\\t");
        } else if (c <= 0xff) {
            out.append(QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0')));
        } else {
            out.append(QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0')));
        }
    }
    return out;
}

LogFile::LogFile(QString directory, quint64 maxBytes, Clock& clock)
    : directory_(std::move(directory)), fileURL_(directory_ + QStringLiteral("/quillmoor.log")),
      maxBytes_(maxBytes), clock_(clock) {}

LogFile::~LogFile() {
    // The counts of lines still repeating are written before the file goes.
    queue_.async([this] {
        for (const RepeatedLines::Output& count : repeats_.drain())
            write(count.text(), std::nullopt);
    });
    queue_.waitForIdle();
}

LogFile& LogFile::shared() {
    // Never destroyed: lines may be logged from any thread until the very end of the process.
    static LogFile* const instance = new LogFile(appSupportFolder() + QStringLiteral("/logs"));
    return *instance;
}

const std::vector<LogFile::RedactionRule>& LogFile::redactionRules() {
    static const std::vector<RedactionRule> rules = [] {
        const QString replacement = QStringLiteral("\\1REDACTED");
        return std::vector<RedactionRule>{
            // The Real-Debrid key inside stream-addon addresses.
            {caseInsensitive("(realdebrid[/=])[A-Za-z0-9]+"), replacement},
            // The id of a Real-Debrid download link.
            {caseInsensitive("(real-debrid\\.com/d/)[A-Za-z0-9]+"), replacement},
            // Token and key query values; the value ends at "&", white space or a double quote.
            {caseInsensitive("([?&](?:X-Plex-Token|token|apikey|api_key)=)[^&\\s\"]+",
                             QRegularExpression::UseUnicodePropertiesOption),
             replacement},
            // The configuration segment of a Comet address, which carries the Real-Debrid key.
            {caseInsensitive("(comet\\.[A-Za-z0-9.-]+/)[A-Za-z0-9_=-]{16,}"), replacement},
        };
    }();
    return rules;
}

QString LogFile::redact(QString text) {
    for (const auto& rule : redactionRules())
        text.replace(rule.pattern, rule.replacement);
    return text;
}

void LogFile::log(const QString& line) {
    queue_.async([this, redacted = redact(line)] { pass(redacted, std::nullopt); });
}

void LogFile::log(const QString& line, const QDateTime& at) {
    queue_.async([this, redacted = redact(line), at] { pass(redacted, at); });
}

void LogFile::pass(const QString& line, const std::optional<QDateTime>& at) {
    for (const RepeatedLines::Output& out : repeats_.pass(line, clock_.monotonic())) {
        if (out.repeats == 0)
            write(out.line, at);
        else
            write(out.text(), std::nullopt);
    }
}

void LogFile::waitUntilWritten() {
    queue_.waitForIdle();
}

void LogFile::write(const QString& line, const std::optional<QDateTime>& at) {
    const QString stamp =
        QLocale::c().toString((at ? *at : clock_.now()).toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QByteArray bytes = (stamp + u' ' + escapeControls(line) + u'\n').toUtf8();
    // A file removed under the program (its folder deleted, a clean-up) is made again, rather than lines
    // going on into a file nobody can read any more.
    if (handle_ && !QFile::exists(fileURL_)) handle_.reset();
    if (!handle_) open();
    // Rotate before a line that would cross the limit, so no file grows past it.
    if (size_ + quint64(bytes.size()) > maxBytes_) rotate();
    if (!handle_) return;
    handle_->write(bytes);
    handle_->flush();
    // A failed write still counts, so a failing file is still rotated in time.
    size_ += quint64(bytes.size());
}

void LogFile::open() {
    try {
        ensureDirectory(directory_, kLogFolderMode);
    } catch (const FileError&) {
        // Opening below fails too; the line is dropped and the next write tries again.
    }
    auto file = std::make_unique<QFile>(fileURL_);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append, kPrivateFile)) {
        handle_.reset();
        size_ = 0;
        return;
    }
    size_ = quint64(file->size());
    handle_ = std::move(file);
}

void LogFile::rotate() {
    if (handle_) handle_->close();
    handle_.reset();
    for (int i = kKeptRotations; i >= 1; --i) {
        const QString destination = fileURL_ + u'.' + QString::number(i);
        const QString source = i == 1 ? fileURL_ : fileURL_ + u'.' + QString::number(i - 1);
        QFile::remove(destination);
        QFile::rename(source, destination);
    }
    open();
}

} // namespace qm
