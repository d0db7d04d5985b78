#pragma once

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include "subtitles/sources/Cues.h"

namespace qm {

// The text of an SRT file: one block per cue, numbered by position, "start --> end", then the cue's
// text. Each cue shows the entries of `firstTexts` and `secondTexts` under its `n` (in that order, each
// flattened to one line, empty ones dropped), or its own text flattened when neither has one. Blocks are
// separated by one empty line; the text ends with a single LF (empty for no cues).
QString emitSRT(const QList<EngineCue>& cues, const QHash<qint64, QString>& firstTexts,
                const QHash<qint64, QString>& secondTexts);

namespace Emit {

// A line break with the white space on either side of it.
const QRegularExpression& lineBreakPattern();
// Every line break (with its surrounding white space) becomes one space; then trimmed.
QString flatten(const QString& text);

} // namespace Emit

} // namespace qm
