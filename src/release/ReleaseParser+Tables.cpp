// The parser's fixed vocabulary. Every pattern is given exactly as the regular-expression engine gets
// it, and every table keeps its row order: both decide what a name parses to.
#include "release/ReleaseParser.h"

#include <QtGlobal>

namespace qm::ReleaseParser {

namespace {

ReleasePattern compile(const char16_t* pattern) {
    return ReleasePattern(QString::fromUtf16(pattern));
}

LabelRow row(const char16_t* pattern, const char16_t* label) {
    return LabelRow{compile(pattern), QString::fromUtf16(label)};
}

QSet<QString> words(std::initializer_list<const char16_t*> list) {
    QSet<QString> set;
    set.reserve(qsizetype(list.size()));
    for (const char16_t* w : list)
        set.insert(QString::fromUtf16(w));
    return set;
}

// Full language names with the code they stand for; each becomes the row "\b(?:names)\b".
struct LanguageName {
    const char16_t* names;
    const char16_t* code;
};
constexpr LanguageName kLanguageNames[] = {
    // Besides the English names, the names releases write in their own language ("Castellano", "Español")
    // and the short codes that stand for a name ("PT-BR", "JAP", "DK").
    {u"FRENCH|TRUEFRENCH|FRANÇAIS|FRANCAIS", u"FRE"},
    {u"CASTELLANO|SPANISH|ESPAÑOL|ESPANOL", u"SPA"},
    // DAN alone is also a first name ("Dan Harmon"): it counts only where a technical mark or the end of
    // the name follows it.
    {uR"(DANISH|DK|DAN(?=$| (?:\d{3,4}P|WEB|BLU|BDRIP|BRRIP|HDTV|DVD|X26[45]|H 26[45]|HEVC|AVC|XVID|AAC|E?AC3|DTS|DDP?\d*|FLAC|SUBS?|ENG|NOR|SWE|FIN|NORDIC|DUAL|MULTI)\b))",
     u"DAN"},
    {u"UKRAINIAN", u"UKR"},
    {u"DUBLADO|PT BR|PTBR", u"POR"},
    {u"LATINO", u"LAT"},
    {u"CZECH", u"CZE"},
    {u"RUSSIAN", u"RUS"},
    {u"POLISH", u"POL"},
    {u"HUNGARIAN", u"HUN"},
    {u"TURKISH", u"TUR"},
    {u"HINDI", u"HIN"},
    {u"TAMIL", u"TAM"},
    {u"TELUGU", u"TEL"},
    {u"JAPANESE|JAP", u"JPN"},
    {u"KOREAN", u"KOR"},
    {u"ENGLISH|INGLES|INGLÉS", u"ENG"},
    {u"ITALIAN|ITALIANO", u"ITA"},
    {u"GERMAN", u"GER"},
    {u"PORTUGUESE|PORTUGUÊS|PORTUGUES", u"POR"},
};

} // namespace

const LabelTable& resolutionPatterns() {
    static const LabelTable table{
        row(uR"(\b(?:HD|UHD)?216[0O][PI]?(?:HD|HDR|UHD)?\b)", u"4K"),
        row(uR"(\b(?:BDR|BD|BR|M|HD|FHD)?1[0O]8[0O][PI]?(?:HD|HDR|FHD)?\b)", u"1080p"),
        row(uR"(\b(?:HD)?72[0O][PI](?:HD)?\b)", u"720p"),
        row(uR"(\b48[0O][PI]\b)", u"480p"),
        row(uR"(\b(?:4K|UHD)(?:HDR|REMUX)?\b)", u"4K"),
    };
    return table;
}

const LabelTable& codecPatterns() {
    static const LabelTable table{
        // A bit depth may be glued on: HEVC10BIT.
        row(uR"(\b(?:X265|H ?265|HEVC)(?:10BIT)?\b)", u"H.265"),
        row(uR"(\b(?:X264|H ?264|AVC)(?:10BIT)?\b)", u"H.264"),
        row(uR"(\bAV1\b)", u"AV1"),
        row(uR"(\bVP9\b)", u"VP9"),
        row(uR"(\b(?:XVID|DIVX)\b)", u"XviD"),
    };
    return table;
}

const ReleasePattern& remuxPattern() {
    static const ReleasePattern re = compile(uR"(\b(?:BD|UHD)?REMUX\b)");
    return re;
}

const LabelTable& sourcePatterns() {
    static const LabelTable table{
        row(uR"(\b(?:WEB DL|WEBDL)\b)", u"WEB-DL"),
        row(uR"(\b(?:BLURAY|BLU RAY|BDRIP|BRRIP)\b)", u"Blu-ray"),
        row(uR"(\bHDTV(?:RIP)?\b)", u"HDTV"),
        row(uR"(\b(?:(?:HD|HQ|NEW|T|HDT)?CAM(?:RIP|HD)?|CAM RIP|PREDVD|PRE DVD|PDVD(?:RIP)?|S PRINT|PRE ?HD|HQ PRE|KINO ?RIP)\b)",
            u"CAM"),
        row(uR"(\b(?:TELESYNCH?|TELE SYNCH?|HDTS|TS|HDTSCR|TSSCR|TSSCREENER|(?:HD)?TSRIP)\b)", u"TS"),
        // TC beside SC is a pair of subtitle scripts (simplified and traditional Chinese), not a telecine.
        row(uR"(\b(?:TELECINE|TELE CINE|HDTC|(?:HD)?TCRIP)\b|(?<!\bSC )\bTC\b(?! SC\b))", u"TC"),
        row(uR"(\b(?:DVDSCR|DVDSCREENER|SCREENER|HDSCR|SCR|BRSCR|BRSCREENER|BDSCR)\b)", u"SCR"),
        row(uR"(\b(?:WEB|WEBRIP)\b)", u"WEB"),
    };
    return table;
}

const LabelTable& servicePatterns() {
    static const LabelTable table{
        row(uR"(\b(?:NF|NETFLIX)\b)", u"Netflix"),
        row(uR"(\b(?:AMZN|AMAZON)\b)", u"Amazon"),
        row(uR"(\bHMAX\b)", u"HBO Max"),
        row(uR"(\bDSNP\b)", u"Disney+"),
        row(uR"(\bATVP\b)", u"Apple TV+"),
        row(uR"(\b(?:PCOK|PEACOCK)\b)", u"Peacock"),
        row(uR"(\b(?:PMTP|PARAMOUNT)\b)", u"Paramount+"),
    };
    return table;
}

const LabelTable& audioPatterns() {
    static const LabelTable table{
        row(uR"(\bATMOS\b)", u"Atmos"),
        row(uR"(\bTRUEHD\b)", u"TrueHD"),
        row(uR"(\bDTS HD\b)", u"DTS-HD"),
        row(uR"(\bDTS\b)", u"DTS"),
        row(uR"(\b(?:DDP\d*|EAC3)\b)", u"DD+"),
        row(uR"(\bAC3\b)", u"AC3"),
        row(uR"(\bAAC\b)", u"AAC"),
        row(uR"(\bFLAC\b)", u"FLAC"),
    };
    return table;
}

const LabelTable& hdrPatterns() {
    static const LabelTable table{
        row(uR"(\b(?:DOLBY VISION|DOVI|DV)\b)", u"Dolby Vision"),
        row(uR"(\bHDR10(?:P|PLUS)?\b)", u"HDR10"),
        row(uR"(\bHDR\b)", u"HDR"),
    };
    return table;
}

const LabelTable& languageCodePatterns() {
    static const LabelTable table{
        row(uR"(\bITA\b)", u"ITA"),
        row(uR"(\bENG\b)", u"ENG"),
        row(uR"(\b(?:FRE|FRA|VFF|VF2|VFQ|VFI)\b)", u"FRE"),
        row(uR"(\b(?:SPA|ESP)\b)", u"SPA"),
        row(uR"(\b(?:GER|DEU)\b)", u"GER"),
        row(uR"(\bPOR\b)", u"POR"),
        row(uR"(\bLAT\b)", u"LAT"),
        row(uR"(\b(?:CZ|CZE)\b)", u"CZE"),
        row(uR"(\b\d?RUS\b)", u"RUS"),
        row(uR"(\bUKR\b)", u"UKR"),
        // Never matches: "DAN" is too common a word, so Danish comes only from the name table.
        row(uR"((?!))", u"DAN"),
        // "NAPISY PL" names Polish subtitles, not Polish audio.
        row(uR"(\b(?:POL|PLDUB)\b|(?<!NAPISY )\bPL\b)", u"POL"),
        row(uR"(\b(?:HUN)\b)", u"HUN"),
        row(uR"(\b(?:TUR)\b)", u"TUR"),
        row(uR"(\b(?:HIN)\b)", u"HIN"),
        row(uR"(\b(?:TAM)\b)", u"TAM"),
        row(uR"(\b(?:TEL)\b)", u"TEL"),
        row(uR"(\b(?:JPN)\b)", u"JPN"),
        row(uR"(\b(?:KOR)\b)", u"KOR"),
    };
    return table;
}

const LabelTable& languageNamePatterns() {
    static const LabelTable table = [] {
        LabelTable t;
        for (const LanguageName& n : kLanguageNames) {
            const QString pattern =
                QStringLiteral("\\b(?:") + QString::fromUtf16(n.names) + QStringLiteral(")\\b");
            t.push_back(LabelRow{ReleasePattern(pattern), QString::fromUtf16(n.code)});
        }
        return t;
    }();
    return table;
}

#define QM_PATTERN(name, literal)                                                                            \
    const ReleasePattern& name() {                                                                           \
        static const ReleasePattern re = compile(literal);                                                   \
        return re;                                                                                           \
    }

// MULTI SUBS and DUAL SUBS name subtitles, not audio.
QM_PATTERN(multiPattern, uR"(\bMULTI\d?\b(?! SUBS?\b| SUBTITLES?\b))")
QM_PATTERN(dualPattern, uR"(\bDUAL\b(?! SUBS?\b| SUBTITLES?\b))")
QM_PATTERN(tenBitPattern, uR"(\b(?:10\s?BIT|HI10P?)\b|(?<=X265|X264|HEVC|H265|H264)10BIT\b)")
QM_PATTERN(eightBitPattern, uR"(\b8\s?BIT\b)")
QM_PATTERN(properPattern, uR"(\bPROPER\b)")
QM_PATTERN(repackPattern, uR"(\b(?:REPACK|RERIP)\b)")
QM_PATTERN(extendedPattern, uR"(\bEXTENDED\b)")
QM_PATTERN(directorsCutPattern, uR"(\b(?:DIRECTORS? CUT|DC)\b)")
QM_PATTERN(remasteredPattern, uR"(\bREMASTER(?:ED)?\b)")
// The frame-rate branch has no closing word boundary, so "120FPS" and "60 FPS" alike are read up to FPS.
QM_PATTERN(upscaledPattern,
           uR"(\b(?:UPSCALED?|AI UPSCALE|AI USCALED?|AI ENHANCED|RIFE|INTERPOLATED)\b|\b(?:72|96|120) ?FPS)")
// "TRAILER PARK" is a title word, not a trailer.
QM_PATTERN(notTheFilmPattern,
           uR"(\b(?:TRAILER(?! PARK)|TLR|FEATURETTE|FULL MOVIE|FAN ?MADE|RECAP|WATCH .* FREE)\b)")
// A bare 3D counts only right after the year here: before it, it is part of a title (Step Up 3D). The
// parse also takes a 3D among the marks, a bracketed [3D] and OU beside a 3D (bare3DPattern and below).
QM_PATTERN(
    stereo3DPattern,
    uR"(\b(?:[HF] ?SBS|SBS|H ?OU|(?:HALF|FULL) (?:SBS|OU)|FS3D|STEREO3D|3DHDTV|BD3D|SIDEBYSIDE|OVERUNDER)\b|(?<=\b(?:19|20)\d\d )3D\b)")
QM_PATTERN(bare3DPattern, uR"(\b3D\b)")
// Over-under, written as a word of its own: a layout only beside a 3D mark.
QM_PATTERN(overUnderPattern, uR"(\bOU\b)")
// A tag [3D] or (3D), applied to the name as written.
QM_PATTERN(bracketed3DPattern, uR"([\[(] ?3[Dd] ?[\])])")
QM_PATTERN(burnedSubsPattern, uR"(\b(?:HC|HCSUBS?|HARD ?SUBS?|HARDCODED|KORSUBS?)\b)")
QM_PATTERN(dubbedPattern, uR"(\b(?:DUBBED|DUB)\b)")
QM_PATTERN(anyHDRPattern, uR"(\b(?:HDR|HDR10|HDR10P|HDR10PLUS|HDR10X265|HLG)\b)")
QM_PATTERN(episodePattern, uR"(\bS(\d{1,2})E(\d{1,3})\b)")
QM_PATTERN(crossEpisodePattern, uR"(\b(\d{1,2})X(\d{2,3})\b)")
QM_PATTERN(seasonPattern, uR"(\b(?:S|SEASON )(\d{1,2})\b)")
// A season mark glued by a hyphen to the mark before it, ending the name or a bracketed tag ("DD5.1-S56",
// "[E-AC3-S78]"): an uploader's tag, applied to the name as written.
QM_PATTERN(trailingTagPattern, uR"((?<=[A-Za-z0-9])-[Ss]\d{1,2}(?=\s*[\])]|\s*$))")
QM_PATTERN(completePattern, uR"(\b(?:COMPLETE|S\d{1,2}\s?-\s?S?\d{1,2}|SEASONS?\s+\d\s?-\s?\d)\b)")
QM_PATTERN(separatorPattern, uR"([._\-()\[\]]+)")
QM_PATTERN(leftoverMarkPattern, uR"(\p{M}+)")
// What may be a web site in a name ("www.Torrent9.cz", "atomixHQ.TEL"): group 1 "www." when present,
// group 2 the site's name, group 3 its suffix.
QM_PATTERN(sitePattern, uR"((?<![-\w])([Ww]{3}\.)?([A-Za-z0-9][A-Za-z0-9-]*)\.([A-Za-z]{2,6})(?!\w))")
QM_PATTERN(dimensionsPattern, uR"(\b([1-9]\d{2,3})X([1-9]\d{2,3})\b)")
QM_PATTERN(
    technicalTokenPattern,
    uR"(\b(?:(?:19|20)\d{2}|S\d{1,2}(?:E\d{1,3})?|(?:BDR|BD|BR|M)?(?:216[0O]|1[0O]8[0O]|72[0O]|48[0O])[PI]?|4K|UHD|WEB|WEB DL|WEBDL|WEBRIP|BLURAY|BLU RAY|BDRIP|BRRIP|BDREMUX|REMUX|HDTV|HDRIP|DVDRIP|CAM|CAMRIP|HDTS|TS|X26[45]|H ?26[45]|HEVC|AVC|XVID|AC3|EAC3|DDP\d*|DD|AAC|DTS|TRUEHD|ATMOS)\b)")
QM_PATTERN(
    subtitleMentionPattern,
    uR"(\b(?:NAPISY|NAPI TRANS|NAPI|SUBS?|SUBBED|SUBTITLES?|MULTISUB|MSUB|ESUB|LEGENDADO)(?: (?:ENG|ITA|FRE|FRA|SPA|ESP|GER|POR|POL|PL|RUS|HUN|CZE|CZ|TUR|JPN|KOR|HIN|LAT|ENGLISH|POLISH|ITALIAN|FRENCH|SPANISH|PT BR|PTBR))+\b)")
// Two-letter language codes, only as a run of two or more ("IT EN FR DE ES"): alone, IT, DE or ES are
// title words as often as languages.
QM_PATTERN(
    shortCodeRunPattern,
    uR"(\b(?:EN|IT|FR|DE|ES|PT|RU|UA|DK|PL|CZ|HU|TR|HI|JP|KO|KR|NL|SV|NO|FI|CN)(?: (?:EN|IT|FR|DE|ES|PT|RU|UA|DK|PL|CZ|HU|TR|HI|JP|KO|KR|NL|SV|NO|FI|CN))+\b)")
QM_PATTERN(
    languageSubsPattern,
    uR"(\b(?:ENGLISH|POLISH|ITALIAN|FRENCH|SPANISH|GERMAN|RUSSIAN|PORTUGUESE|HINDI) (?:SUBS?|SUBBED|SUBTITLES?)\b)")
QM_PATTERN(dashGroupPattern, uR"(-([A-Za-z0-9_.]{2,20})$)")
QM_PATTERN(bracketTagPattern, uR"([\[(]([^\[\]()]+)[\])])")
QM_PATTERN(
    technicalWordPattern,
    uR"(\b(?:2160P?|1080P?|720P?|480P?|4K|UHD|BLURAY|BDRIP|BRRIP|WEB|WEBRIP|WEBDL|HDTV|DVDRIP|REMUX|X26[45]|H\.?26[45]|HEVC|AVC|XVID|DIVX|AV1|CAM|TELESYNC|HDTS|COMPLETE|S\d{1,2}E?\d*)\b)")
QM_PATTERN(numericTokenPattern, uR"(^\d+(?:[.,]\d+)?(?:MB|GB|KBPS|BIT|CH)?$)")

#undef QM_PATTERN

const PatternList& technicalPatterns() {
    static const PatternList list = [] {
        const LabelTable& res = resolutionPatterns();
        const LabelTable& lang = languageCodePatterns();
        PatternList l;
        l.reserve(74);
        // Resolutions: 2160, 4K/UHD, 1080, 720, 480.
        for (int i : {0, 4, 1, 2, 3})
            l.push_back(res[size_t(i)].pattern);
        l.push_back(dimensionsPattern());
        l.push_back(notTheFilmPattern());
        l.push_back(stereo3DPattern());
        l.push_back(burnedSubsPattern());
        l.push_back(dubbedPattern());
        l.push_back(lang[9].pattern); // UKR
        for (const LabelTable* t :
             {&codecPatterns(), &sourcePatterns(), &servicePatterns(), &audioPatterns(), &hdrPatterns()})
            for (const LabelRow& r : *t)
                l.push_back(r.pattern);
        l.push_back(multiPattern());
        // Language codes without UKR (already above) and the never-matching DAN row.
        for (size_t i = 0; i < lang.size(); ++i)
            if (i != 9 && i != 10) l.push_back(lang[i].pattern);
        l.push_back(dualPattern());
        l.push_back(remuxPattern());
        l.push_back(tenBitPattern());
        l.push_back(eightBitPattern());
        l.push_back(properPattern());
        l.push_back(repackPattern());
        l.push_back(extendedPattern());
        l.push_back(directorsCutPattern());
        l.push_back(remasteredPattern());
        l.push_back(upscaledPattern());
        l.push_back(episodePattern());
        l.push_back(crossEpisodePattern());
        l.push_back(seasonPattern());
        l.push_back(completePattern());
        Q_ASSERT(l.size() == 74);
        return l;
    }();
    return list;
}

const QHash<QString, QString>& shortLanguageCodes() {
    static const QHash<QString, QString> codes{
        {QStringLiteral("EN"), QStringLiteral("ENG")}, {QStringLiteral("IT"), QStringLiteral("ITA")},
        {QStringLiteral("FR"), QStringLiteral("FRE")}, {QStringLiteral("ES"), QStringLiteral("SPA")},
        {QStringLiteral("DE"), QStringLiteral("GER")}, {QStringLiteral("PT"), QStringLiteral("POR")},
        {QStringLiteral("CZ"), QStringLiteral("CZE")}, {QStringLiteral("RU"), QStringLiteral("RUS")},
        {QStringLiteral("UA"), QStringLiteral("UKR")}, {QStringLiteral("DK"), QStringLiteral("DAN")},
        {QStringLiteral("PL"), QStringLiteral("POL")}, {QStringLiteral("HU"), QStringLiteral("HUN")},
        {QStringLiteral("TR"), QStringLiteral("TUR")}, {QStringLiteral("HI"), QStringLiteral("HIN")},
        {QStringLiteral("JP"), QStringLiteral("JPN")}, {QStringLiteral("KO"), QStringLiteral("KOR")},
        {QStringLiteral("KR"), QStringLiteral("KOR")},
    };
    return codes;
}

const QSet<QString>& containerExtensions() {
    static const QSet<QString> set =
        words({u"mkv", u"mp4", u"avi", u"m4v", u"mov", u"wmv", u"webm", u"m2ts", u"mpg"});
    return set;
}

const QSet<QString>& junkExtensions() {
    static const QSet<QString> set = words(
        {u"exe", u"msi", u"bat", u"cmd", u"com", u"scr", u"lnk", u"vbs",     u"js",  u"jar", u"ps1", u"apk",
         u"dmg", u"pkg", u"app", u"zip", u"rar", u"7z",  u"iso", u"torrent", u"txt", u"nfo", u"url"});
    return set;
}

const QSet<QString>& groupJunkWords() {
    static const QSet<QString> set = words({
        u"WWW",
        u"COM",
        u"ORG",
        u"NET",
        u"THE",
        u"BY",
        u"AND",
        u"OF",
        u"MKV",
        u"MP4",
        u"AVI",
        u"TEAM",
        u"WORLD",
        u"HD",
        u"FHD",
        u"SD",
        u"SDR",
        u"DLRIP",
        u"WEBDLRIP",
        u"HDRIP",
        u"DV",
        u"DUB",
        u"DUBBED",
        u"DUBLADO",
        u"LEGENDADO",
        u"NACIONAL",
        u"SUB",
        u"SUBS",
        u"ESUB",
        u"ESUBS",
        u"MSUBS",
        u"SURROUND",
        u"STEREO",
        u"MONO",
        u"IPHONE",
        u"CLEAN",
        u"HQ",
        u"NEW",
        u"FINAL",
        u"V2",
        u"V3",
        u"LAT",
        u"LATINO",
        u"CASTELLANO",
        u"SAMPLE",
        u"TRAILER",
        u"ENG",
        u"ENGLISH",
        u"RIP",
        u"DL",
        u"MULTI",
        u"DUAL",
        u"AUDIO",
        u"FILM",
        u"MOVIE",
        u"COMPLETE",
        u"EXTRAS",
        u"NL",
        u"EN",
        u"FR",
        u"DE",
        u"ES",
        u"IT",
        u"PT",
        u"PL",
        u"RU",
        u"CZ",
        u"HU",
        u"TR",
        u"JP",
        u"KR",
        u"CN",
        u"BR",
        u"CLUB",
        u"NNM-CLUB",
        u"1XBET",
        u"VEGAMOVIES",
        u"BLUDV",
        u"CINECALIDAD",
        u"TORRENT911",
        u"BOLLY4U",
        u"WOLFMAX4K",
        // Words of a bracketed description ("[Multiple Subtitle]"), not of a group.
        u"MULTIPLE",
        u"SUBTITLE",
        u"SUBTITLES",
        u"SUBBED",
    });
    return set;
}

const QSet<QString>& titleJunkWords() {
    static const QSet<QString> set =
        words({u"WWW", u"COM", u"ORG", u"NET", u"THE",  u"BY",    u"AND", u"OF",  u"YTS", u"MX", u"AM",
               u"AG",  u"LT",  u"GG",  u"BZ",  u"YIFY", u"RARBG", u"TGX", u"MKV", u"MP4", u"AVI"});
    return set;
}

const QSet<QString>& trackerTags() {
    static const QSet<QString> set =
        words({u"RARTV", u"RARBG", u"EZTV", u"EZTVX", u"ETTV", u"ETHD", u"TGX", u"PUBLICHD", u"GLODLS"});
    return set;
}

const QSet<QString>& siteSuffixes() {
    static const QSet<QString> set = [] {
        QSet<QString> s = domainSuffixes();
        s.unite(words({u"tel", u"cz", u"re", u"tv", u"se", u"ch", u"be", u"eu", u"at", u"dk", u"no", u"fi",
                       u"hu",  u"tr", u"pt", u"br", u"ua", u"uk", u"us", u"ca", u"li", u"la", u"cx", u"su"}));
        return s;
    }();
    return set;
}

const QSet<QString>& otherFileExtensions() {
    static const QSet<QString> set = words({u"srt", u"ass", u"ssa", u"sub", u"idx", u"vtt", u"smi", u"rmvb"});
    return set;
}

const QSet<QString>& domainSuffixes() {
    static const QSet<QString> set = words(
        {u"com", u"org", u"net", u"to", u"tw", u"ro", u"lt",   u"me",   u"cc",  u"io",   u"co",    u"mx",
         u"bz",  u"gg",  u"am",  u"ag", u"in", u"ws", u"info", u"club", u"xyz", u"site", u"rocks", u"land",
         u"one", u"pro", u"vip", u"sx", u"ru", u"pl", u"es",   u"fr",   u"it",  u"de",   u"nl"});
    return set;
}

} // namespace qm::ReleaseParser
