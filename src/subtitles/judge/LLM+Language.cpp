/*
 * Asks the model for a transcript's language and turns its numbered replies into a map from line
 * number to text, tolerating replies that are not valid JSON.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include "subtitles/judge/LLM.h"
#include "subtitles/judge/Translation.h"
#include "subtitles/sources/LanguageCodes.h"

namespace qm::LLM {

// The value part steps over backslash pairs, so an escaped quote does not end the text early.
const QRegularExpression& numberedLineRegex() {
    static const QRegularExpression pattern(QStringLiteral("\"(\\d+)\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\""));
    return pattern;
}

const QRegularExpression& languageCodeRegex() {
    static const QRegularExpression pattern(QStringLiteral("\\b([a-z]{2})\\b"));
    return pattern;
}

// The first free-standing two-letter word of the lower-cased reply is taken as the code, which is
// why the prompt insists on the code alone. Without one the result is "auto". ledger and clock are
// raw pointers and must outlive the awaited request.
QCoro::Task<QString> identifyLanguage(QString transcript, Ledger* ledger, CancelToken token, Clock* clock) {
    const QString prompt =
        QStringLiteral("Identify the language of this film-dialogue transcript. Reply with ONLY the "
                       "ISO 639-1 two-letter code, e.g. en, ko, es.\n\n") +
        transcript.left(1200);
    const Answer answer = co_await request(prompt, 50, 0.1, 3, ledger, token, clock);
    const auto match = languageCodeRegex().match(answer.text.toLower());
    if (!match.hasMatch()) co_return QStringLiteral("auto");
    co_return ASR::asrLanguage(match.captured(1));
}

// Numbers not in wanted are dropped, and so are texts of only spaces and tabs, so callers must
// expect missing keys.
QMap<QString, QString> parseNumbered(const QString& reply, const QSet<QString>& wanted) {
    QMap<QString, QString> found;
    const auto object = jsonObjectRegex().match(reply);
    if (!object.hasMatch()) return {};
    const QString matched = object.captured(0);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(matched.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject o = document.object();
        for (auto it = o.begin(); it != o.end(); ++it)
            if (it.value().isString()) found.insert(it.key(), it.value().toString());
    } else {
        // Not JSON after all: read the quoted number and text pairs one by one.
        auto it = numberedLineRegex().globalMatch(matched);
        while (it.hasNext()) {
            const auto m = it.next();
            QString text = m.captured(2);
            // The JSON parser undoes escapes itself; on this path quotes and newlines are restored
            // by hand. A number that occurs twice keeps its later text.
            text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            found.insert(m.captured(1), text);
        }
    }
    QMap<QString, QString> kept;
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (!wanted.contains(it.key())) continue;
        bool blank = true;
        for (QChar c : it.value())
            if (c != u' ' && c != u'\t') blank = false;
        if (!blank) kept.insert(it.key(), it.value().trimmed());
    }
    return kept;
}

} // namespace qm::LLM
