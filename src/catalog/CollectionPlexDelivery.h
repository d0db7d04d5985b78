#pragma once

namespace qm {

// How far Plex has taken a subscribed collection.
enum class CollectionPlexDelivery {
    playable,      // files have reached Plex and can be played
    metadataReady, // fully published, and Plex has indexed it
};

} // namespace qm
