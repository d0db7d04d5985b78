#pragma once

namespace qm::MosaicShaders {

// GLSL 330 core source of the wall's two stages. Each instance is one 64-byte record read through four
// vec4 attributes with a divisor of 1; the vertex stage makes a 4-vertex strip per instance from
// gl_VertexID.
extern const char* const vertex;
extern const char* const fragment;

} // namespace qm::MosaicShaders
