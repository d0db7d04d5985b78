// Words of a release name that the vocabulary does not explain; the unrecognised-word log counts them
// so that new marks can be spotted and added to the tables.
#include "release/ReleaseParser.h"

namespace qm::ReleaseParser {

namespace {

bool hasLetter(const QString& s) {
    for (char32_t c : s.toUcs4())
        if (QChar::isLetter(c)) return true;
    return false;
}

} // namespace

QStringList unrecognizedWords(const QString& name) {
    const QString line = cutToNameLength(name);
    QString text = normalized(removingContainerExtension(line));
    // Title words before the first technical token are left alone, unless there is no such token.
    const QRegularExpressionMatch token = technicalTokenPattern().match(text);
    if (token.hasMatch()) text = text.mid(token.capturedStart());
    // Each pattern in turn takes its marks out; a text that a replacement changed is prepared again.
    PreparedText remaining(text);
    auto takeOut = [&](const ReleasePattern& re) {
        QString replaced = re.replacedWithSpace(remaining);
        if (replaced != remaining.text()) remaining = PreparedText(std::move(replaced));
    };
    for (const ReleasePattern& re : technicalPatterns())
        takeOut(re);
    for (const LabelRow& r : languageNamePatterns())
        takeOut(r.pattern);
    text = remaining.text();

    const std::optional<QString> group = parse(line).group;
    // Compared in the composed form the words are in.
    const QString upperGroup = group ? group->toUpper().normalized(QString::NormalizationForm_C) : QString();
    QStringList result;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (graphemeCount(word) < 2 || (group && word == upperGroup) || !hasLetter(word) ||
            titleJunkWords().contains(word) || numericTokenPattern().matches(word))
            continue;
        result.append(word);
    }
    return result;
}

} // namespace qm::ReleaseParser
