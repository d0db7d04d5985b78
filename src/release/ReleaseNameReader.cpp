#include "release/ReleaseNameReader.h"

#include "core/ReleaseNames.h"
#include "release/ReleaseParser.h"

namespace qm {

void installReleaseNameReader() {
    setReleaseNameReader([](const QString& name) {
        const ReleaseInfo info = ReleaseParser::parse(name);
        return ReleaseNameReading{info.resolution, info.group};
    });
}

} // namespace qm
