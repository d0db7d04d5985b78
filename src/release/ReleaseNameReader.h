#pragma once

namespace qm {

// Lets the library records (core/ReleaseNames.h) read release names through ReleaseParser::parse and
// its cache. Call once at start; tests that store library titles call it too.
void installReleaseNameReader();

} // namespace qm
