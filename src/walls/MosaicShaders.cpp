#include "walls/MosaicShaders.h"

namespace qm::MosaicShaders {

// Attributes: rect (x, y, w, h in view points, y down), tint (unpremultiplied), shape (corner, blur,
// stroke, textured), extra (rotation, gradient, -, -). The quad is grown by its blur and one more point,
// so a soft or rotated edge has room to fade; it turns about the rectangle's bottom-left corner, and with
// y down a positive angle tilts its top to the right.
const char* const vertex = R"(#version 330 core
layout(location = 0) in vec4 iRect;
layout(location = 1) in vec4 iTint;
layout(location = 2) in vec4 iShape;
layout(location = 3) in vec4 iExtra;

uniform vec2 uView; // the drawable in points

out vec2 vLocal;          // points from the rectangle's top-left, before the turn
flat out vec2 vSize;
flat out vec4 vTint;
flat out vec4 vShape;
flat out float vGradient;

void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    float margin = max(iShape.y, 0.0) + 1.0;
    vec2 local = mix(vec2(-margin), iRect.zw + vec2(margin), corner);
    vec2 fromPivot = local - vec2(0.0, iRect.w);
    float c = cos(iExtra.x);
    float s = sin(iExtra.x);
    vec2 turned = vec2(fromPivot.x * c - fromPivot.y * s, fromPivot.x * s + fromPivot.y * c);
    vec2 p = iRect.xy + vec2(0.0, iRect.w) + turned;
    gl_Position = vec4(p.x / uView.x * 2.0 - 1.0, 1.0 - p.y / uView.y * 2.0, 0.0, 1.0);
    vLocal = local;
    vSize = iRect.zw;
    vTint = iTint;
    vShape = iShape;
    vGradient = iExtra.y;
}
)";

// A rounded rectangle by its signed distance: a sharp edge is smoothed over one pixel, a soft one over
// `blur` points centred on the edge. The strip's gradient runs from clear at its top to full at its
// bottom. Output is premultiplied, to be blended with (one, one minus source alpha).
const char* const fragment = R"(#version 330 core
in vec2 vLocal;
flat in vec2 vSize;
flat in vec4 vTint;
flat in vec4 vShape;
flat in float vGradient;

uniform sampler2D uTexture;
uniform float uPointsPerPixel;

out vec4 fragColor;

float roundedBox(vec2 p, vec2 halfSize, float radius) {
    vec2 q = abs(p) - halfSize + vec2(radius);
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - radius;
}

void main() {
    float radius = clamp(vShape.x, 0.0, 0.5 * min(vSize.x, vSize.y));
    float d = roundedBox(vLocal - 0.5 * vSize, 0.5 * vSize, radius);
    float blur = vShape.y;
    float coverage = blur > 0.0 ? 1.0 - smoothstep(-0.5 * blur, 0.5 * blur, d)
                                : clamp(0.5 - d / uPointsPerPixel, 0.0, 1.0);
    if (vShape.z > 0.0) coverage *= clamp(0.5 + (d + vShape.z) / uPointsPerPixel, 0.0, 1.0);
    vec2 uv = clamp(vLocal / max(vSize, vec2(1e-6)), 0.0, 1.0);
    vec4 tint = vec4(vTint.rgb * vTint.a, vTint.a);
    vec4 color = vShape.w > 0.5 ? texture(uTexture, uv) * tint : tint;
    if (vGradient > 0.5) color *= smoothstep(0.0, 1.0, uv.y);
    fragColor = color * coverage;
}
)";

} // namespace qm::MosaicShaders
