/*
 * Reads the screen's pixels over its own X connection, from outside the program being timed. arm()
 * must come first: it stores the whole screen and starts listening for windows being mapped.
 * mappedWindow() then works through the queued events until one names a window to follow, and
 * reports where that window is. The share and colour methods each fetch one row of the screen
 * afresh through row(), and changedShare() compares it with the stored picture.
 */
#include "ScreenWatch.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {
// A 24-bit screen's pixel as the server sends it in Z format: 0x00RRGGBB.
int channel(std::uint32_t pixel, int shift) {
    return int((pixel >> shift) & 0xff);
}
} // namespace

// Members are set only once every check has passed, so a failure leaves connection_ null and ok()
// false.
ScreenWatch::ScreenWatch() {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    // row() reads four bytes a pixel with eight bits a channel, so other depths are turned down.
    if (!it.rem || it.data->root_depth != 24) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    root_ = it.data->root;
    width_ = it.data->width_in_pixels;
    height_ = it.data->height_in_pixels;
}

ScreenWatch::~ScreenWatch() {
    if (connection_) xcb_disconnect(connection_);
}

// Needs ok(). Start the program only after this returns, since maps that arrive during the capture
// are dropped too.
void ScreenWatch::arm() {
    window_.reset();
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    before_.assign(std::size_t(width_) * std::size_t(height_), 0);
    for (int y = 0; y < height_; ++y) {
        const std::vector<std::uint32_t> line = row(y, 0, width_);
        std::copy(line.begin(), line.end(), before_.begin() + std::ptrdiff_t(y) * width_);
    }
    // What was mapped before this moment is not the program's.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        std::free(event);
}

std::optional<QRect> ScreenWatch::mappedWindow() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // The top bit marks events sent by another client; masking it off leaves the type.
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            // Override-redirect windows are menus, tooltips and the like, not main windows.
            if (map->event == root_ && !map->override_redirect && !window_) {
                xcb_get_geometry_reply_t* g =
                    xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, map->window), nullptr);
                if (g && g->width >= 400) window_ = map->window;
                std::free(g);
            }
        }
        std::free(event);
    }
    if (!window_) return std::nullopt;
    // Asked again on each call, as the window may have moved or been resized.
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, *window_), nullptr);
    if (!g) {
        window_.reset(); // it went (a window replaced by another): wait for the next
        return std::nullopt;
    }
    const QRect onScreen = QRect(g->x, g->y, g->width, g->height) & QRect(0, 0, width_, height_);
    std::free(g);
    return onScreen;
}

// Waits for the server's reply. Empty when the image is refused, as for a strip reaching off the
// screen.
std::vector<std::uint32_t> ScreenWatch::row(int y, int x, int width) {
    std::vector<std::uint32_t> pixels;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), 1, ~0u),
        nullptr);
    if (!image) return pixels;
    const int length = xcb_get_image_data_length(image);
    if (image->depth == 24 && length >= width * 4) {
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        pixels.reserve(std::size_t(width));
        for (int i = 0; i < width; ++i)
            pixels.push_back(data[i] & 0xffffff);
    }
    std::free(image);
    return pixels;
}

// An unreadable row counts as unchanged.
double ScreenWatch::changedShare(int y, int x, int width) {
    const std::vector<std::uint32_t> now = row(y, x, width);
    if (now.empty() || before_.empty()) return 0;
    int changed = 0;
    for (int i = 0; i < width; ++i)
        changed += now[std::size_t(i)] != before_[std::size_t(y) * std::size_t(width_) + std::size_t(x + i)];
    return double(changed) / width;
}

int ScreenWatch::distinctColours(int y, int x, int width) {
    const std::vector<std::uint32_t> now = row(y, x, width);
    return int(std::set<std::uint32_t>(now.begin(), now.end()).size());
}

double ScreenWatch::colourfulShare(int y, int x, int width) {
    const std::vector<std::uint32_t> now = row(y, x, width);
    if (now.empty()) return 0;
    int colourful = 0;
    for (const std::uint32_t pixel : now) {
        const int r = channel(pixel, 16), g = channel(pixel, 8), b = channel(pixel, 0);
        // (120, 115, 110) spreads by 10 and counts; (120, 115, 112) spreads by 8 and passes for
        // grey.
        colourful += std::max({r, g, b}) - std::min({r, g, b}) >= 10;
    }
    return double(colourful) / double(now.size());
}
