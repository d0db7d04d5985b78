#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <thread>
#include <vector>

#include "ReleaseTestSupport.h"
#include "release/ReleaseParser.h"

namespace qm {
namespace {

using ReleaseParser::ReleasePattern;
using test::langs;
using test::s;

struct NameCase {
    const char* name;
    ReleaseInfo expected; // every field: a mark the parser should not have seen fails the row too
};

// Whole records for release names: the examples and edge cases the parser must get right, and
// realistic names (films, episodes, packs, remuxes, recordings, dubs, several languages, Cyrillic and
// accented names, addon titles with emoji).
const NameCase kNames[] = {
    {"", {}},
    {"Some.Film.2024.2160p.WEB-DL.DDP5.1.Atmos.DV.HDR.H.265-GROUP.mkv",
     {.resolution = s("4K"),
      .codec = s("H.265"),
      .source = s("WEB-DL"),
      .audio = s("Atmos"),
      .hdr = s("Dolby Vision"),
      .container = s("mkv"),
      .group = s("GROUP")}},
    {"Show.Name.S02E05.1080p.AMZN.WEB-DL.DDP5.1.H.264-GRP",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .service = s("Amazon"),
      .audio = s("DD+"),
      .group = s("GRP"),
      .season = 2,
      .episode = 5}},
    {"Show.1x05.720p", {.resolution = s("720p"), .season = 1, .episode = 5}},
    {"Show.S01.1080p", {.resolution = s("1080p"), .season = 1, .isComplete = true}},
    // The last word of a name with a technical word is taken as its group, even a plain English one.
    {"Show.Complete.Series", {.group = s("Series"), .isComplete = true}},
    {"Show.S01-S03.1080p", {.resolution = s("1080p"), .season = 1, .isComplete = true}},
    // The hyphen is a space by the time the pack pattern runs, so a season range is no pack.
    {"Show.Seasons.1-3.1080p", {.resolution = s("1080p")}},
    // Two episodes run together: no boundary after the first episode number.
    {"Show.S01E01E02.1080p", {.resolution = s("1080p")}},
    {"Show.S01E01-E02", {.group = s("E02"), .season = 1, .episode = 1}},
    // Frame sizes stand in for a missing resolution mark.
    {"Film.2010.1280x720.x264", {.resolution = s("720p"), .codec = s("H.264")}},
    {"Film.2010.1440x1080.x264", {.resolution = s("1080p"), .codec = s("H.264")}},
    {"Film.2010.3840x1600", {.resolution = s("4K")}},
    {"Film.2010.720x576", {.resolution = s("480p")}},
    // Row order decides between two marks of one kind, not their place in the name.
    {"Film.2019.1080p.2160p", {.resolution = s("4K")}},
    {"Film.2019.UHD.1080p", {.resolution = s("1080p")}},
    {"Film.2019.1O8OP.WEBRip", {.resolution = s("1080p"), .source = s("WEB")}},
    {"Film.2019.720.480.x264", {.codec = s("H.264")}},
    {"Film.2019.x264.x265", {.codec = s("H.265")}},
    {"Film.2019.WEBRip.WEB-DL", {.source = s("WEB-DL")}},
    {"Film.2019.1080p.BluRay.REMUX.AVC.DTS-HD.MA.5.1-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("REMUX"),
      .audio = s("DTS-HD"),
      .group = s("Grp"),
      .isRemux = true}},
    {"Film.2019.2160p.HDR10.x265-Grp",
     {.resolution = s("4K"), .codec = s("H.265"), .hdr = s("HDR10"), .group = s("Grp")}},
    {"Film.2023.2160p.WEB-DL.DV.H.265-Grp",
     {.resolution = s("4K"),
      .codec = s("H.265"),
      .source = s("WEB-DL"),
      .hdr = s("Dolby Vision"),
      .group = s("Grp"),
      .dolbyVisionOnly = true}},
    {"Northern.Lights.1999.UHD.BluRay.2160p.TrueHD.Atmos.7.1.DV.HDR10.HEVC.REMUX-FraMeSToR.mkv",
     {.resolution = s("4K"),
      .codec = s("H.265"),
      .source = s("REMUX"),
      .audio = s("Atmos"),
      .hdr = s("Dolby Vision"),
      .container = s("mkv"),
      .group = s("FraMeSToR"),
      .isRemux = true}},
    // Languages.
    {"Film.2019.FRENCH.1080p", {.resolution = s("1080p"), .languages = langs("FRE")}},
    {"The.French.Dispatch.2021.1080p.WEB-DL", {.resolution = s("1080p"), .source = s("WEB-DL")}},
    {"Film.2019.DUAL.ENG.RUS", {.languages = langs("DUAL ENG RUS")}},
    {"Film.2019.MULTi.ENG", {.languages = langs("MULTI")}},
    {"Film.2019.1080p.SUBS.ENG.ITA", {.resolution = s("1080p")}},
    {"Film.2019.1080p.English.Subs.x264", {.resolution = s("1080p"), .codec = s("H.264")}},
    {"Film.2020.PL.1080p.WEB-DL.x264",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .languages = langs("POL")}},
    {"Film.2020.PLDUB.1080p", {.resolution = s("1080p"), .languages = langs("POL")}},
    // PL here is a web-site suffix, so the word before it is taken as the group.
    {"Film.2020.1080p.NAPISY.PL", {.resolution = s("1080p"), .group = s("NAPISY")}},
    {"Film.2019.1080p.DANISH.WEB-DL",
     {.resolution = s("1080p"), .source = s("WEB-DL"), .languages = langs("DAN")}},
    {"Dan.In.Real.Life.2007.1080p", {.resolution = s("1080p")}},
    {"Film.Title.2023.1080p.BluRay.x264.DUBBED.Hindi.ENG-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .languages = langs("ENG HIN"),
      .group = s("Grp"),
      .dubbed = true}},
    {"Il.Grande.Viaggio.2022.iTA.ENG.AC3.1080p.BluRay.x264-MIRCrew",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .audio = s("AC3"),
      .languages = langs("ITA ENG"),
      .group = s("MIRCrew")}},
    {"Film.2021.1080p.WEB-DL.Dual.Audio.Latino.Castellano.x264",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .languages = langs("DUAL SPA LAT")}},
    // Episodes and packs.
    {"Quiet.Harbour.S03.COMPLETE.1080p.NF.WEB-DL.DDP5.1.x264-NTb",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .service = s("Netflix"),
      .audio = s("DD+"),
      .group = s("NTb"),
      .season = 3,
      .isComplete = true}},
    {"Quiet.Harbour.S01E08.720p.HDTV.x265.10bit.AAC-PSA",
     {.resolution = s("720p"),
      .codec = s("H.265"),
      .source = s("HDTV"),
      .audio = s("AAC"),
      .group = s("PSA"),
      .season = 1,
      .episode = 8,
      .bitDepth = 10}},
    {"Quiet Harbour Season 2 1080p DSNP WEB-DL 8bit",
     {.resolution = s("1080p"),
      .source = s("WEB-DL"),
      .service = s("Disney+"),
      .season = 2,
      .isComplete = true,
      .bitDepth = 8}},
    {"Show.S02E03.PROPER.REPACK.1080p.WEB.h264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB"),
      .group = s("Grp"),
      .season = 2,
      .episode = 3,
      .proper = true,
      .repack = true}},
    // Recordings and unwanted releases.
    {"Film.2024.TS.1080p.RUS", {.resolution = s("1080p"), .source = s("TS"), .languages = langs("RUS")}},
    {"Moonfall.Station.2025.HDCAM.x264-NoGrp",
     {.codec = s("H.264"), .source = s("CAM"), .group = s("NoGrp")}},
    {"Film.1975.2160p.AI.Upscale.x265-Grp",
     {.resolution = s("4K"), .codec = s("H.265"), .group = s("Grp"), .upscaled = true}},
    {"Film.2020.1080p.120fps.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .group = s("Grp"), .upscaled = true}},
    {"Film.2025.Official.Trailer.1080p", {.resolution = s("1080p"), .notTheFilm = true}},
    {"Trailer.Park.Boys.S01E01.720p", {.resolution = s("720p"), .season = 1, .episode = 1}},
    {"Film.2012.1080p.3D.HSBS.BluRay.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .stereo3D = true}},
    {"Film.2023.1080p.HC.WEBRip.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB"),
      .group = s("Grp"),
      .burnedSubs = true}},
    // Editions.
    {"Film.1982.Directors.Cut.REMASTERED.1080p.BluRay.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .directorsCut = true,
      .remastered = true}},
    {"Film.2001.EXTENDED.720p.BRRip.XviD.AC3-Grp",
     {.resolution = s("720p"),
      .codec = s("XviD"),
      .source = s("Blu-ray"),
      .audio = s("AC3"),
      .group = s("Grp"),
      .extended = true}},
    // Groups from bracket tags, walking from the last and skipping checksums.
    {"[Group] Show - 05 [1080p][ABCD1234].mkv",
     {.resolution = s("1080p"), .container = s("mkv"), .group = s("Group")}},
    {"Film (2019) [1080p] [YTS.MX]", {.resolution = s("1080p"), .group = s("YTS")}},
    // Cyrillic and accented names: word boundaries must see their letters.
    {"Тихий.Дон.2023.WEB-DL.1080p.RUS",
     {.resolution = s("1080p"), .source = s("WEB-DL"), .languages = langs("RUS"), .cyrillic = true}},
    {"Братья.S01E02.1080p.WEB-DL.Rus.Ukr-Grp",
     {.resolution = s("1080p"),
      .source = s("WEB-DL"),
      .languages = langs("RUS UKR"),
      .group = s("Grp"),
      .season = 1,
      .episode = 2,
      .cyrillic = true}},
    {"Les.Goûts.2021.1080p.x264-Grp", {.resolution = s("1080p"), .codec = s("H.264"), .group = s("Grp")}},
    // The same accents written as combining marks (decomposed names) split no word: no TS recording in
    // GOÛTS, no Telugu in HÔTEL, no German in LÉGER.
    {"Les.Gou\u0302ts.2021.1080p.x264", {.resolution = s("1080p"), .codec = s("H.264")}},
    {"Grand.Ho\u0302tel.2021.1080p.WEB-DL.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("Grp")}},
    {"Le.Le\u0301ger.2021.1080p", {.resolution = s("1080p")}},
    // Cinema recordings under their other spellings; a subtitle tag of two Chinese scripts is no telecine.
    {"Film.2019.HDTSRip.x264-Grp", {.codec = s("H.264"), .source = s("TS"), .group = s("Grp")}},
    {"Film.2019.HDTCRip.x264-Grp", {.codec = s("H.264"), .source = s("TC"), .group = s("Grp")}},
    {"Film.2019.PDVDRip.x264-Grp", {.codec = s("H.264"), .source = s("CAM"), .group = s("Grp")}},
    {"Film.2019.S-Print.x264-Grp", {.codec = s("H.264"), .source = s("CAM"), .group = s("Grp")}},
    {"Film.2019.BRScreener.x264-Grp", {.codec = s("H.264"), .source = s("SCR"), .group = s("Grp")}},
    {"[Grp] Film 2019 1080p [sc_tc].mkv",
     {.resolution = s("1080p"), .container = s("mkv"), .group = s("Grp")}},
    // 3D marks, glued or hyphenated, never taken for a group; a bare 3D only right after the year.
    {"Film.2012.1080p.BD3D.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .group = s("Grp"), .stereo3D = true}},
    {"Film.2012.1080p.BluRay.x264.H-OU",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("Blu-ray"), .stereo3D = true}},
    {"Film.2012.1080p.BluRay.HOU", {.resolution = s("1080p"), .source = s("Blu-ray"), .stereo3D = true}},
    {"Film.2012.1080p.BluRay.x264.Half-OU",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("Blu-ray"), .stereo3D = true}},
    {"Film.2012.1080p.BluRay.Half-SBS", {.resolution = s("1080p"), .source = s("Blu-ray"), .stereo3D = true}},
    {"Film.2012.1080p.SideBySide.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .group = s("Grp"), .stereo3D = true}},
    {"Film.2012.3D.1080p.BluRay.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .stereo3D = true}},
    {"Step.Up.3D.2010.1080p.BluRay.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("Blu-ray"), .group = s("Grp")}},
    // Groups behind a tracker's tag, a web site, a subtitle file's extension or a closing description.
    {"Show.S01E01.1080p.WEB.x264-KOGi[rartv]",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB"),
      .group = s("KOGi"),
      .season = 1,
      .episode = 1}},
    {"Show.S01E01.720p.HDTV.x264-Grp[eztv.re]",
     {.resolution = s("720p"),
      .codec = s("H.264"),
      .source = s("HDTV"),
      .group = s("Grp"),
      .season = 1,
      .episode = 1}},
    {"Film.2019.1080p.WEB-DL.x264-Grp.srt",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("Grp")}},
    {"Film.2019.720p.HDTV.x264-Grp.rmvb",
     {.resolution = s("720p"), .codec = s("H.264"), .source = s("HDTV"), .group = s("Grp")}},
    {"[Grp] Film 2019 1080p WEB-DL [Multiple Subtitle]",
     {.resolution = s("1080p"), .source = s("WEB-DL"), .group = s("Grp")}},
    // No language from a web site's suffix, a first name or a subtitle tag; DAN before a mark still counts.
    {"Film.2019.1080p.WEB-DL.x264.atomixHQ.TEL",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL")}},
    {"www.Torrent9.cz.Film.2019.1080p.WEBRip", {.resolution = s("1080p"), .source = s("WEB")}},
    {"Film.2019.1080p.WEB-DL.x264.cz",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .languages = langs("CZE")}},
    {"Movie.Tel.Hin.2019.720p", {.resolution = s("720p"), .languages = langs("HIN TEL")}},
    {"Community.S01.1080p.BluRay.x265.Dan.Harmon",
     {.resolution = s("1080p"),
      .codec = s("H.265"),
      .source = s("Blu-ray"),
      .group = s("Harmon"),
      .season = 1,
      .isComplete = true}},
    {"Film.2019.1080p.DAN.WEB-DL.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .languages = langs("DAN"),
      .group = s("Grp")}},
    {"Film.2019.1080p.WEB-DL.x264-Grp [Dual-Subs]",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL")}},
    {"Film.2019.1080p.WEB-DL.Multi-Subs.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("Grp")}},
    // A combining mark with no precomposed letter splits no word: no TS recording in STO̱TS.
    {"Sto\u0331ts.2020.1080p", {.resolution = s("1080p")}},
    // Marks glued to another.
    {"Film.2021.2160p.WEB-DL.HDR10Plus.x265-Grp",
     {.resolution = s("4K"),
      .codec = s("H.265"),
      .source = s("WEB-DL"),
      .hdr = s("HDR10"),
      .group = s("Grp")}},
    {"Film.2021.1080p.BluRay.HEVC10bit-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.265"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .bitDepth = 10}},
    {"Film.2021.1080p.RERIP.WEB-DL.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .group = s("Grp"),
      .repack = true}},
    {"Film.1990.REMASTER.1080p.BluRay.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .remastered = true}},
    {"Film.2021.1080p.BDRemux.AVC-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("REMUX"),
      .group = s("Grp"),
      .isRemux = true}},
    {"Film.2021.UHDremux.HEVC-Grp",
     {.resolution = s("4K"), .codec = s("H.265"), .source = s("REMUX"), .group = s("Grp"), .isRemux = true}},
    {"Show.S01E01.HDTVRip.x264-Grp",
     {.codec = s("H.264"), .source = s("HDTV"), .group = s("Grp"), .season = 1, .episode = 1}},
    // 3D with a layout word: OU beside a 3D, over-under glued, a [3D] tag, a 3D among the marks.
    {"Film.2012.1080p.BluRay.3D.OU.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .stereo3D = true}},
    {"Film 2012 1080p BluRay OverUnder x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .stereo3D = true}},
    {"[3D] Film 2012 1080p BluRay x264",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("Blu-ray"), .stereo3D = true}},
    {"Film.2012.1080p.3D.BluRay.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .group = s("Grp"),
      .stereo3D = true}},
    // OU alone is a word ("ou", or); without a 3D it is no layout.
    {"Tout.ou.Rien.2019.1080p.WEB-DL.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("Grp")}},
    // Languages written in their own language, or as short codes.
    {"Film.2019.1080p.WEB-DL.Español.Inglés.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .languages = langs("ENG SPA"),
      .group = s("Grp")}},
    {"Film.2019.1080p.BluRay.Castellano.Ingles.AC3-Grp",
     {.resolution = s("1080p"),
      .source = s("Blu-ray"),
      .audio = s("AC3"),
      .languages = langs("ENG SPA"),
      .group = s("Grp")}},
    {"Film.2019.1080p.WEB-DL.Português.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .languages = langs("POR"),
      .group = s("Grp")}},
    {"Film.2019.1080p.WEB-DL.DUAL.PT-BR.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .languages = langs("DUAL POR"),
      .group = s("Grp")}},
    // Legendado: subtitled, so the PT-BR after it names the subtitles, not the audio.
    {"Film.2019.1080p.WEB-DL.Legendado.PT-BR.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("Grp")}},
    {"Film.2019.1080p.BluRay.JAP.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .languages = langs("JPN"),
      .group = s("Grp")}},
    {"Film.2019.1080p.WEB-DL.DK.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("WEB-DL"),
      .languages = langs("DAN"),
      .group = s("Grp")}},
    {"Film.2019.1080p.BluRay.IT.EN.FR.DE.ES.x264-Grp",
     {.resolution = s("1080p"),
      .codec = s("H.264"),
      .source = s("Blu-ray"),
      .languages = langs("ITA ENG FRE SPA GER"),
      .group = s("Grp")}},
    // Two-letter codes count only as a run: It is a title, ES alone no language.
    {"It.2017.1080p.BluRay.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("Blu-ray"), .group = s("Grp")}},
    {"Film.2019.1080p.WEB-DL.ES.x264-Grp",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("Grp")}},
    // A language word right before the source of a name without a year.
    {"Film.FRENCH.DVDRip.XviD-Grp", {.codec = s("XviD"), .languages = langs("FRE"), .group = s("Grp")}},
    {"Film.Castellano.DVDRip.XviD-Grp", {.codec = s("XviD"), .languages = langs("SPA"), .group = s("Grp")}},
    // Addon titles: the file name on the first line, sizes and emoji below.
    {"Film.2021.1080p.WEB-DL.x264-GRP\n👤 12 💾 2.1 GB ⚙️ Source TS",
     {.resolution = s("1080p"), .codec = s("H.264"), .source = s("WEB-DL"), .group = s("GRP")}},
    {"\n\n🎬 Film 2021 1080p WEB-DL", {.resolution = s("1080p"), .source = s("WEB-DL")}},
};

TEST(ReleaseParserTest, ParsesNames) {
    for (const NameCase& c : kNames) {
        const QString name = QString::fromUtf8(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReleaseParser::parse(name), c.expected);
    }
}

// Every pattern the parser tries, for the prefilter check below.
std::vector<const ReleasePattern*> allPatterns() {
    using namespace ReleaseParser;
    std::vector<const ReleasePattern*> all;
    for (const LabelTable* t :
         {&resolutionPatterns(), &codecPatterns(), &sourcePatterns(), &servicePatterns(), &audioPatterns(),
          &hdrPatterns(), &languageCodePatterns(), &languageNamePatterns()})
        for (const LabelRow& r : *t)
            all.push_back(&r.pattern);
    for (const ReleasePattern& p : technicalPatterns())
        all.push_back(&p);
    for (const ReleasePattern* p :
         {&anyHDRPattern(), &separatorPattern(), &leftoverMarkPattern(), &sitePattern(),
          &technicalTokenPattern(), &subtitleMentionPattern(), &languageSubsPattern(), &dashGroupPattern(),
          &bracketTagPattern(), &technicalWordPattern(), &numericTokenPattern(), &bare3DPattern(),
          &overUnderPattern(), &bracketed3DPattern(), &shortCodeRunPattern(), &trailingTagPattern()})
        all.push_back(p);
    return all;
}

// A pattern's literal prefilter may never hide a match the engine finds: on every name of the table,
// as written, normalised, and from each word on (the group filter tries single words), every pattern
// that matches must pass its prefilter.
TEST(ReleaseParserTest, PrefiltersNeverHideAMatch) {
    const std::vector<const ReleasePattern*> patterns = allPatterns();
    int matched = 0;
    for (const NameCase& c : kNames) {
        const QString name = QString::fromUtf8(c.name);
        const QString text = ReleaseParser::normalized(name);
        QStringList texts{name, text};
        for (qsizetype i = text.indexOf(QLatin1Char(' ')); i >= 0; i = text.indexOf(QLatin1Char(' '), i + 1))
            texts << text.mid(i + 1) << text.left(i);
        for (const QString& t : texts) {
            const ReleaseParser::PreparedText prepared(t);
            for (const ReleasePattern* p : patterns) {
                if (!p->regex().match(t).hasMatch()) continue;
                ++matched;
                EXPECT_TRUE(p->mayMatch(prepared))
                    << qPrintable(p->regex().pattern()) << " on " << qPrintable(t);
            }
        }
    }
    EXPECT_GT(matched, 1000);
}

// The resolution read alone is the whole parse's.
TEST(ReleaseParserTest, ResolutionAloneMatchesTheParse) {
    for (const NameCase& c : kNames) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(ReleaseParser::resolutionOf(name), ReleaseParser::parse(name).resolution) << c.name;
    }
}

TEST(ReleaseParserTest, RecordsKeepTheirInvariants) {
    for (const NameCase& c : kNames) {
        const ReleaseInfo r = ReleaseParser::parse(QString::fromUtf8(c.name));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.isRemux, r.source == s("REMUX"));
        EXPECT_TRUE(!r.dolbyVisionOnly || r.hdr == s("Dolby Vision"));
        EXPECT_TRUE(!r.episode || r.season);
        EXPECT_TRUE(!r.season || r.episode || r.isComplete);
        EXPECT_TRUE(!r.languages.contains(QStringLiteral("MULTI")) || r.languages.size() == 1);
        EXPECT_LE(r.languages.lastIndexOf(QStringLiteral("DUAL")), 0);
        EXPECT_EQ(QSet<QString>(r.languages.begin(), r.languages.end()).size(), r.languages.size());
    }
}

TEST(ReleaseParserTest, RecordingsAndUnwantedReleases) {
    struct Case {
        const char* name;
        bool recording;
        bool unwanted;
    } const cases[] = {
        {"", false, false},
        {"Film.2024.TS.1080p.x264", true, true},
        {"Film.2024.HDTC.x264", true, true},
        {"Film.2024.DVDSCR.x264", true, true},
        {"Film.2024.1080p.AI.Upscaled.WEB-DL", false, true},
        {"Film.2024.1080p.Featurette.WEB-DL", false, true},
        {"Film.2024.1080p.Half-SBS.BluRay", false, true},
        {"Film.2024.1080p.WEB-DL.x264-Grp", false, false},
    };
    for (const Case& c : cases) {
        const ReleaseInfo r = ReleaseParser::parse(QString::fromUtf8(c.name));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.isRecording(), c.recording);
        EXPECT_EQ(r.isUnwanted(), c.unwanted);
    }
}

TEST(ReleaseParserTest, ResolutionFromFrameSize) {
    struct Case {
        const char* text;
        std::optional<QString> expected;
    } const cases[] = {
        {"FILM 3200X1300", s("4K")},    {"FILM 3199X1300", s("1080p")}, {"FILM 1700X700", s("1080p")},
        {"FILM 1200X1000", s("1080p")}, {"FILM 1180X500", s("720p")},   {"FILM 1000X700", s("720p")},
        {"FILM 1179X699", s("480p")},   {"FILM 0X720", std::nullopt},   {"FILM 1280 720", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseParser::resolutionFromDimensions(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(ReleaseParserTest, ReleaseGroups) {
    struct Case {
        const char* name;
        std::optional<QString> group;
    } const cases[] = {
        {"Film (2019) [1080p] [Blue Whale]", s("Blue Whale")},
        {"Film (2019) [1080p] [The Grp]", s("The Grp")},
        {"Film.2019.1080p.WEBRip.x264-[YIFY.lt]", s("YTS")},
        {"Film 2019 1080p x264 ShAaNiG.com", s("ShAaNiG")},
        // An 11-character mix of cases and digits is a video id, not a group.
        {"Film.2019.1080p-dQw4w9WgXcQ", std::nullopt},
        {"Film.2019.1080p.x264-5.1GB", std::nullopt},
        {"Film.2019.1080p.x264-VeryLongGroupNameBeyond", std::nullopt},
        {"Film.2019.1080p.x264-TEAM", std::nullopt},
        {"Film.2019.1080p.x264-PL", std::nullopt},
        {"Film.2019.1080p.x264-Deutsch.de", std::nullopt},
        {"Film 2019 1080p x264 Deutsch.de", s("Deutsch")},
        // Names without a technical word are titles, not releases.
        {"Some Home Video", std::nullopt},
        {"Фильм 2019 1080p Гоблин", s("Гоблин")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseParser::parse(QString::fromUtf8(c.name)).group, c.group) << c.name;
}

// A language word ends a title as often as it names the audio: right before the year or the season it is
// the title's. After them, or before the source of a name without a year, it is the audio's.
TEST(ReleaseParserTest, ALanguageWordBeforeTheYearIsTheTitles) {
    struct Case {
        const char* name;
        QStringList languages;
    } const cases[] = {
        {"Speaking.English.2003.1080p.BluRay.x264-Grp", {}},
        {"Les.Italian.2019.1080p.WEB-DL.DDP5.1-Grp", {}},
        {"The Polish (2011) 720p WEBRip x264", {}},
        {"The.German.S01E04.1080p.WEB.H264-Grp", {}},
        {"The.German.S01E04.GERMAN.1080p.WEB.H264-Grp", langs("GER")},
        {"Speaking.English.2003.FRENCH.1080p.BluRay.x264-Grp", langs("FRE")},
        {"Film.FRENCH.DVDRip.XviD-Grp", langs("FRE")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseParser::parse(QString::fromUtf8(c.name)).languages, c.languages) << c.name;
}

// An uploader's tag glued to the last mark ("-S56", "[E-AC3-S78]") is no season, so no season pack: it
// follows the marks of the release. A season written as one stays one.
TEST(ReleaseParserTest, ATrailingTagIsNoSeason) {
    struct Case {
        const char* name;
        std::optional<int> season;
        bool complete;
    } const cases[] = {
        {"Film.2019.1080p.WEB-DL.DD5.1-S56", std::nullopt, false},
        {"Film.2020.2160p.WEB-DL.x265 [E-AC3-S78]", std::nullopt, false},
        {"Film.2021.720p.BluRay.x264-s12.mkv", std::nullopt, false},
        {"Show.S03.1080p.WEB-DL.DD5.1-Grp", 3, true},
        {"[Grp] Show [S02] [1080p]", 2, true},
        {"Show.Name-S01", 1, true},
        {"Show.S02E05.1080p.WEB.x264-S56", 2, false},
    };
    for (const Case& c : cases) {
        const ReleaseInfo r = ReleaseParser::parse(QString::fromUtf8(c.name));
        EXPECT_EQ(r.season, c.season) << c.name;
        EXPECT_EQ(r.isComplete, c.complete) << c.name;
    }
}

// A web site's suffix names no language, also with spaces inside its brackets; a language code of the
// release itself still counts.
TEST(ReleaseParserTest, ASiteInSpacedBracketsNamesNoLanguage) {
    struct Case {
        const char* name;
        QStringList languages;
    } const cases[] = {
        {"[ Torrent9.cz ] Film.2019.FRENCH.1080p.WEB.H264-Grp", langs("FRE")},
        {"(  www.Site.tel  ) Film.2019.1080p.WEB.H264-Grp", {}},
        {"Film.2019.1080p.WEB.H264-Grp [ Torrent9.cz ]", {}},
        {"[ Torrent9.cz ] Film.2019.1080p.WEB-DL.CZ.H264-Grp", langs("CZE")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseParser::parse(QString::fromUtf8(c.name)).languages, c.languages) << c.name;
}

// A title cut in the middle of an emoji leaves a lone surrogate; the rest of the name still reads.
TEST(ReleaseParserTest, NamesWithALoneSurrogate) {
    for (const QChar half : {QChar(0xD83C), QChar(0xDFAC)}) {
        QString name = QStringLiteral("Film.2019.1080p.WEB-DL.x264-Grp");
        name.insert(4, half);
        SCOPED_TRACE(name.toStdString());
        const ReleaseInfo r = ReleaseParser::parse(name);
        EXPECT_EQ(r.source, s("WEB-DL"));
        EXPECT_EQ(r.group, s("Grp"));
        EXPECT_EQ(ReleaseParser::unrecognizedWords(name), QStringList());
    }
}

// Addon replies may carry megabytes in one name. The sites of a long text are taken out in one pass (each
// match used to copy the rest of the name: a megabyte took seconds, ten took minutes), and every reading
// of a name looks only at its first kMaxNameLength characters, so no pattern runs over the rest.
TEST(ReleaseParserTest, HugeNamesAreReadInLinearTimeFromTheirStart) {
    QString sites;
    int count = 0;
    for (; sites.size() < 1'000'000; ++count)
        sites += QStringLiteral("[site%1.cz] ").arg(count);
    EXPECT_EQ(ReleaseParser::withoutSites(sites), QStringLiteral("[ ] ").repeated(count));

    const QString start = QStringLiteral("Film.2019.1080p.WEB-DL.x264-Grp.");
    for (const QString& tail : {sites, QStringLiteral("WATCH.").repeated(1'000'000),
                                QStringLiteral("Ü\U0001F3AC").repeated(4'000'000)}) {
        const QString name = start + tail;
        const QString cut = ReleaseParser::cutToNameLength(name);
        ASSERT_EQ(cut, name.left(cut.size()));
        EXPECT_GE(cut.size(), ReleaseParser::kMaxNameLength - 1);
        EXPECT_LE(cut.size(), ReleaseParser::kMaxNameLength);
        EXPECT_TRUE(cut.isValidUtf16());
        EXPECT_EQ(ReleaseParser::parse(name), ReleaseParser::parseName(cut));
        EXPECT_EQ(ReleaseParser::parse(name).source, s("WEB-DL"));
        EXPECT_EQ(ReleaseParser::unrecognizedWords(name), ReleaseParser::unrecognizedWords(cut));
        EXPECT_EQ(ReleaseParser::resolutionOf(name), s("1080p"));
    }
}

TEST(ReleaseParserTest, MultiLineNamesAreReadFromTheirFirstLine) {
    const QString a = QStringLiteral("Film.2021.1080p.WEB-DL.x264-GRP\n👤 12 💾 2.1 GB");
    const QString b = QStringLiteral("Film.2021.1080p.WEB-DL.x264-GRP\n👤 99 💾 2.1 GB");
    const ReleaseInfo first = ReleaseParser::parse(a);
    EXPECT_EQ(first, ReleaseParser::parse(b));
    EXPECT_EQ(first, ReleaseParser::parseName(QStringLiteral("Film.2021.1080p.WEB-DL.x264-GRP")));
    EXPECT_EQ(first, ReleaseParser::parse(a)); // a hit gives the same record
}

// The cache keys what the parse reads, not the whole name: a long name costs it one cut line, so its 500
// records never hold more than that each.
TEST(ReleaseParserTest, TheCacheHoldsOnlyWhatIsRead) {
    const QString tail = QStringLiteral("x").repeated(1 << 18);
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("\nFilm.%1.1080p.WEB-DL.x264-Grp.").arg(1900 + i) + tail +
                             QStringLiteral("\nline");
        EXPECT_EQ(ReleaseParser::parse(name).source, s("WEB-DL"));
    }
    EXPECT_LE(ReleaseParser::cachedKeyUnits(), 500 * ReleaseParser::kMaxNameLength);
    // Names that differ only past what is read are one record.
    const QString first = QStringLiteral("Film.1888.720p.HDTV.x264-Grp.") + tail + QStringLiteral("a");
    const QString second = QStringLiteral("Film.1888.720p.HDTV.x264-Grp.") + tail + QStringLiteral("b");
    ReleaseParser::parse(first);
    const qsizetype held = ReleaseParser::cachedKeyUnits();
    EXPECT_EQ(ReleaseParser::parse(second).source, s("HDTV"));
    EXPECT_EQ(ReleaseParser::cachedKeyUnits(), held);
}

// Workers parse overlapping names at once, many more than the cache holds, so hits, misses, stores
// and evictions interleave; every answer must equal the uncached parse.
TEST(ReleaseParserTest, CacheServesConcurrentCallers) {
    QStringList names;
    for (int i = 0; i < 1500; ++i)
        names.append(QStringLiteral("Film.%1.%2.%3.x264-Grp%4\nline %5")
                         .arg(1950 + i % 70)
                         .arg(i % 3 ? QStringLiteral("1080p") : QStringLiteral("2160p"))
                         .arg(i % 2 ? QStringLiteral("WEB-DL") : QStringLiteral("BluRay"))
                         .arg(i % 40)
                         .arg(i % 7));
    std::vector<ReleaseInfo> expected;
    for (const QString& n : names)
        expected.push_back(ReleaseParser::parseName(n.section(QLatin1Char('\n'), 0, 0)));

    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (qsizetype i = 0; i < names.size(); ++i) {
                    const qsizetype k = (i * (t + 1) + round * 17) % names.size();
                    if (!(ReleaseParser::parse(names[k]) == expected[size_t(k)])) ++wrong;
                }
        });
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Engine features the tables rely on: lookbehind, lookahead, a row that never matches, and word
// boundaries and digits that know letters beyond ASCII.
TEST(ReleaseParserTest, PatternEdges) {
    using namespace ReleaseParser;
    const LabelRow& polish = languageCodePatterns()[11];
    const LabelRow& danish = languageCodePatterns()[10];
    ASSERT_EQ(polish.label, QStringLiteral("POL"));
    ASSERT_EQ(danish.label, QStringLiteral("DAN"));
    struct Case {
        const ReleasePattern& pattern;
        const char* text;
        bool matches;
    } const cases[] = {
        {polish.pattern, "FILM NAPISY PL", false},
        {polish.pattern, "FILM PL 1080P", true},
        {polish.pattern, "FILM PLDUB", true},
        {danish.pattern, "FILM DAN DANISH", false},
        {notTheFilmPattern(), "TRAILER PARK BOYS", false},
        {notTheFilmPattern(), "TRAILER 1080P", true},
        {notTheFilmPattern(), "WATCH FILM 2024 FOR FREE", true},
        {sourcePatterns()[4].pattern, "LES GOÛTS", false},
        {sourcePatterns()[4].pattern, "ДОН TS", true},
        {multiPattern(), "FILM MULTI2 1080P", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.pattern.matches(QString::fromUtf8(c.text)), c.matches) << c.text;
    EXPECT_EQ(technicalPatterns().size(), 74u);
}

TEST(ReleaseParserTest, ContainsCyrillic) {
    EXPECT_TRUE(containsCyrillic(u"Film \u0400"));
    EXPECT_TRUE(containsCyrillic(u"\u04FF"));
    EXPECT_FALSE(containsCyrillic(u"\u0500 \u03FF Amélie 🎬"));
}

TEST(ReleaseParserTest, UnrecognizedWords) {
    struct Case {
        const char* name;
        const char* words;
    } const cases[] = {
        {"Some.Film.2024.2160p.WEB-DL.DDP5.1.Atmos.DV.HDR.H.265-GROUP.mkv", ""},
        {"Film.2021.1080p.WEB-DL.DDP5.1.HDR10Plus.x265-Grp", ""},
        {"Film.2021.IMAX.1080p.WEB-DL.x264-Grp", "IMAX"},
        {"Film.2019.1080p.IMAX.IMAX.x264-Grp", "IMAX IMAX"},
        // Only from the first technical token on; a name without one has every word examined.
        {"Strange.Words.2019.1080p.x264-Grp", ""},
        {"Some Home Video Clip", "SOME HOME VIDEO CLIP"},
        // Sizes, bit rates, depths, channels, one-letter words, language names and the group in any case.
        {"Film.2019.1080p.5GB.320KBPS.24BIT.6CH.A.x264-Grp", ""},
        {"Film.2019.1080p.Danish.x264-NeoNoir", ""},
        {"Film.2019.1080p.x264.neonoir-NeoNoir", ""},
        {"Film 2019 1080p x264 Ce\u0301line", ""},
        {"Film.2019.1080p.x264.YTS.MX.mp4", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseParser::unrecognizedWords(QString::fromUtf8(c.name)), langs(c.words)) << c.name;
}

} // namespace
} // namespace qm
