/*
 * Turns cues into SRT text, preferring the texts looked up under a cue's `n` and flattening each
 * one, so that no line break inside a text can split its block.
 */
#include "subtitles/sources/Emit.h"

#include <QStringList>

namespace qm {

QString emitSRT(const QList<EngineCue>& cues, const QHash<qint64, QString>& firstTexts,
                const QHash<qint64, QString>& secondTexts) {
    QStringList blocks;
    blocks.reserve(cues.size());
    for (qsizetype i = 0; i < cues.size(); ++i) {
        const EngineCue& cue = cues.at(i);
        QStringList texts;
        for (const auto* map : {&firstTexts, &secondTexts}) {
            const auto it = map->constFind(cue.n);
            if (it == map->constEnd()) continue;
            const QString flat = Emit::flatten(*it);
            if (!flat.isEmpty()) texts.append(flat);
        }
        const QString text = texts.isEmpty() ? Emit::flatten(cue.text) : texts.join(u'\n');
        // The number written is the position in this list, so a list with cues taken out still
        // counts 1, 2, 3, while the lookup above goes by `n`.
        blocks.append(QString::number(i + 1) + u'\n' + srtTimestamp(cue.startMs) + QStringLiteral(" --> ") +
                      srtTimestamp(cue.endMs) + u'\n' + text + u'\n');
    }
    // Each block already ends in LF, so the LF joined between two of them makes the empty line.
    return blocks.join(u'\n');
}

namespace Emit {

const QRegularExpression& lineBreakPattern() {
    static const QRegularExpression re = [] {
        QRegularExpression r(QStringLiteral("\\s*\\n\\s*"), QRegularExpression::UseUnicodePropertiesOption);
        r.optimize();
        return r;
    }();
    return re;
}

QString flatten(const QString& text) {
    QString flat = text;
    // The pattern takes a whole run of breaks at once: "a \n\n b" becomes "a b", with one space.
    flat.replace(lineBreakPattern(), QStringLiteral(" "));
    return flat.trimmed();
}

} // namespace Emit

} // namespace qm
