#pragma once

#include "walls/MosaicEngine.h"

namespace qm::bench {

// The wall every walls benchmark scrolls: 12 chapters of 1,000 films, one in seven in Plex.
inline MosaicEngine::PostedWall benchWall() {
    MosaicEngine::PostedWall wall;
    wall.scope = QStringLiteral("bench");
    wall.opensAtEnd = false;
    for (qint64 c = 0; c < 12; ++c) {
        wall.chapters.push_back({1000, c * 1000});
        for (qint64 i = 0; i < 1000; ++i)
            wall.films.push_back({qm::mosaicKey(QStringLiteral("tt%1").arg(c * 1000 + i)), i % 7 == 0});
    }
    return wall;
}

} // namespace qm::bench
