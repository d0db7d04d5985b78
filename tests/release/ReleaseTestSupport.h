/*
 * Helpers shared by the release tests: short literals become the optional strings and language
 * lists that expected values need, and a ReleaseInfo becomes readable text. GoogleTest finds
 * PrintTo through the namespace of its argument, so it must stay in qm beside ReleaseInfo and not
 * move into qm::test.
 */
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

#include "release/ReleaseInfo.h"
#include "support/Printers.h"

namespace qm::test {

// The result holds a value even for "", so an unset field has to be written as std::nullopt.
inline std::optional<QString> s(const char* text) {
    return QString::fromUtf8(text);
}
// "DUAL ENG RUS" -> {"DUAL", "ENG", "RUS"}
inline QStringList langs(const char* codes) {
    // Without SkipEmptyParts, "" would give a list of one empty string instead of an empty list.
    return QString::fromUtf8(codes).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace qm::test

namespace qm {

// Shows every field that is set, so a failing row says what differs.
inline void PrintTo(const ReleaseInfo& r, std::ostream* os) {
    // A field set to empty text still prints as "codec=", which tells it apart from an unset one.
    auto text = [&](const char* name, const std::optional<QString>& v) {
        if (v) *os << name << '=' << v->toStdString() << ' ';
    };
    auto number = [&](const char* name, const std::optional<int>& v) {
        if (v) *os << name << '=' << *v << ' ';
    };
    auto flag = [&](const char* name, bool v) {
        if (v) *os << name << ' ';
    };
    *os << "{ ";
    // Fields are listed by hand, so two values differing only in a field left out here would print
    // alike.
    text("resolution", r.resolution);
    text("codec", r.codec);
    text("source", r.source);
    text("service", r.service);
    text("audio", r.audio);
    text("hdr", r.hdr);
    if (!r.languages.isEmpty())
        *os << "languages=[" << r.languages.join(QLatin1Char(',')).toStdString() << "] ";
    text("container", r.container);
    text("group", r.group);
    number("season", r.season);
    number("episode", r.episode);
    flag("isComplete", r.isComplete);
    number("bitDepth", r.bitDepth);
    flag("isRemux", r.isRemux);
    flag("proper", r.proper);
    flag("repack", r.repack);
    flag("extended", r.extended);
    flag("directorsCut", r.directorsCut);
    flag("remastered", r.remastered);
    flag("upscaled", r.upscaled);
    flag("notTheFilm", r.notTheFilm);
    flag("stereo3D", r.stereo3D);
    flag("cyrillic", r.cyrillic);
    flag("burnedSubs", r.burnedSubs);
    flag("dolbyVisionOnly", r.dolbyVisionOnly);
    flag("dubbed", r.dubbed);
    *os << '}';
}

} // namespace qm
