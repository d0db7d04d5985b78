/*
 * Registers a callback that answers a resolution request through ReleaseParser::resolutionOf and
 * any other part with the group from a parse.
 */
#include "release/ReleaseNameReader.h"

#include "core/ReleaseNames.h"
#include "release/ReleaseParser.h"

namespace qm {

void installReleaseNameReader() {
    setReleaseNameReader([](const QString& name, ReleaseNamePart part) {
        return part == ReleaseNamePart::resolution ? ReleaseParser::resolutionOf(name)
                                                   : ReleaseParser::parse(name).group;
    });
}

} // namespace qm
