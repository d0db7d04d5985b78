/*
 * Turns raw reply bodies into plain structs in one pass per reply. Each decoder unwraps the
 * container first and then reads its fields, going down into nested lists through lambdas that
 * build one element each. A decoder returns a whole struct or throws, so callers never see a
 * half-filled one.
 */
#include "plex/PlexResponses.h"

#include "plex/PlexDecoding.h"

namespace qm {

using namespace plexDecoding;

RootResponse RootResponse::decode(const QByteArray& body) {
    const QJsonObject c = plexDecoding::mediaContainer(body);
    // These values fill the container by position, so their order must follow the order of its
    // fields.
    return {
        {json::optionalString(c, key("machineIdentifier")), json::optionalString(c, key("myPlexUsername"))}};
}

SectionsResponse SectionsResponse::decode(const QByteArray& body) {
    const QJsonObject c = plexDecoding::mediaContainer(body);
    SectionsResponse r;
    // A missing list stays none, which callers can tell from a list that is present but empty.
    r.mediaContainer.directory = optionalList(c, key("Directory"), [](const QJsonObject& d) {
        Dir dir;
        dir.key = json::optionalString(d, key("key"));
        dir.type = json::optionalString(d, key("type"));
        dir.location = optionalList(d, key("Location"), [](const QJsonObject& l) {
            return Loc{json::optionalString(l, key("path"))};
        });
        return dir;
    });
    return r;
}

SectionItemsResponse SectionItemsResponse::decode(const QByteArray& body) {
    const QJsonObject c = plexDecoding::mediaContainer(body);
    SectionItemsResponse r;
    r.mediaContainer.offset = json::optionalInteger(c, key("offset"));
    r.mediaContainer.totalSize = json::optionalInteger(c, key("totalSize"));
    // An error deep inside gains the name of each list it leaves, such as Part, then Media, then
    // Metadata, so its message can tell where the bad value was.
    r.mediaContainer.metadata = optionalList(c, key("Metadata"), [](const QJsonObject& o) {
        Item item;
        item.ratingKey = json::optionalString(o, key("ratingKey"));
        item.title = json::optionalString(o, key("title"));
        item.year = json::optionalInteger(o, key("year"));
        item.thumb = json::optionalString(o, key("thumb"));
        item.grandparentRatingKey = json::optionalString(o, key("grandparentRatingKey"));
        item.viewOffset = json::optionalInteger(o, key("viewOffset"));
        item.duration = json::optionalInteger(o, key("duration"));
        item.addedAt = json::optionalInteger(o, key("addedAt"));
        item.media = optionalList(o, key("Media"), [](const QJsonObject& m) {
            MediaItem media;
            // Separate from the item's own duration above; neither stands in for the other when it
            // is absent.
            media.duration = json::optionalInteger(m, key("duration"));
            media.part = optionalList(m, key("Part"), [](const QJsonObject& p) {
                return Part{json::optionalString(p, key("file"))};
            });
            return media;
        });
        return item;
    });
    return r;
}

} // namespace qm
