/*
 * Draws a wall's frames with OpenGL 3.3 core as instanced quads, one record per instance, grouped
 * into runs that share a texture. A frame takes two steps: present() uploads the records and keeps
 * what is needed to draw them, then asks for a paint, and paint() draws that stored frame as often
 * as the widget is repainted. Nothing works until initialize() has succeeded on a context, and
 * teardown() returns the object to that earlier state. Textures the engine releases are deleted
 * only after two more presents, because the stored frame may still name them. The GL calls expect
 * the caller to have made the context current.
 */
#include "walls/MosaicGlGpu.h"

#include <QColor>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <cstring>

#include "walls/MosaicShaders.h"
#include "walls/MosaicWall.h"
#include "walls/WallsLogging.h"

namespace qm {

namespace {

// Returns 0 after logging the driver's message if the source does not compile; otherwise the
// caller owns the shader and must delete it.
GLuint compile(QOpenGLFunctions_3_3_Core* gl, GLenum stage, const char* source) {
    const GLuint shader = gl->glCreateShader(stage);
    gl->glShaderSource(shader, 1, &source, nullptr);
    gl->glCompileShader(shader);
    GLint ok = GL_FALSE;
    gl->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    char log[1024] = {};
    gl->glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    qCWarning(lcWalls) << "mosaic shader does not compile:" << log;
    gl->glDeleteShader(shader);
    return 0;
}

} // namespace

MosaicGlGpu::MosaicGlGpu(std::function<void()> requestPaint) : requestPaint_(std::move(requestPaint)) {}

MosaicGlGpu::~MosaicGlGpu() = default;

// Can be called again for a new context, since it first drops whatever the previous one held. On
// failure ready_ stays false, which turns the texture calls and present() into no-ops.
bool MosaicGlGpu::initialize(QOpenGLContext* context) {
    teardown();
    if (!context || !context->isValid()) return false;
    const QSurfaceFormat format = context->format();
    // The version pair compares major first: 3.2 is refused, 4.0 passes.
    if (context->isOpenGLES() || format.version() < qMakePair(3, 3) ||
        format.profile() == QSurfaceFormat::CompatibilityProfile) {
        qCWarning(lcWalls) << "the poster wall needs OpenGL 3.3 core; the context is" << format.majorVersion()
                           << format.minorVersion();
        return false;
    }
    gl_ = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(context);
    if (!gl_ || !gl_->initializeOpenGLFunctions()) return false;

    const GLuint vs = compile(gl_, GL_VERTEX_SHADER, MosaicShaders::vertex);
    const GLuint fs = compile(gl_, GL_FRAGMENT_SHADER, MosaicShaders::fragment);
    // Both stages are compiled before either is checked, so one run logs the errors of both.
    if (vs == 0 || fs == 0) {
        if (vs) gl_->glDeleteShader(vs);
        if (fs) gl_->glDeleteShader(fs);
        return false;
    }
    program_ = gl_->glCreateProgram();
    gl_->glAttachShader(program_, vs);
    gl_->glAttachShader(program_, fs);
    gl_->glLinkProgram(program_);
    // A shader attached to a program is only marked for deletion here; it goes when the program
    // does.
    gl_->glDeleteShader(vs);
    gl_->glDeleteShader(fs);
    GLint linked = GL_FALSE;
    gl_->glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        qCWarning(lcWalls) << "mosaic shaders do not link";
        teardown();
        return false;
    }
    uView_ = gl_->glGetUniformLocation(program_, "uView");
    uPointsPerPixel_ = gl_->glGetUniformLocation(program_, "uPointsPerPixel");
    uTexture_ = gl_->glGetUniformLocation(program_, "uTexture");

    gl_->glGenVertexArrays(1, &vao_);
    gl_->glGenBuffers(3, buffers_.data());
    bufferBytes_ = {0, 0, 0};
    gl_->glBindVertexArray(vao_);
    // Four vec4 attributes, each advancing once per instance rather than per vertex. The vertex
    // array remembers this; the pointers are set for each run in paint().
    for (GLuint a = 0; a < 4; ++a) {
        gl_->glEnableVertexAttribArray(a);
        gl_->glVertexAttribDivisor(a, 1);
    }
    gl_->glBindVertexArray(0);
    ready_ = true;
    variantsMade_ = 0;
    return true;
}

namespace {
// The blank texture's shape and a poster's (whose sides may or may not be powers of two), each drawn with
// one instance and with several.
struct VariantKind {
    GLsizei width, height, instances;
};
constexpr std::array<VariantKind, 8> kVariantKinds{
    {{1, 1, 2}, {1, 1, 1}, {3, 3, 2}, {3, 3, 1}, {2, 3, 2}, {2, 3, 1}, {3, 2, 2}, {3, 2, 1}}};
} // namespace

bool MosaicGlGpu::variantsPrepared() const {
    return ready_ && variantsMade_ >= int(kVariantKinds.size());
}

// Draws one tiny throwaway quad so that the driver does its work for that combination now. Returns
// whether more are left: with eight kinds, the first seven calls return true and the eighth false.
// The counter moves on before the draw, so a kind whose texture could not be made is not tried
// again.
bool MosaicGlGpu::prepareNextVariant() {
    if (!ready_ || variantsPrepared()) return false;
    const VariantKind kind = kVariantKinds[std::size_t(variantsMade_++)];
    const MosaicTextureId texture = makeTexture(kind.width, kind.height);
    // Clear records: with a tint of no alpha they leave the framebuffer as it is.
    std::array<MosaicInstance, 2> records{};
    for (MosaicInstance& record : records) {
        record.rect = {0, 0, 1, 1};
        record.textured = 1;
    }
    // A vertex array and buffer of its own, so vao_, the slot buffers and their recorded sizes
    // stay untouched.
    GLuint vao = 0, buffer = 0;
    gl_->glGenVertexArrays(1, &vao);
    gl_->glGenBuffers(1, &buffer);
    gl_->glBindVertexArray(vao);
    gl_->glBindBuffer(GL_ARRAY_BUFFER, buffer);
    gl_->glBufferData(GL_ARRAY_BUFFER, sizeof records, records.data(), GL_STATIC_DRAW);
    for (GLuint a = 0; a < 4; ++a) {
        gl_->glEnableVertexAttribArray(a);
        gl_->glVertexAttribDivisor(a, 1);
        gl_->glVertexAttribPointer(a, 4, GL_FLOAT, GL_FALSE, sizeof(MosaicInstance),
                                   reinterpret_cast<const void*>(qintptr(a) * 16));
    }
    // The blend, depth and cull state must match paint()'s, or the variant built here may not be
    // the one a frame needs.
    gl_->glDisable(GL_SCISSOR_TEST);
    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glDisable(GL_CULL_FACE);
    gl_->glViewport(0, 0, 1, 1);
    gl_->glEnable(GL_BLEND);
    gl_->glBlendEquation(GL_FUNC_ADD);
    gl_->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl_->glUseProgram(program_);
    gl_->glUniform2f(uView_, 1, 1);
    gl_->glUniform1f(uPointsPerPixel_, 1);
    gl_->glUniform1i(uTexture_, 0);
    gl_->glActiveTexture(GL_TEXTURE0);
    gl_->glBindTexture(GL_TEXTURE_2D, texture);
    gl_->glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, kind.instances);
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
    gl_->glUseProgram(0);
    gl_->glDisable(GL_BLEND);
    gl_->glBindVertexArray(0);
    gl_->glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl_->glDeleteBuffers(1, &buffer);
    gl_->glDeleteVertexArrays(1, &vao);
    // Deleted at once instead of through releaseTexture(), as no frame ever names it.
    if (texture) {
        const GLuint name = texture;
        gl_->glDeleteTextures(1, &name);
    }
    return !variantsPrepared();
}

// May be called repeatedly: with gl_ null it only resets fields. Of the textures, it deletes those
// already released; ones still handed out are not tracked here.
void MosaicGlGpu::teardown() {
    if (gl_) {
        deleteTextures(released_);
        deleteTextures(releasedBeforeLastFrame_);
        if (vao_) gl_->glDeleteVertexArrays(1, &vao_);
        if (buffers_[0]) gl_->glDeleteBuffers(3, buffers_.data());
        if (program_) gl_->glDeleteProgram(program_);
    }
    released_.clear();
    releasedBeforeLastFrame_.clear();
    vao_ = program_ = 0;
    buffers_ = {0, 0, 0};
    bufferBytes_ = {0, 0, 0};
    hasFrame_ = false;
    runs_.clear();
    ready_ = false;
    gl_ = nullptr;
}

void MosaicGlGpu::deleteTextures(std::vector<quint32>& names) {
    if (!names.empty() && gl_) gl_->glDeleteTextures(GLsizei(names.size()), names.data());
    names.clear();
}

MosaicTextureId MosaicGlGpu::makeTexture(qint64 width, qint64 height) {
    if (!ready_) return 0;
    // Errors left by earlier calls are drained first, so the check below speaks for this
    // allocation alone.
    while (gl_->glGetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    gl_->glGenTextures(1, &name);
    gl_->glBindTexture(GL_TEXTURE_2D, name);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Null pixels reserve storage only; the contents are undefined until writeTexture() fills
    // them.
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_BGRA,
                      GL_UNSIGNED_BYTE, nullptr);
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
    if (gl_->glGetError() != GL_NO_ERROR) {
        gl_->glDeleteTextures(1, &name);
        return 0;
    }
    return name;
}

// Replaces whole rows, from top to top + rows - 1, starting at the left edge; pixels points at the
// first row to write, not at the image's start.
void MosaicGlGpu::writeTexture(MosaicTextureId texture, const uchar* pixels, qint64 width, qint64 top,
                               qint64 rows, qint64 stride) {
    if (!ready_) return;
    const uchar* source = pixels;
    // GL counts the row length in pixels: a stride of 1024 bytes gives 256, so a 250-pixel row is
    // read and the 6 pixels of padding skipped.
    GLint rowLength = GLint(stride / 4);
    if (stride % 4 != 0) {
        // Rows that do not start on a pixel boundary: packed tight first.
        repack_.resize(std::size_t(width * rows * 4));
        for (qint64 row = 0; row < rows; ++row)
            std::memcpy(repack_.data() + row * width * 4, pixels + row * stride, std::size_t(width * 4));
        source = repack_.data();
        rowLength = GLint(width);
    }
    gl_->glBindTexture(GL_TEXTURE_2D, texture);
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, GLint(top), GLsizei(width), GLsizei(rows), GL_BGRA,
                         GL_UNSIGNED_BYTE, source);
    // Context-wide state: left set, it would skew later uploads by other code in this context.
    gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
}

// Only queues the name, so it makes no GL call; present() does the deleting.
void MosaicGlGpu::releaseTexture(MosaicTextureId texture) {
    if (texture != 0) released_.push_back(texture);
}

void MosaicGlGpu::setDrawableSize(qint64 pixelWidth, qint64 pixelHeight) {
    pixelWidth_ = pixelWidth;
    pixelHeight_ = pixelHeight;
}

// Copies the records and runs, so the frame's own memory is not needed afterwards. The slot must
// be 0 to 2, and the records must fit in slotBytes.
bool MosaicGlGpu::present(const MosaicFrame& frame) {
    if (!ready_) return false;
    const std::size_t slot = std::size_t(frame.slot);
    if (frame.count > 0) {
        gl_->glBindBuffer(GL_ARRAY_BUFFER, buffers_[slot]);
        // Storage is allocated again only when the slot's size changes; otherwise the records
        // overwrite the old ones.
        if (bufferBytes_[slot] != frame.slotBytes) {
            gl_->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(frame.slotBytes), nullptr, GL_STREAM_DRAW);
            bufferBytes_[slot] = frame.slotBytes;
        }
        gl_->glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(frame.count * qint64(sizeof(MosaicInstance))),
                             frame.records);
        gl_->glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    slot_ = frame.slot;
    runs_.assign(frame.runs->begin(), frame.runs->end());
    // An empty frame still counts as presented: paint() then shows just the background.
    if (frame.count == 0) runs_.clear();
    viewWidth_ = frame.viewWidth;
    viewHeight_ = frame.viewHeight;
    hasFrame_ = true;
    // Textures released before the previous frame are named by no frame that can still be drawn.
    deleteTextures(releasedBeforeLastFrame_);
    // A texture released between frames 1 and 2 moves to the second list when 2 is presented and
    // is deleted when 3 is.
    std::swap(releasedBeforeLastFrame_, released_);
    if (requestPaint_) requestPaint_();
    return true;
}

void MosaicGlGpu::paint(qint64 framebufferHeight, const QColor& background) {
    if (!gl_) return;
    gl_->glDisable(GL_SCISSOR_TEST);
    gl_->glClearColor(float(background.redF()), float(background.greenF()), float(background.blueF()), 1);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    // GL measures from the bottom, the wall from the top: a drawable 980 pixels high in a
    // framebuffer of 1000 starts at y = 20, which keeps their top edges together while a resize is
    // under way.
    gl_->glViewport(0, GLint(framebufferHeight - pixelHeight_), GLsizei(pixelWidth_), GLsizei(pixelHeight_));
    if (!ready_ || !hasFrame_ || runs_.empty()) return;

    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glDisable(GL_CULL_FACE);
    gl_->glEnable(GL_BLEND);
    gl_->glBlendEquation(GL_FUNC_ADD);
    // Expects colours already multiplied by their alpha.
    gl_->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl_->glUseProgram(program_);
    gl_->glUniform2f(uView_, viewWidth_, viewHeight_);
    // A view 400 points wide on 800 pixels gives 0.5; the lower bound of 1 avoids dividing by zero
    // before a size is set.
    gl_->glUniform1f(uPointsPerPixel_, viewWidth_ / float(std::max<qint64>(pixelWidth_, 1)));
    gl_->glUniform1i(uTexture_, 0);
    gl_->glActiveTexture(GL_TEXTURE0);
    gl_->glBindVertexArray(vao_);
    gl_->glBindBuffer(GL_ARRAY_BUFFER, buffers_[std::size_t(slot_)]);
    constexpr GLsizei stride = sizeof(MosaicInstance);
    GLuint bound = 0;
    for (const MosaicDrawRun& run : runs_) {
        if (run.texture != bound) {
            gl_->glBindTexture(GL_TEXTURE_2D, run.texture);
            bound = run.texture;
        }
        // OpenGL 3.3 has no draw call that takes a first instance, so each run's start goes into
        // the pointers: with run.first 5, attribute 2 begins at 5 * stride + 32.
        const qintptr base = qintptr(run.first) * stride;
        for (GLuint a = 0; a < 4; ++a)
            gl_->glVertexAttribPointer(a, 4, GL_FLOAT, GL_FALSE, stride,
                                       reinterpret_cast<const void*>(base + a * 16));
        gl_->glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(run.count));
    }
    // Bindings and blending are put back to defaults, since Qt shares this context's state with
    // its own drawing.
    gl_->glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl_->glBindVertexArray(0);
    gl_->glBindTexture(GL_TEXTURE_2D, 0);
    gl_->glUseProgram(0);
    gl_->glDisable(GL_BLEND);
}

} // namespace qm
