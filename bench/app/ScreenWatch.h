#pragma once

#include <QRect>

#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

// What an X server shows, read the way a person sees it: which window was mapped, and whether its pixels
// have been painted. The startup benchmark uses it to time the first painted window from outside the
// program (no log line, no hook in the program), the same way for the program and for a plain Qt window.
class ScreenWatch {
  public:
    ScreenWatch(); // on $DISPLAY
    ~ScreenWatch();
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    bool ok() const { return connection_ != nullptr; }

    // Remembers what the screen shows now and from then on hears of the top-level windows mapped.
    void arm();
    // The first top-level window at least 400 points wide mapped since arm(), on the screen (clipped to
    // it); nothing yet.
    std::optional<QRect> mappedWindow();

    // The share of the pixels of one row of the screen (from x, that wide) that differ from what arm()
    // saw, the number of distinct colours in it, and the share of pixels with a colour of their own
    // (channels at least 10 apart: not a grey).
    double changedShare(int y, int x, int width);
    int distinctColours(int y, int x, int width);
    double colourfulShare(int y, int x, int width);

  private:
    std::vector<std::uint32_t> row(int y, int x, int width);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> before_;
    std::optional<std::uint32_t> window_;
};
