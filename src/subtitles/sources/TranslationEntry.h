#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

namespace qm {

// One subtitle file translated into one language, kept in translations.json under the translation key.
// JSON keys are the field names; every field is required.
struct TranslationEntry {
    QMap<QString, QString> map; // cue number (decimal text of the cue's n) to its translated text
    QString src;                // language of the translated file
    QString tgt;                // target language, three-letter code
    QString fileId;             // the translated subtitle file
    double createdAt = 0;       // seconds since 1970-01-01 UTC

    friend bool operator==(const TranslationEntry&, const TranslationEntry&) = default;

    // Throws json::JsonError for a missing field or a value of the wrong type.
    static TranslationEntry fromJson(const QJsonObject& object);
};

QJsonObject toJson(const TranslationEntry& entry);

} // namespace qm
